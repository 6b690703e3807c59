// What the apply of a configuration does on the real core: one row per key of the
// general settings and of the apply steps, each a config.yaml fragment and the effect
// it must have (a header nginx saw, a socket opened or closed, a log line, a dial that
// fails or works). Keys that are read but not applied yet have a row that pins that.
// Then the decoding of "updateConfig", the file actions' paths and the connect to an
// application socket whose backlog is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/dns/peers.h"
#include "tests/support/nginx.h"

namespace apply_test {

namespace fs = std::filesystem;
using core_process::Core;
using core_process::Curl;
using core_process::Home;
using core_process::Link;
using core_process::PortIs;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}


const std::string kHello = "hello from nginx\n 200 rc=0";

std::string Quote(const std::string& s) { return core::json::QuoteString(s); }

// A TCP server of the test on loopback that accepts and holds every connection open
// without answering (so that the core's outgoing socket stays up to be looked at).
struct HoldServer {
  HoldServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        held.push_back(c);
      }
    });
  }
  ~HoldServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
    for (int c : held) ::close(c);
  }
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> held;
  std::thread thread;
};

// nginx on loopback for every row: a page on IPv4 and IPv6, a provider list (a static
// file, so nginx sends an ETag), and the same over TLS with a certificate of its own.
struct Web {
  Web() {
    if (!core::testsupport::Nginx::Installed()) return;
    plain = nginx.NewPort();
    tls = nginx.NewPort();
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=apply.test "
        "-addext subjectAltName=DNS:apply.test,IP:127.0.0.1 -keyout " +
        nginx.Path("key.pem") + " -out " + nginx.Path("cert.pem"));
    cert = core_process::Slurp(nginx.Path("cert.pem"));
    nginx.WriteFile("html/list.yaml", "proxies:\n  - {name: remote-direct, type: direct}\n");
    const std::string page = "location / { return 200 \"hello from nginx\\n\"; } location = /list.yaml { }\n";
    ok = !cert.empty() &&
         nginx.Start("server { listen 127.0.0.1:" + std::to_string(plain) + "; listen [::1]:" + std::to_string(plain) +
                         "; " + page + "}\n"
                         "server { listen 127.0.0.1:" + std::to_string(tls) + " ssl; ssl_certificate " +
                         nginx.Path("cert.pem") + "; ssl_certificate_key " + nginx.Path("key.pem") + "; " + page +
                         "}\n",
                     "$server_port $request_uri ua=$http_user_agent inm=$http_if_none_match");
  }
  // The access-log lines of one path.
  std::vector<std::string> Requests(const std::string& path, size_t want) const {
    std::vector<std::string> out;
    for (int i = 0; i < 100; i++) {
      out.clear();
      for (const auto& l : nginx.AccessLog(0))
        if (l.find(" " + path + " ") != std::string::npos) out.push_back(l);
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }
  std::string Page() const { return "http://127.0.0.1:" + std::to_string(plain) + "/"; }
  core::testsupport::Nginx nginx;
  uint16_t plain = 0, tls = 0;
  std::string cert;
  bool ok = false;
};

// One core, set up on a config.yaml of the row and with its listeners started.
struct Row {
  const char* key;
  // The fragment of config.yaml (besides "mixed-port").
  std::function<std::string(const Web&)> yaml;
  // The effect, given the core, its mixed port and setupConfig's answer.
  std::function<void(const Web&, Link&, const Home&, uint16_t mixed, const std::string& setup)> check;
};

std::string Indent(const std::string& text, const std::string& by) {
  std::string out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out += by + l + "\n";
  return out;
}

std::vector<Row> Rows() {
  const std::string ok = R"("","code":0})";
  return {
      {"global-ua and etag-support",
       [](const Web& w) {
         return "global-ua: apply-test/1.0\netag-support: true\n"
                "proxy-providers:\n  remote:\n    type: http\n    url: http://127.0.0.1:" +
                std::to_string(w.plain) + "/list.yaml\n    path: ./remote.yaml\n    interval: 1\n";
       },
       [ok](const Web& w, Link&, const Home&, uint16_t, const std::string& setup) {
         EXPECT_EQ(setup, ok);
         // The provider's downloads carry the configured User-Agent. The second one
         // carries the first one's ETag, kept in the cache file (nginx logs a quote as \x22).
         auto lines = w.Requests("/list.yaml", 2);
         ASSERT_GE(lines.size(), 2u);
         EXPECT_NE(lines[0].find("ua=apply-test/1.0 inm=-"), std::string::npos) << lines[0];
         EXPECT_NE(lines[1].find("ua=apply-test/1.0 inm=\\x22"), std::string::npos) << lines[1];
       }},
      {"interface-name",
       [](const Web&) { return std::string("interface-name: nosuch0\n"); },
       [ok](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         const std::string via = "socks5h://127.0.0.1:" + std::to_string(mixed);
         EXPECT_NE(Curl(via, w.Page()), kHello);  // DIRECT binds to an interface that does not exist
         EXPECT_EQ(link.Call("updateConfig", Quote(R"({"interface-name":""})")), ok);
         EXPECT_EQ(Curl(via, w.Page()), kHello);
       }},
      {"ipv6",
       [](const Web&) { return std::string("ipv6: false\nhosts:\n  v6.test: '::1'\n"); },
       [ok](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         const std::string via = "socks5h://127.0.0.1:" + std::to_string(mixed);
         const std::string page = "http://v6.test:" + std::to_string(w.plain) + "/";
         EXPECT_NE(Curl(via, page), kHello);  // a name with only an IPv6 address does not resolve
         EXPECT_EQ(link.Call("updateConfig", Quote(R"({"ipv6":true})")), ok);
         EXPECT_EQ(Curl(via, page), kHello);
         EXPECT_EQ(link.Call("updateConfig", Quote(R"({"ipv6":false})")), ok);
         EXPECT_NE(Curl(via, page), kHello);
       }},
      {"tcp-concurrent",
       [](const Web&) { return std::string("tcp-concurrent: true\n"); },
       [](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         EXPECT_TRUE(Logged(link, "Use tcp concurrent")) << link.proc.Out();
         EXPECT_EQ(Curl("socks5h://127.0.0.1:" + std::to_string(mixed), w.Page()), kHello);
       }},
      {"routing-mark (logged, not set on sockets)",
       [](const Web&) { return std::string("routing-mark: 255\n"); },
       [](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         EXPECT_TRUE(Logged(link, "Use routing mark: 0xff")) << link.proc.Out();
         EXPECT_EQ(Curl("socks5h://127.0.0.1:" + std::to_string(mixed), w.Page()), kHello);
         EXPECT_TRUE(Logged(link, "Routing mark on socket is not supported on current platform")) << link.proc.Out();
       }},
      {"keep-alive-idle",
       [](const Web&) { return std::string("keep-alive-idle: 3\nkeep-alive-interval: 2\n"); },
       [](const Web&, Link&, const Home&, uint16_t mixed, const std::string&) {
         HoldServer hold;
         std::thread client([&] {
           Curl("socks5h://127.0.0.1:" + std::to_string(mixed), "http://127.0.0.1:" + std::to_string(hold.port) + "/");
         });
         // The core's socket towards the server: its keep-alive timer runs from 3 s.
         std::string ss;
         for (int i = 0; i < 100 && ss.find("keepalive") == std::string::npos; i++) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           ss = Shell("ss -tnoH state established '( dport = :" + std::to_string(hold.port) + " )'");
         }
         auto at = ss.find("timer:(keepalive,");
         ASSERT_NE(at, std::string::npos) << ss;
         const double left = std::stod(ss.substr(at + 17));
         EXPECT_LE(left, 3.0) << ss;
         ::shutdown(hold.fd, SHUT_RDWR);
         for (int c : hold.held) ::shutdown(c, SHUT_RDWR);
         client.join();
       }},
      {"disable-keep-alive",
       [](const Web&) { return std::string("disable-keep-alive: true\n"); },
       [](const Web&, Link&, const Home&, uint16_t mixed, const std::string&) {
         HoldServer hold;
         std::thread client([&] {
           Curl("socks5h://127.0.0.1:" + std::to_string(mixed), "http://127.0.0.1:" + std::to_string(hold.port) + "/");
         });
         std::string ss;
         for (int i = 0; i < 100 && ss.empty(); i++) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           ss = Shell("ss -tnoH state established '( dport = :" + std::to_string(hold.port) + " )'");
         }
         EXPECT_FALSE(ss.empty());
         EXPECT_EQ(ss.find("keepalive"), std::string::npos) << ss;
         ::shutdown(hold.fd, SHUT_RDWR);
         for (int c : hold.held) ::shutdown(c, SHUT_RDWR);
         client.join();
       }},
      {"inbound-mptcp",
       [](const Web&) { return std::string("inbound-mptcp: true\n"); },
       [](const Web&, Link&, const Home&, uint16_t mixed, const std::string&) {
         // The mixed port listens as a multipath TCP socket.
         const std::string ss = Shell("ss -MlnH");
         EXPECT_NE(ss.find(":" + std::to_string(mixed) + " "), std::string::npos) << ss;
       }},
      {"geodata-mode",
       [](const Web& w) {
         // Every download address on the test's server, which answers a page, not a geo file.
         const std::string base = "http://127.0.0.1:" + std::to_string(w.plain) + "/none/";
         return "geodata-mode: true\ngeox-url: {geoip: " + base + "geoip.dat, mmdb: " + base + "c.mmdb, asn: " + base +
                "asn.mmdb, geosite: " + base + "geosite.dat}\nrules:\n  - GEOIP,CN,REJECT\n  - MATCH,DIRECT\n";
       },
       [](const Web&, Link&, const Home& home, uint16_t, const std::string& setup) {
         // Geodata mode reads the GeoIP file (not the country database), fetched from its
         // address and checked before it is kept.
         EXPECT_NE(setup.find("rules[0] [GEOIP,CN,REJECT] error: can't download GeoIP.dat: invalid file: proto:"),
                   std::string::npos)
             << setup;
         EXPECT_FALSE(std::filesystem::exists(home.path / "GeoIP.dat"));
       }},
      {"tls.custom-certifactes",
       [](const Web& w) {
         return "tls:\n  custom-certifactes:\n    - |\n" + Indent(w.cert, "      ") +
                "proxy-providers:\n  secure:\n    type: http\n    url: https://127.0.0.1:" + std::to_string(w.tls) +
                "/list.yaml\n    path: ./secure.yaml\n";
       },
       [](const Web&, Link& link, const Home&, uint16_t, const std::string&) {
         // The download over TLS is trusted through the configured certificate.
         std::string proxies;
         for (int i = 0; i < 250 && proxies.find(R"("remote-direct":{)") == std::string::npos; i++) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           proxies = link.Call("getProxies", "null");
         }
         EXPECT_NE(proxies.find(R"("remote-direct":{)"), std::string::npos) << link.proc.Out();
       }},
      {"tunnels", nullptr, nullptr},  // filled in by RowsWithChecks: the forward has a port of its own
      {"authentication",
       [](const Web&) { return std::string("authentication:\n  - 'user:secret'\n"); },
       [](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         EXPECT_TRUE(Logged(link, "Authentication of local server updated")) << link.proc.Out();
         EXPECT_EQ(Curl("socks5h://user:secret@127.0.0.1:" + std::to_string(mixed), w.Page()), kHello);
         EXPECT_NE(Curl("socks5h://127.0.0.1:" + std::to_string(mixed), w.Page()), kHello);
       }},
      {"experimental.dialer-ip4p-convert",
       [](const Web& w) {
         char v6[64];
         std::snprintf(v6, sizeof v6, "2001::%x:7f00:1", w.plain);
         return std::string("experimental:\n  dialer-ip4p-convert: true\nhosts:\n  ip4p.test: '") + v6 + "'\n";
       },
       [](const Web& w, Link&, const Home&, uint16_t mixed, const std::string&) {
         // The IP4P address stands for 127.0.0.1 and nginx's port; the port asked for is not used.
         EXPECT_EQ(Curl("socks5h://127.0.0.1:" + std::to_string(mixed), "http://ip4p.test:9/"), kHello);
         (void)w;
       }},
      {"mode",
       [](const Web&) { return std::string("mode: direct\nrules:\n  - MATCH,REJECT\n"); },
       [ok](const Web& w, Link& link, const Home&, uint16_t mixed, const std::string&) {
         const std::string via = "socks5h://127.0.0.1:" + std::to_string(mixed);
         EXPECT_EQ(Curl(via, w.Page()), kHello);  // the rules are not asked
         EXPECT_EQ(link.Call("updateConfig", Quote(R"({"mode":"rule"})")), ok);
         EXPECT_NE(Curl(via, w.Page()), kHello);
       }},
      {"find-process-mode",
       [](const Web&) { return std::string("find-process-mode: always\n"); },
       [](const Web&, Link& link, const Home&, uint16_t mixed, const std::string&) {
         HoldServer hold;
         std::thread client([&] {
           Curl("socks5h://127.0.0.1:" + std::to_string(mixed), "http://127.0.0.1:" + std::to_string(hold.port) + "/");
         });
         // The held connection is listed with the process that opened it.
         std::string connections;
         for (int i = 0; i < 200 && connections.find(R"(\"process\":\"curl\")") == std::string::npos; i++) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           connections = link.Call("getConnections", "null");
         }
         EXPECT_NE(connections.find(R"(\"process\":\"curl\")"), std::string::npos) << connections;
         ::shutdown(hold.fd, SHUT_RDWR);
         for (int c : hold.held) ::shutdown(c, SHUT_RDWR);
         client.join();
       }},
      {"unified-delay",
       [](const Web&) { return std::string("unified-delay: true\n"); },
       [](const Web& w, Link& link, const Home&, uint16_t, const std::string&) {
         // The delay test asks twice over the connection it opened (and times the second;
         // on loopback that takes under a millisecond, which the answer gives as -1).
         const std::string url = "http://127.0.0.1:" + std::to_string(w.plain) + "/unified";
         const std::string r = link.Call(
             "asyncTestDelay", Quote(R"({"proxy-name":"DIRECT","timeout":5000,"test-url":")" + url + R"("})"));
         EXPECT_NE(r.find(R"(\"name\":\"DIRECT\")"), std::string::npos) << r;
         const auto lines = w.Requests("/unified", 2);
         EXPECT_EQ(lines.size(), 2u);
       }},
      {"ntp",
       [](const Web&) { return std::string("ntp:\n  enable: true\n  server: 127.0.0.1\n  port: 123\n"); },
       [](const Web&, Link& link, const Home&, uint16_t, const std::string& setup) {
         EXPECT_EQ(setup, R"("","code":0})");
         EXPECT_TRUE(Logged(link, "NTP service start, sync system time is false")) << link.proc.Out();
       }},
  };
}

class Apply : public ::testing::TestWithParam<Row> {
 public:
  static void SetUpTestSuite() { web_ = new Web(); }
  static void TearDownTestSuite() {
    delete web_;
    web_ = nullptr;
  }

 protected:
  static Web* web_;
};
Web* Apply::web_ = nullptr;

TEST_P(Apply, KeyTakesEffectOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(web_->ok) << "nginx did not start";
  const Row& row = GetParam();
  static int n = 0;
  Home home("apply-row-" + std::to_string(n++));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  std::string yaml = row.yaml(*web_);
  if (yaml.find("rules:") == std::string::npos) yaml += "rules:\n  - MATCH,DIRECT\n";
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\n" + yaml);
  Link link("a");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  const std::string setup = link.Call("setupConfig", R"("{}")");
  ASSERT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  if (setup == R"("","code":0})") {
    ASSERT_TRUE(PortIs(mixed, true)) << link.proc.Err();
  }
  row.check(*web_, link, home, mixed, setup);
  EXPECT_EQ(link.Close(), 0);
}

std::vector<Row> RowsWithChecks() {
  std::vector<Row> rows = Rows();
  for (auto& r : rows) {
    if (std::string(r.key) != "tunnels") continue;
    // The port forward opens with the configuration, without startListener, and closes
    // when a configuration without it is applied.
    static uint16_t forward = core::network::testing::FreeLoopbackPort();
    r.yaml = [](const Web& w) {
      return "tunnels:\n  - tcp,127.0.0.1:" + std::to_string(forward) + ",127.0.0.1:" + std::to_string(w.plain) +
             "\n";
    };
    r.check = [](const Web& w, Link& link, const Home& home, uint16_t mixed, const std::string& setup) {
      EXPECT_EQ(setup, R"("","code":0})");
      ASSERT_TRUE(PortIs(forward, true)) << link.proc.Out();
      EXPECT_EQ(Curl("", "http://127.0.0.1:" + std::to_string(forward) + "/"), kHello);
      EXPECT_TRUE(Logged(link, "Tunnel(tcp/127.0.0.1:" + std::to_string(w.plain) + ") proxy  listening at: "))
          << link.proc.Out();
      // The same configuration again keeps it; one without it closes it.
      EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
      EXPECT_TRUE(PortIs(forward, true));
      home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n");
      EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
      EXPECT_TRUE(PortIs(forward, false));
    };
  }
  return rows;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string out;
  for (char c : std::string(info.param.key)) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
    if (c == '(') break;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

INSTANTIATE_TEST_SUITE_P(Keys, Apply, ::testing::ValuesIn(RowsWithChecks()), RowName);

// "inbound-tfo": the mixed port accepts TCP Fast Open, so a client's second connection
// carries its first bytes in the SYN. The core runs in a network namespace of the
// test's own, where the server side of Fast Open can be switched on.
TEST(ApplyTfo, InboundTfoAcceptsDataInTheSyn) {
  const std::string ns = "aptfo" + std::to_string(::getpid() % 100000);
  if (!dnstest::Have("ip") || !dnstest::Have("nstat")) GTEST_SKIP() << "ip or nstat is not installed";
  ASSERT_NE(Shell("ip netns add " + ns + " && echo made").find("made"), std::string::npos);
  struct Drop {
    std::string ns;
    ~Drop() { Shell("ip netns del " + ns); }
  } drop{ns};
  const std::string in = "ip netns exec " + ns + " ";
  Shell(in + "ip link set lo up");
  Shell(in + "sysctl -qw net.ipv4.tcp_fastopen=3");
  for (bool tfo : {false, true}) {
    SCOPED_TRACE(tfo ? "inbound-tfo: true" : "inbound-tfo: false");
    Home home(std::string("apply-tfo-") + (tfo ? "on" : "off"));
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\ninbound-tfo: " + (tfo ? "true" : "false") +
                                  "\nrules:\n  - MATCH,REJECT\n");
    // The core is forked from this thread while it is in the namespace.
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    auto link = std::make_unique<Link>("t");
    ASSERT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(self);
    ::close(target);
    ASSERT_TRUE(link->Accept());
    ASSERT_EQ(link->Init(home.path), R"(true,"code":0})");
    ASSERT_EQ(link->Call("setupConfig", R"("{}")"), R"("","code":0})");
    ASSERT_EQ(link->Call("startListener", "null"), R"(true,"code":0})");
    const std::string curl = in + "curl -s -m 5 --tcp-fastopen -x socks5h://127.0.0.1:" + std::to_string(mixed) +
                             " http://tfo.test/ -o /dev/null -w '%{http_code}\\n'";
    std::string listening;
    for (int i = 0; i < 200 && listening.empty(); i++) {
      listening = Shell(in + "ss -ltnH 'sport = :" + std::to_string(mixed) + "'");
      if (listening.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(listening.empty());
    Shell(in + "nstat -n");  // resets the namespace's counter history
    // The first connection fetches the cookie; the later ones send data in the SYN.
    for (int i = 0; i < 3; i++) Shell(curl);
    const std::string counters = Shell(in + "nstat -az TcpExtTCPFastOpenPassive");
    long passive = 0;
    if (auto at = counters.find("TcpExtTCPFastOpenPassive"); at != std::string::npos)
      passive = std::stol(counters.substr(at + std::strlen("TcpExtTCPFastOpenPassive")));
    if (tfo) {
      EXPECT_GT(passive, 0) << counters;
    } else {
      EXPECT_EQ(passive, 0) << counters;
    }
    EXPECT_EQ(link->Close(), 0);
  }
}

// "resetConnections", and the end of every apply, close the resolver's upstream
// connections: the DNS-over-TLS connection to unbound goes, and the next query opens a
// new one. The upstream's certificate is trusted through "custom-certifactes".
TEST(ApplyReset, ResetConnectionsClosesTheUpstreamConnections) {
  if (!dnstest::Have("unbound") || !dnstest::Have("dig")) GTEST_SKIP() << "unbound or dig is not installed";
  Home certs("apply-certs");
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dot.test "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      (certs.path / "key.pem").string() + " -out " + (certs.path / "cert.pem").string());
  const std::string cert = core_process::Slurp(certs.path / "cert.pem");
  ASSERT_FALSE(cert.empty());
  dnstest::Server upstream(dnstest::Server::Kind::kUnbound,
                           dnstest::Server::Tls{cert, core_process::Slurp(certs.path / "key.pem")});
  ASSERT_TRUE(upstream.Ok());
  const uint16_t dnsPort = dnstest::FreePort();
  Home home("apply-reset");
  home.Write("config.yaml", "tls:\n  custom-certifactes:\n    - |\n" + Indent(cert, "      ") +
                                "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                                "\n  nameserver:\n    - tls://127.0.0.1:" + std::to_string(upstream.TlsPort()) +
                                "\nrules:\n  - MATCH,DIRECT\n");
  Link link("r");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  const std::string dig = "dig +short +time=5 +tries=1 -p " + std::to_string(dnsPort) + " @127.0.0.1 ";
  auto upstreamConnections = [&] {
    const std::string ss =
        Shell("ss -tnH state established '( dport = :" + std::to_string(upstream.TlsPort()) + " )'");
    return std::count(ss.begin(), ss.end(), '\n');
  };
  auto settles = [&](long want) {
    for (int i = 0; i < 200; i++) {
      if (upstreamConnections() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_EQ(dnstest::Capture(dig + "a.test A"), "192.0.2.1\n");
  EXPECT_TRUE(settles(1)) << upstreamConnections();
  EXPECT_EQ(link.Call("resetConnections", "null"), R"(true,"code":0})");
  EXPECT_TRUE(settles(0)) << upstreamConnections();
  EXPECT_EQ(dnstest::Capture(dig + "m.test MX"), "10 mail.a.test.\n");
  EXPECT_TRUE(settles(1)) << upstreamConnections();
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  EXPECT_TRUE(settles(0)) << upstreamConnections();
  EXPECT_EQ(link.Close(), 0);
}

// "updateConfig" with values it cannot use answers the decode error and changes nothing;
// "resetConnections" answers true.
TEST(ApplyUpdate, ValuesThatDoNotDecodeAreRefused) {
  Home home("apply-update");
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n");
  Link link("u");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const std::string tun =
      R"("tun":{"enable":false,"device":"t0","dns-hijack":[],"auto-route":false,"route-address":[])";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"mixed-port":"17897"})",
       "json: cannot unmarshal string into Go struct field UpdateParams.mixed-port of type int"},
      {R"({"mixed-port":17897.5})",
       "json: cannot unmarshal number 17897.5 into Go struct field UpdateParams.mixed-port of type int"},
      {R"({"mode":3})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"allow-lan":"yes"})", "json: cannot unmarshal string into Go struct field UpdateParams.allow-lan of type bool"},
      {R"({"ipv6":1})", "json: cannot unmarshal number into Go struct field UpdateParams.ipv6 of type bool"},
      {R"({"interface-name":7})",
       "json: cannot unmarshal number into Go struct field UpdateParams.interface-name of type string"},
      {"{" + tun + R"(,"stack":"bogus"}})", "invalid tun stack"},
      {"{" + tun + R"(,"stack":"system","device":5}})",
       "json: cannot unmarshal number into Go struct field UpdateParams.tun.device of type string"},
      {"{" + tun + R"(,"stack":"system","route-address":["nope"]}})", ""},  // the prefix parser's error
      // Nothing of a refused update is applied, also the keys before the bad one.
      {R"({"mode":"direct","mixed-port":"1"})",
       "json: cannot unmarshal string into Go struct field UpdateParams.mixed-port of type int"},
  };
  for (const auto& [params, want] : cases) {
    const std::string got = link.Call("updateConfig", Quote(params));
    if (want.empty()) {
      EXPECT_NE(got, R"("","code":0})") << params;
      EXPECT_EQ(got.find("code\":-1"), std::string::npos) << params << " " << got;
    } else {
      EXPECT_EQ(got, Quote(want) + R"(,"code":0})") << params;
    }
  }
  EXPECT_TRUE(PortIs(mixed, true));
  EXPECT_EQ(link.Call("resetConnections", "null"), R"(true,"code":0})");
  EXPECT_EQ(link.Close(), 0);
}

// The file actions work on the path resolved against the home folder, and that path
// must stay inside it: never a folder of the working directory, never through "..",
// never through a symbolic link that leads out.
TEST(ApplyFiles, PathsAreResolvedOnceAndStayInTheHome) {
  Home home("apply-files");
  Home outside("apply-outside");
  // The core runs in a working directory of the test's own, where the relative names
  // exist too (a core that used them there would remove that folder, not the test's).
  Home work("apply-work");
  const fs::path before = fs::current_path();
  fs::current_path(work.path);
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{before};
  const std::string tag = std::to_string(::getpid());
  const fs::path cwdVictim = work.path / ("relvictim-" + tag);
  const fs::path cwdConfig = work.path / ("relconfig-" + tag + ".yaml");
  fs::create_directories(cwdVictim / "inner");
  std::ofstream(cwdVictim / "inner" / "keep") << "keep";
  std::ofstream(cwdConfig) << "mixed-port: [\n";  // invalid: would be the answer if read
  home.Write("relconfig-" + tag + ".yaml", "mixed-port: 4321\n");
  fs::create_directories(home.path / "inhome" / "sub");
  fs::create_directories(outside.path / "victim");
  outside.Write("victim/keep", "keep");
  outside.Write("config.yaml", "mixed-port: 1234\n");
  fs::create_symlink(outside.path, home.path / "link");

  Link link("f");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  auto call = [&](const std::string& m, const std::string& path) { return link.Call(m, Quote(path)); };
  const std::string ok = R"("","code":0})";

  // A relative name is the home folder's: missing there, it counts as deleted, and the
  // folder of that name in the working directory stays.
  EXPECT_EQ(call("deleteFile", "relvictim-" + tag), ok);
  EXPECT_TRUE(fs::exists(cwdVictim / "inner" / "keep"));
  EXPECT_EQ(call("deleteFile", "inhome"), ok);
  EXPECT_FALSE(fs::exists(home.path / "inhome"));
  EXPECT_EQ(call("validateConfig", "relconfig-" + tag + ".yaml"), ok);
  EXPECT_NE(call("getConfig", "relconfig-" + tag + ".yaml").find(R"("mixed-port":4321)"), std::string::npos);

  // Out of the home: by "..", by an absolute path, through a link.
  const std::string refused = R"("path is not subpath of home directory or SAFE_PATHS: )";
  for (const std::string& p : {"../" + outside.path.filename().string() + "/victim",
                               (outside.path / "victim").string(), std::string("link/victim")}) {
    EXPECT_EQ(call("deleteFile", p).rfind(refused, 0), 0u) << p;
  }
  EXPECT_TRUE(fs::exists(outside.path / "victim" / "keep"));
  EXPECT_EQ(call("getConfig", "link/config.yaml").find(refused), 0u);
  EXPECT_NE(call("getConfig", "link/config.yaml").find(R"("code":-1})"), std::string::npos);
  EXPECT_EQ(call("validateConfig", "link/config.yaml").rfind(refused, 0), 0u);
  // The home folder itself is not removed; a link in it is removed as a link.
  EXPECT_EQ(call("deleteFile", ""), ok);
  EXPECT_EQ(call("deleteFile", ".").rfind(refused, 0), 0u);
  EXPECT_TRUE(fs::exists(home.path));
  EXPECT_EQ(call("deleteFile", "link"), ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.path / "link")));
  EXPECT_TRUE(fs::exists(outside.path / "victim" / "keep"));
  EXPECT_EQ(link.Close(), 0);
}

// An application whose socket has a full backlog and never accepts: the core gives up
// after its 2 s of retries and exits with code 2, rather than waiting in connect.
TEST(ApplyLink, FullBacklogEndsTheConnectWithExitCodeTwo) {
  const std::string path = (fs::temp_directory_path() / ("apply-backlog-" + std::to_string(::getpid()) + ".sock")).string();
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; i++) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(c);
      break;
    }
    fillers.push_back(c);
  }
  ASSERT_FALSE(fillers.empty());
  Core core({path});
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; i++) {
    done = ::waitpid(core.pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(core.pid, SIGKILL);
    ::waitpid(core.pid, &status, 0);
  }
  core.pid = -1;
  EXPECT_NE(done, 0) << "the core still waits in connect after 10 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(core.Err().find("timeout"), std::string::npos) << core.Err();
  for (int c : fillers) ::close(c);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace apply_test
