// The Shadowsocks plug-ins on the real core, against Debian's peers. The
// outbound with simple-obfs (http, tls) to ss-server behind obfs-server; the
// core's own server with simple-obfs to ss-local with obfs-local; the outbound
// with v2ray-plugin (mux) to ss-server behind ss-v2ray-plugin, plain and over
// TLS; and without mux through v2ray's WebSocket inbound to ss-server, directly
// and behind nginx. Every path carries 1 MiB from nginx intact, and 1 MiB to
// an echo and back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace {

namespace lt = core::network::testing;
using core_process::Home;
using core_process::Link;

// Each test builds a chain of child processes on loopback ports and compares what comes out of it
// with what went in. The fixture starts the two far ends, an nginx with a known file and a TCP
// echo, and keeps the file's hash. A test then puts Shadowsocks peers and a core between, where
// the MATCH rule picks the path, and drives it through a SOCKS5 port with Fetch and EchoesAMiB.
// SsServer and Proxy hold the same password and cipher and must change together. A peer has to
// listen before traffic is sent to it.
std::string P(uint16_t p) { return std::to_string(p); }

bool Have(const char* path) { return std::filesystem::exists(path); }

// Every test gets a fresh fixture, so ports, web root and echo are never shared between tests.
class ShadowsocksPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the bodies may count on a started echo
    // and nginx. Tools that only one test needs are checked in that test.
    if (!core::testsupport::Nginx::Installed() || !Have("/usr/bin/ss-server") || !Have("/usr/bin/obfs-server") ||
        !Have("/usr/bin/socat")) {
      GTEST_SKIP() << "nginx, shadowsocks-libev, simple-obfs or socat is not installed";
    }
    echoPort_ = lt::FreeLoopbackPort();
    // With fork, socat gives each connection its own cat, so one echo serves all rounds of a test.
    echo_ = std::make_unique<core::testsupport::Child>(
        std::vector<std::string>{"socat", "TCP-LISTEN:" + P(echoPort_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
        core::testsupport::ChildOptions{.quiet = true});
    ASSERT_TRUE(echo_->WaitListening(echoPort_));
    std::string body(1 << 20, '\0');
    // The body is computed, not random, so each run sends the same bytes: byte 0 is 0, and byte 1
    // is 2654435761 >> 15 = 81006, cut to its low 8 bits, 110.
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 15);
    web_.WriteFile("big", body);
    webPort_ = web_.NewPort();
    ASSERT_TRUE(web_.Start("server { listen 127.0.0.1:" + P(webPort_) + "; root " + web_.Path("") + "; }\n"));
    // Hashed by the same pipeline as in Fetch, so the two strings compare equal down to any line
    // end.
    want_ = core::testsupport::ShOut("sha256sum " + web_.Path("big") + " | cut -d' ' -f1");
  }
  // Returns the hash of whatever curl wrote. A failed or cut transfer gives no error here, just
  // the hash of fewer bytes, which differs from want_. The limit covers the whole transfer,
  // connecting included.
  std::string Fetch(const std::string& proxy, int seconds = 20) {
    return core::testsupport::ShOut("curl -s -m " + std::to_string(seconds) + " -x " + proxy + " http://127.0.0.1:" +
                                    P(webPort_) + "/big | sha256sum | cut -d' ' -f1");
  }

  // 1 MiB up through the SOCKS5 port to the echo, and the same back.
  bool EchoesAMiB(uint16_t socksPort) {
    const int fd = core_process::Socks5Connect(socksPort, echoPort_);
    if (fd < 0) return false;
    std::string up(1 << 20, '\0');
    for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>((i * 40503u) >> 7);
    // Sending needs its own thread: the echo returns data while the upload still runs, and if
    // nobody read it, the buffers along the path could fill and block both directions.
    std::thread writer([&] {
      for (size_t off = 0; off < up.size();) {
        // send may take only part of the data, so off moves by what was taken. MSG_NOSIGNAL turns
        // a closed peer into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(fd, up.data() + off, up.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    const std::string back = core_process::ReadSome(fd, up.size());
    // The writer uses fd and up by reference, so it must finish before the descriptor is closed
    // and the string goes away.
    writer.join();
    ::close(fd);
    // Compares length and content, so a short answer fails too.
    return back == up;
  }

  core::testsupport::Nginx web_;
  uint16_t webPort_ = 0;
  // The expected output of Fetch, set last in SetUp.
  std::string want_;
  uint16_t echoPort_ = 0;
  std::unique_ptr<core::testsupport::Child> echo_;
};

// With a log path, the server's and its plug-in's output go there.
std::unique_ptr<core::testsupport::Child> SsServer(uint16_t port, const std::string& plugin, const std::string& opts,
                                                   const std::string& log = "") {
  // Only starts the process; callers wait for the port themselves. The password and method must
  // match those in Proxy.
  std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", P(port), "-k", "plug pw", "-m",
                                   "chacha20-ietf-poly1305"};
  // With a plug-in, it is the plug-in that listens on the given port and hands the decoded stream
  // to ss-server. Without one, opts is ignored and ss-server listens there itself.
  if (!plugin.empty()) argv.insert(argv.end(), {"--plugin", plugin, "--plugin-opts", opts});
  return std::make_unique<core::testsupport::Child>(argv, core::testsupport::ChildOptions{.quiet = log.empty(), .output = log});
}

// A file that does not exist yet gives an empty string, so this can be polled while a server is
// still starting its log.
std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One entry of the YAML proxies list. The plugin text lands just before the closing brace, so it
// must be empty or begin with a comma, as in ", plugin: obfs, ...".
std::string Proxy(const std::string& name, uint16_t port, const std::string& plugin) {
  return "  - {name: " + name + ", type: ss, server: 127.0.0.1, port: " + P(port) +
         ", cipher: chacha20-ietf-poly1305, password: 'plug pw'" + plugin + "}\n";
}

TEST_F(ShadowsocksPlugins, OutboundWithSimpleObfs) {
  // Holds the server processes until the test ends; both must outlive the loop that starts them.
  std::vector<std::unique_ptr<core::testsupport::Child>> servers;
  std::string proxies, rules;
  std::vector<uint16_t> ports;
  for (const std::string mode : {"http", "tls"}) {
    const uint16_t port = lt::FreeLoopbackPort();
    servers.push_back(SsServer(port, "obfs-server", "obfs=" + mode));
    ASSERT_TRUE(servers.back()->WaitListening(port)) << mode;
    ports.push_back(port);
    proxies += Proxy("obfs-" + mode, port, ", plugin: obfs, plugin-opts: {mode: " + mode + ", host: www.example.org}");
  }
  // Both proxies stand in each config and only the MATCH target changes: round 0 uses obfs-http,
  // round 1 obfs-tls.
  for (size_t i = 0; i < 2; i++) {
    const uint16_t mixed = lt::FreeLoopbackPort();
    Home home("ss-obfs-outbound");
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nproxies:\n" + proxies + "rules:\n  - MATCH," +
                                  (i == 0 ? "obfs-http" : "obfs-tls") + "\n");
    Link link("o");
    ASSERT_TRUE(link.Start(home.path, mixed));
    EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + P(mixed)), want_) << i << link.proc.Err();
    EXPECT_TRUE(EchoesAMiB(mixed)) << i;
    const std::string logs = link.proc.Out() + link.proc.Err();
    // The password must not show up in the core's output.
    EXPECT_EQ(logs.find("plug pw"), std::string::npos);
    EXPECT_EQ(link.Close(), 0);
  }
}

TEST_F(ShadowsocksPlugins, SsLocalWithObfsLocalToTheCoresServer) {
  if (!Have("/usr/bin/ss-local")) GTEST_SKIP() << "ss-local is not installed";
  for (const std::string mode : {"http", "tls"}) {
    const uint16_t mixed = lt::FreeLoopbackPort(), ssPort = lt::FreeLoopbackPort();
    Home home("ss-obfs-server");
    home.Write("config.yaml", "mixed-port: " + P(mixed) +
                                  "\nrules: ['MATCH,DIRECT']\nlisteners:\n  - {name: ss-obfs, type: shadowsocks, listen: "
                                  "127.0.0.1, port: " + P(ssPort) + ", cipher: chacha20-ietf-poly1305, password: 'plug pw', "
                                  "simple-obfs: {enable: true, mode: " + mode + "}}\n");
    Link link("s");
    ASSERT_TRUE(link.Start(home.path, mixed));
    // The Shadowsocks listener has a port of its own, so the mixed port being up does not prove
    // this one is.
    ASSERT_TRUE(core_process::PortIs(ssPort, true)) << link.proc.Err();
    const uint16_t localPort = lt::FreeLoopbackPort();
    core::testsupport::Child local({"ss-local", "-s", "127.0.0.1", "-p", P(ssPort), "-l", P(localPort), "-b", "127.0.0.1", "-k",
                                    "plug pw", "-m", "chacha20-ietf-poly1305", "--plugin", "obfs-local", "--plugin-opts",
                                    "obfs=" + mode + ";obfs-host=www.example.org"},
                                   {.quiet = true});
    ASSERT_TRUE(local.WaitListening(localPort));
    // The traffic enters at ss-local, not at the mixed port, and so reaches nginx through the
    // core's listener and its DIRECT rule.
    EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + P(localPort)), want_) << mode << link.proc.Err();
    EXPECT_TRUE(EchoesAMiB(localPort)) << mode;
    EXPECT_EQ(link.Close(), 0);
  }
}

TEST_F(ShadowsocksPlugins, OutboundWithV2rayPlugin) {
  if (!Have("/usr/bin/ss-v2ray-plugin")) GTEST_SKIP() << "ss-v2ray-plugin is not installed";
  // One home for all rounds: it holds the certificate, the key and the server log, while
  // config.yaml is rewritten for each proxy.
  Home home("ss-v2ray-outbound");
  // A test certificate for the TLS front.
  const std::string cert = (home.path / "cert.pem").string(), key = (home.path / "key.pem").string();
  // Must run before the TLS server starts, which is given these two files. The certificate is
  // self-signed, hence skip-cert-verify in the v2tls proxy.
  core::testsupport::ShOut("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                           "/CN=v2ray.test -addext subjectAltName=DNS:v2ray.test -keyout " + key + " -out " + cert +
                           " 2>/dev/null");
  const uint16_t plain = lt::FreeLoopbackPort(), tls = lt::FreeLoopbackPort();
  const std::filesystem::path plainLog = home.path / "plain-server.log";
  auto s1 = SsServer(plain, "ss-v2ray-plugin", "server;path=/v", plainLog.string());
  auto s2 = SsServer(tls, "ss-v2ray-plugin", "server;tls;host=v2ray.test;path=/v;cert=" + cert + ";key=" + key);
  ASSERT_TRUE(s1->WaitListening(plain));
  ASSERT_TRUE(s2->WaitListening(tls));
  // v2 and v2tls leave mux unset and so use the default; only v2bare turns it off.
  std::string proxies = Proxy("v2", plain, ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: v2ray.test, path: /v}") +
                        Proxy("v2tls", tls, ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: v2ray.test, path: /v, "
                                            "tls: true, skip-cert-verify: true}") +
                        // The server takes only mux frames: a bare WebSocket stream is refused.
                        Proxy("v2bare", plain, ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: v2ray.test, "
                                               "path: /v, mux: false}");
  for (const std::string name : {"v2", "v2tls", "v2bare"}) {
    const uint16_t mixed = lt::FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nproxies:\n" + proxies + "rules:\n  - MATCH," + name + "\n");
    Link link("v");
    ASSERT_TRUE(link.Start(home.path, mixed));
    if (name == "v2bare") {
      // The server logs the refusal and leaves the stream open: the fetch
      // gets a short time only.
      EXPECT_NE(Fetch("socks5h://127.0.0.1:" + P(mixed), 3), want_);
      bool refused = false;
      // The log line may reach the file after curl has given up, so it is polled up to 50 times,
      // 100 ms apart, about 5 s in all.
      for (int i = 0; i < 50 && !refused; i++) {
        refused = FileText(plainLog).find("invalid metalen") != std::string::npos;
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_TRUE(refused) << FileText(plainLog);
    } else {
      EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + P(mixed)), want_) << name << link.proc.Err();
      EXPECT_TRUE(EchoesAMiB(mixed)) << name;
    }
    EXPECT_EQ(link.Close(), 0);
  }
}

// Without mux, the WebSocket carrier through v2ray's ws inbound (a
// dokodemo-door to ss-server), directly and behind nginx's Upgrade proxying.
TEST_F(ShadowsocksPlugins, WebsocketThroughV2rayAndNginx) {
  if (!Have("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray is not installed";
  Home home("ss-v2ray-ws");
  const uint16_t ssPort = lt::FreeLoopbackPort(), wsPort = lt::FreeLoopbackPort();
  auto ss = SsServer(ssPort, "", "");
  ASSERT_TRUE(ss->WaitListening(ssPort));
  // The inbound unwraps the WebSocket and passes the bytes on to ssPort unread, so encryption
  // stays between the core and ss-server. Its path must equal the one in the plug-in options.
  home.Write("v2ray.json", R"({"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + P(wsPort) +
                               R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" + P(ssPort) +
                               R"(, "network": "tcp"}, "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}}],
                               "outbounds": [{"protocol": "freedom"}]})");
  core::testsupport::Child v2ray({"v2ray", "-config", (home.path / "v2ray.json").string()}, {.quiet = true});
  ASSERT_TRUE(v2ray.WaitListening(wsPort));
  core::testsupport::Nginx front;
  const uint16_t frontPort = front.NewPort();
  // By default nginx does not pass the client's Upgrade and Connection headers on, so both are set
  // by hand, with HTTP/1.1 towards v2ray. Without them the WebSocket handshake would not get
  // through.
  ASSERT_TRUE(front.Start("server { listen 127.0.0.1:" + P(frontPort) +
                          "; location /ws { proxy_pass http://127.0.0.1:" + P(wsPort) +
                          "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection "
                          "\"upgrade\"; } }\n"));
  // The inbound hands the payload straight to ss-server, which knows no mux frames, so mux has to
  // be off.
  const std::string ws = ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: ws.test, path: /ws, mux: false}";
  const std::string gost = ", plugin: gost-plugin, plugin-opts: {mode: websocket, host: ws.test, path: /ws, mux: false}";
  // gost-ws takes the same direct way as direct-ws under the other plug-in name; only nginx-ws
  // goes through the front.
  const std::string proxies = Proxy("direct-ws", wsPort, ws) + Proxy("nginx-ws", frontPort, ws) + Proxy("gost-ws", wsPort, gost);
  for (const std::string name : {"direct-ws", "nginx-ws", "gost-ws"}) {
    const uint16_t mixed = lt::FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nproxies:\n" + proxies + "rules:\n  - MATCH," + name + "\n");
    Link link("w");
    ASSERT_TRUE(link.Start(home.path, mixed));
    EXPECT_EQ(Fetch("socks5h://127.0.0.1:" + P(mixed)), want_) << name << link.proc.Err();
    EXPECT_TRUE(EchoesAMiB(mixed)) << name;
    EXPECT_EQ(link.Close(), 0);
  }
}

}  // namespace
