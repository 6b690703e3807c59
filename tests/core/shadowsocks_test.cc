// Shadowsocks on the real core against shadowsocks-libev. The outbound: curl
// through the mixed port reaches nginx behind ss-server for AEAD and stream
// methods (the body's SHA-256 intact), a SOCKS5 UDP association reaches a UDP
// echo behind it (one proxy per method, picked by the destination port), and a
// client that half-closes gets its whole answer. The core's own server: ss-local
// through it to nginx and to a UDP echo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/core/udp_echo.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace {

namespace lt = core::network::testing;
using core_process::Home;
using core_process::Link;

std::string P(uint16_t p) { return std::to_string(p); }

using core_process::ReadSome;
using core_process::Socks5Connect;

std::unique_ptr<core::testsupport::Child> Dnsmasq(uint16_t port);
std::string DnsQuery(const std::string& name);
bool AnswersWith(const std::string& reply, const std::string& ip4);
std::string UdpExchange(uint16_t port, const std::string& payload);

// Three tries of 2 s: a datagram lost on the way is sent again.
std::string Socks5UDP(uint16_t port, uint16_t target, const std::string& payload) {
  return core_process::Socks5UDP(port, target, payload, 3, 2000);
}

TEST(ShadowsocksOutbound, CurlAndUdpThroughSsServer) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/ss-server")) {
    GTEST_SKIP() << "nginx or ss-server is not installed";
  }
  const std::vector<std::string> methods = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                            "xchacha20-ietf-poly1305", "rc4-md5", "aes-128-cfb", "aes-192-cfb",
                                            "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20",
                                            "chacha20-ietf"};
  core::testsupport::Nginx web;
  std::string body(10 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  web.WriteFile("big", body);
  std::vector<uint16_t> webPorts;
  std::string servers;
  for (size_t i = 0; i < methods.size(); i++) {
    webPorts.push_back(web.NewPort());
    servers += "server { listen 127.0.0.1:" + P(webPorts.back()) + "; root " + web.Path("") + "; }\n";
  }
  ASSERT_TRUE(web.Start(servers));
  const std::string want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");

  std::vector<std::unique_ptr<core_process::UDPEcho>> echoes;
  std::vector<std::unique_ptr<core::testsupport::Child>> ssServers;
  std::string proxies, rules;
  for (size_t i = 0; i < methods.size(); i++) {
    echoes.push_back(std::make_unique<core_process::UDPEcho>());
    const uint16_t ssPort = lt::FreeLoopbackPort();
    ssServers.push_back(std::make_unique<core::testsupport::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", P(ssPort), "-k", "pass " + methods[i], "-m",
                                 methods[i], "-u"},
        core::testsupport::ChildOptions{.quiet = true}));
    ASSERT_TRUE(ssServers.back()->WaitListening(ssPort)) << methods[i];
    // Two methods in the early form: over TCP Fast Open the request leaves with the first data.
    const bool tfo = methods[i] == "aes-256-gcm" || methods[i] == "rc4-md5";
    proxies += "  - {name: ss-" + methods[i] + ", type: ss, server: 127.0.0.1, port: " + P(ssPort) + ", cipher: " +
               methods[i] + ", password: 'pass " + methods[i] + "', udp: true" + (tfo ? ", tfo: true" : "") + "}\n";
    rules += "  - DST-PORT," + P(webPorts[i]) + ",ss-" + methods[i] + "\n";
    rules += "  - DST-PORT," + P(echoes.back()->port()) + ",ss-" + methods[i] + "\n";
  }
  // A TCP echo reached through the core's own server ("ss-config"), for the
  // half-close: ss-server closes both directions at the client's end of
  // stream, so that part runs core to core (the server's streams go DIRECT), in
  // AES-CCM, which no peer speaks.
  const uint16_t echoPort = lt::FreeLoopbackPort(), selfPort = lt::FreeLoopbackPort();
  core::testsupport::Child tcpEcho({"socat", "-t", "5", "TCP-LISTEN:" + P(echoPort) + ",bind=127.0.0.1,reuseaddr,fork",
                                    "EXEC:cat"},
                                   {.quiet = true});
  ASSERT_TRUE(tcpEcho.WaitListening(echoPort));
  proxies += "  - {name: ss-self, type: ss, server: 127.0.0.1, port: " + P(selfPort) +
             ", cipher: aes-256-ccm, password: self}\n";
  rules = "  - IN-TYPE,SHADOWSOCKS,DIRECT\n  - DST-PORT," + P(echoPort) + ",ss-self\n" + rules;
  const uint16_t mixed = lt::FreeLoopbackPort();
  Home home("shadowsocks-outbound");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://aes-256-ccm:self@127.0.0.1:" + P(selfPort) +
                                "'\nproxies:\n" + proxies + "rules:\n" + rules + "  - MATCH,REJECT\n");
  Link link("s");
  ASSERT_TRUE(link.Start(home.path, mixed));

  for (size_t i = 0; i < methods.size(); i++) {
    const std::string url = "http://127.0.0.1:" + P(webPorts[i]) + "/big";
    for (const std::string& proxy : {"socks5h://127.0.0.1:" + P(mixed), "http://127.0.0.1:" + P(mixed)}) {
      EXPECT_EQ(core::testsupport::ShOut("curl -s -m 20 -x " + proxy + " " + url + " | sha256sum | cut -d' ' -f1"), want)
          << methods[i] << " " << proxy << "\n" << link.proc.Err();
    }
    const std::string ping = "datagram through " + methods[i];
    EXPECT_EQ(Socks5UDP(mixed, echoes[i]->port(), ping), ping) << methods[i];
  }
  // A client that half-closes still gets its whole answer: the end of its
  // request travels through the stream to the echo, which then ends its reply.
  {
    int fd = Socks5Connect(mixed, echoPort);
    ASSERT_GE(fd, 0);
    const std::string request = body.substr(0, 1 << 20);
    std::thread writer([&] {
      size_t off = 0;
      while (off < request.size()) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    writer.join();
    ::close(fd);
    EXPECT_EQ(answer.size(), request.size());
    EXPECT_TRUE(answer == request);
    EXPECT_TRUE(Logged(link, "match DstPort(" + P(echoPort) + ") using ss-self")) << link.proc.Out();
    EXPECT_TRUE(Logged(link, "match InType(SHADOWSOCKS) using DIRECT")) << link.proc.Out();
  }
  // The core carried them: ss-server stopped, the same request fails.
  ssServers[0]->Stop();
  EXPECT_NE(core::testsupport::ShOut("curl -s -m 5 -o /dev/null -w '%{http_code}' -x socks5h://127.0.0.1:" + P(mixed) +
                                     " http://127.0.0.1:" + P(webPorts[0]) + "/big"),
            "200");
  EXPECT_EQ(link.Close(), 0);
}

// A method the build does not have is refused when the proxy is built: the core
// starts without it, and the log names the server and the method.
TEST(ShadowsocksOutbound, UnknownMethodIsRefused) {
  const uint16_t mixed = lt::FreeLoopbackPort();
  Home home("shadowsocks-outbound-bad");
  home.Write("config.yaml", "mixed-port: " + P(mixed) +
                                "\nproxies:\n  - {name: bad, type: ss, server: 127.0.0.1, port: 9, cipher: "
                                "chacha20-poly1305, password: 'do-not-log-me'}\nrules: ['MATCH,DIRECT']\n");
  Link link("b");
  ASSERT_TRUE(link.Accept());
  link.Init(home.path);
  const std::string r = link.Call("setupConfig", R"("{}")");
  const std::string all = r + link.proc.Out() + link.proc.Err();
  EXPECT_NE(all.find("ss 127.0.0.1:9 cipher: chacha20-poly1305 initialize error: cipher not supported"), std::string::npos)
      << all;
  EXPECT_EQ(all.find("do-not-log-me"), std::string::npos) << all;
  EXPECT_EQ(link.Close(), 0);
}

// shadowsocks-libev's ss-local as the client of the core's own server
// ("ss-config"), in every AEAD and stream method both speak: curl through
// ss-local reaches nginx behind the core's DIRECT (10 MiB, SHA-256 intact),
// a SOCKS5 UDP association on ss-local reaches a UDP echo, and an ss-local
// with the wrong password gets nothing through. The password is never logged.
TEST(ShadowsocksServer, SsLocalThroughTheCoresOwnServer) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/ss-local")) {
    GTEST_SKIP() << "nginx or ss-local is not installed";
  }
  core::testsupport::Nginx web;
  std::string body(10 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 40503u) >> 7);
  web.WriteFile("big", body);
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\n"));
  const std::string want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
  core_process::UDPEcho echo;

  // "AES-128-GCM" is in none of the server's method lists: it falls back to
  // the own match, which ignores case, and still serves ss-local.
  for (const std::string configured :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "AES-128-GCM",
        "rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20",
        "chacha20-ietf"}) {
    std::string method = configured;
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const uint16_t mixed = lt::FreeLoopbackPort(), ssPort = lt::FreeLoopbackPort();
    Home home("shadowsocks-server");
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://" + configured + ":s3cretpw@127.0.0.1:" +
                                  P(ssPort) + "'\nrules: ['MATCH,DIRECT']\n");
    Link link("l");
    ASSERT_TRUE(link.Start(home.path, mixed)) << method;
    ASSERT_TRUE(core_process::PortIs(ssPort, true)) << method << link.proc.Err();

    std::vector<std::string> passwords = {"s3cretpw"};
    if (method == "aes-128-gcm") passwords.push_back("wrongpw");
    for (const std::string& password : passwords) {
      const uint16_t localPort = lt::FreeLoopbackPort();
      core::testsupport::Child local({"ss-local", "-s", "127.0.0.1", "-p", P(ssPort), "-l", P(localPort), "-b",
                                      "127.0.0.1", "-k", password, "-m", method, "-u"},
                                     {.quiet = true});
      ASSERT_TRUE(local.WaitListening(localPort));
      const std::string got = core::testsupport::ShOut("curl -s -m 20 --socks5-hostname 127.0.0.1:" + P(localPort) +
                                                       " http://127.0.0.1:" + P(webPort) + "/big | sha256sum | cut -d' ' -f1");
      const std::string ping = "udp via ss-local " + method;
      const std::string answer = Socks5UDP(localPort, echo.port(), ping);
      if (password == "s3cretpw") {
        EXPECT_EQ(got, want) << method;
        EXPECT_EQ(answer, ping) << method;
        // ss-tunnel -u reaches the service too, in each AEAD method.
        if (method.find("gcm") != std::string::npos || method.find("poly1305") != std::string::npos) {
          const uint16_t tunnelPort = lt::FreeLoopbackPort(SOCK_DGRAM);
          core::testsupport::Child tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", P(ssPort), "-l", P(tunnelPort), "-b",
                                           "127.0.0.1", "-k", password, "-m", method, "-U", "-L",
                                           "127.0.0.1:" + P(echo.port())},
                                          {.quiet = true});
          EXPECT_TRUE(core::testsupport::WaitUntil([&] { return UdpExchange(tunnelPort, "via ss-tunnel") == "via ss-tunnel"; }))
              << method;
        }
      } else {
        EXPECT_NE(got, want) << method;
        EXPECT_EQ(answer, "") << method;
      }
    }
    const std::string logs = link.proc.Out() + link.proc.Err();
    EXPECT_NE(logs.find("ShadowSocks proxy listening at: 127.0.0.1:" + P(ssPort)), std::string::npos) << logs;
    EXPECT_EQ(logs.find("s3cretpw"), std::string::npos) << logs;
    EXPECT_EQ(link.Close(), 0);
  }
}

// A key as the ss-config URL carries it: Base64, percent-encoded.
std::string UrlKey(const std::string& b64) {
  std::string out;
  for (char c : b64) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

// Connects to 127.0.0.1:port, sends bytes and returns what arrives until the
// peer ends the stream (or 3 s pass); *fin tells whether it ended with a FIN,
// *from (when given) the local port it connected from.
std::string SendRaw(uint16_t port, const std::string& bytes, bool* fin, uint16_t* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  if (from) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    *from = ntohs(local.sin_port);
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  *fin = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) *fin = true;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The 2022 methods core to core: the outbound of a core to the same core's own
// server ("ss-config", whose streams go DIRECT) carries 10 MiB from nginx
// intact for every method, native UDP (both constructions) and UDP over the
// stream (versions 1 and 2) to echoes. Then the replay guard: a first flight captured on
// the way is served once; sent again within the minute it gets no answer and
// the connection ends with a FIN after the drain, not a reset: at the socket,
// and on the wire as tshark sees it on loopback (the server's FIN acknowledges
// the whole flight, and it sends no reset).
TEST(Shadowsocks2022, CoreToCoreAndReplay) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  std::string body(10 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2246822519u) >> 11);
  web.WriteFile("big", body);
  web.WriteFile("small", "hello from nginx");
  const uint16_t webPort = web.NewPort(), replayWebPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\nserver { listen 127.0.0.1:" +
                        P(replayWebPort) + "; root " + web.Path("") + "; }\n"));
  const std::string want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
  core_process::UDPEcho echo, echoV1, echoV2;
  const uint16_t dnsPort = lt::FreeLoopbackPort();
  auto dns = Dnsmasq(dnsPort);
  ASSERT_TRUE(dns) << "dnsmasq did not start";
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  for (const std::string method : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                                   "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm", "2022-blake3-chacha8-poly1305"}) {
    SCOPED_TRACE(method);
    const std::string key = method.find("128") != std::string::npos ? key16 : key32;
    const uint16_t mixed = lt::FreeLoopbackPort(), ssPort = lt::FreeLoopbackPort(), capturePort = lt::FreeLoopbackPort(),
                   fwd1 = lt::FreeLoopbackPort(), fwd2 = lt::FreeLoopbackPort();
    // The capture point: a listener that keeps what the outbound sends it.
    int capture = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(capture, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(capturePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(capture, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(capture, 4);
    Home home("shadowsocks-2022");
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://" + method + ":" + UrlKey(key) +
                                  "@127.0.0.1:" + P(ssPort) + "'\nproxies:\n  - {name: self, type: ss, server: 127.0.0.1, port: " +
                                  P(ssPort) + ", cipher: " + method + ", password: '" + key + "', udp: true}\n" +
                                  "  - {name: uot1, type: ss, server: 127.0.0.1, port: " + P(ssPort) + ", cipher: " + method +
                                  ", password: '" + key + "', udp: true, udp-over-tcp: true}\n" +
                                  "  - {name: uot2, type: ss, server: 127.0.0.1, port: " + P(ssPort) + ", cipher: " + method +
                                  ", password: '" + key + "', udp: true, udp-over-tcp: true, udp-over-tcp-version: 2}\n" +
                                  "  - {name: cap, type: ss, server: 127.0.0.1, port: " + P(capturePort) + ", cipher: " + method +
                                  ", password: '" + key + "'}\nrules:\n  - IN-TYPE,SHADOWSOCKS,DIRECT\n  - DST-PORT," +
                                  P(webPort) + ",self\n  - DST-PORT," + P(echo.port()) + ",self\n  - DST-PORT," + P(echoV1.port()) +
                                  ",uot1\n  - DST-PORT," + P(echoV2.port()) + ",uot2\n  - DST-PORT," + P(dnsPort) + ",uot2\n  - DST-PORT," +
                                  P(replayWebPort) + ",cap\n  - MATCH,REJECT\n" +
                                  // UDP port forwards through each version of UDP over the stream.
                                  "tunnels:\n  - udp,127.0.0.1:" + P(fwd1) + ",127.0.0.1:" + P(dnsPort) + ",uot1\n" +
                                  "  - udp,127.0.0.1:" + P(fwd2) + ",127.0.0.1:" + P(dnsPort) + ",uot2\n");
    Link link("t");
    ASSERT_TRUE(link.Start(home.path, mixed));
    ASSERT_TRUE(core_process::PortIs(ssPort, true)) << link.proc.Err();
    EXPECT_EQ(core::testsupport::ShOut("curl -s -m 30 -x socks5h://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" +
                                       P(webPort) + "/big | sha256sum | cut -d' ' -f1"),
              want)
        << link.proc.Err();
    const std::string ping = "datagram through " + method;
    EXPECT_EQ(Socks5UDP(mixed, echo.port(), ping), ping) << link.proc.Err();
    // UDP over the stream, both versions: the server's bridge takes the markers.
    EXPECT_EQ(Socks5UDP(mixed, echoV1.port(), ping + " v1"), ping + " v1") << link.proc.Err();
    EXPECT_EQ(Socks5UDP(mixed, echoV2.port(), ping + " v2"), ping + " v2") << link.proc.Err();
    EXPECT_TRUE(Logged(link, P(echoV1.port()) + " match DstPort(" + P(echoV1.port()) + ") using uot1")) << link.proc.Out();
    // kdig through a UDP port forward to dnsmasq, over each version.
    for (uint16_t fwd : {fwd1, fwd2}) {
      EXPECT_EQ(core::testsupport::ShOut("kdig @127.0.0.1 -p " + P(fwd) + " ss.test A +short +notcp +time=3 +retry=2 2>&1"),
                "10.1.2.3\n")
          << fwd << link.proc.Err();
    }
    // Two destinations in one association over version 2: the echo and dnsmasq.
    {
      core_process::Socks5Association assoc(mixed);
      ASSERT_TRUE(assoc.ok());
      EXPECT_EQ(assoc.Exchange(echoV2.port(), ping + " first", 3, 2000), ping + " first");
      EXPECT_TRUE(AnswersWith(assoc.Exchange(dnsPort, DnsQuery("ss.test"), 3, 2000), std::string("\x0a\x01\x02\x03", 4)));
      EXPECT_EQ(assoc.Exchange(echoV2.port(), ping + " again", 3, 2000), ping + " again");
    }

    // Capture one first flight (curl gives up when the capture answers nothing).
    std::thread curl([&] {
      core::testsupport::ShOut("curl -s -m 2 -x socks5h://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" + P(replayWebPort) +
                               "/small");
    });
    std::string flight;
    pollfd pa{capture, POLLIN, 0};
    if (::poll(&pa, 1, 5000) > 0) {
      int c = ::accept(capture, nullptr, nullptr);
      for (;;) {
        pollfd pc{c, POLLIN, 0};
        if (::poll(&pc, 1, 500) <= 0) break;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        flight.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    }
    curl.join();
    ::close(capture);
    ASSERT_FALSE(flight.empty());
    bool fin = false;
    EXPECT_FALSE(SendRaw(ssPort, flight, &fin).empty()) << "the first use is served";
    // The replay on the wire: tshark on loopback watches the server's port.
    const std::string pcap = (home.path / "replay.pcap").string(), tlog = (home.path / "tshark.log").string();
    std::unique_ptr<core::testsupport::Child> tshark;
    if (std::filesystem::exists("/usr/bin/tshark")) {
      tshark = std::make_unique<core::testsupport::Child>(
          std::vector<std::string>{"tshark", "-n", "-i", "lo", "-f", "tcp port " + P(ssPort), "-w", pcap},
          core::testsupport::ChildOptions{.output = tlog});
      auto started = [&] { return core::testsupport::ShOut("cat " + tlog).find("Capture started") != std::string::npos; };
      EXPECT_TRUE(core::testsupport::WaitUntil(started, std::chrono::seconds(20), std::chrono::milliseconds(20)))
          << core::testsupport::ShOut("cat " + tlog);
    }
    uint16_t from = 0;
    EXPECT_EQ(SendRaw(ssPort, flight, &fin, &from), "") << "the replay is answered";
    EXPECT_TRUE(fin) << "the replay ends with a FIN";
    if (tshark) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tshark->Stop();
      // The server's segments on the replayed connection: "fin,reset,ack" each,
      // with relative sequence numbers. Its FIN acknowledges the whole flight
      // (drained first), and it sends no reset.
      const std::string seen = core::testsupport::ShOut(
          "tshark -n -r " + pcap + " -o tcp.relative_sequence_numbers:TRUE -Y 'tcp.srcport==" + P(ssPort) +
          " && tcp.dstport==" + P(from) +
          "' -T fields -E separator=, -e tcp.flags.fin -e tcp.flags.reset -e tcp.ack 2>/dev/null");
      const std::string lines = "\n" + seen + "\n", drained = ",0," + std::to_string(flight.size() + 1) + "\n";
      EXPECT_TRUE(lines.find("\n1" + drained) != std::string::npos || lines.find("\nTrue" + drained) != std::string::npos)
          << "no FIN after the whole flight: " << seen;
      EXPECT_EQ(seen.find(",1,"), std::string::npos) << "a reset: " << seen;
      EXPECT_EQ(seen.find(",True,"), std::string::npos) << "a reset: " << seen;
    }
    // Only the first reached the tunnel.
    const std::string out = link.proc.Out();
    size_t seen = 0;
    for (size_t at = 0; (at = out.find("127.0.0.1:" + P(replayWebPort) + " match InType", at)) != std::string::npos; at++) seen++;
    EXPECT_EQ(seen, 1u) << out;
    EXPECT_EQ((link.proc.Out() + link.proc.Err()).find(key), std::string::npos);
    EXPECT_EQ(link.Close(), 0);
  }
}

// A DNS query for an A record of name (ID 0x5353, recursion desired).
std::string DnsQuery(const std::string& name) {
  std::string q("\x53\x53\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// The answer to DnsQuery carries the ID and the address.
bool AnswersWith(const std::string& reply, const std::string& ip4) {
  return reply.size() > 12 && reply.compare(0, 2, "\x53\x53") == 0 && reply.find(ip4) != std::string::npos;
}

// A dnsmasq on loopback that answers ss.test with 10.1.2.3 and nothing else.
std::unique_ptr<core::testsupport::Child> Dnsmasq(uint16_t port) {
  auto d = std::make_unique<core::testsupport::Child>(
      std::vector<std::string>{"dnsmasq", "-k", "-C", "/dev/null", "--port=" + P(port), "--listen-address=127.0.0.1",
                               "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/ss.test/10.1.2.3",
                               "--user=" + core::testsupport::ShOut("id -un | tr -d '\\n'"), "--pid-file="},
      core::testsupport::ChildOptions{.quiet = true});
  return d->WaitListening(port) ? std::move(d) : nullptr;
}

// One datagram to 127.0.0.1:port and its answer ("" after three tries of 2 s).
std::string UdpExchange(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = lt::LoopbackAddress(port);
  std::string out;
  for (int attempt = 0; attempt < 3 && out.empty(); attempt++) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 2000) > 0) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// UDP both ways between shadowsocks-libev and the core, to dnsmasq and to a
// socat echo: ss-tunnel -u forwards to each through the core's own server, and
// the core's SOCKS5 UDP associate reaches each through the ss outbound and
// ss-server -u.
TEST(ShadowsocksUDP, SsTunnelAndUdpAssociateToDnsmasqAndSocat) {
  for (const char* bin : {"/usr/bin/ss-tunnel", "/usr/bin/ss-server", "/usr/sbin/dnsmasq", "/usr/bin/socat"}) {
    if (!std::filesystem::exists(bin)) GTEST_SKIP() << bin << " is not installed";
  }
  const uint16_t dnsPort = lt::FreeLoopbackPort(SOCK_DGRAM), echoPort = lt::FreeLoopbackPort(SOCK_DGRAM);
  auto dns = Dnsmasq(dnsPort);
  ASSERT_TRUE(dns);
  core::testsupport::Child echo({"socat", "UDP-RECVFROM:" + P(echoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"},
                                {.quiet = true});
  ASSERT_TRUE(core::testsupport::WaitUntil([&] { return UdpExchange(echoPort, "up?") == "up?"; }));
  const std::string ip = std::string("\x0a\x01\x02\x03", 4);
  ASSERT_TRUE(AnswersWith(UdpExchange(dnsPort, DnsQuery("ss.test")), ip));

  for (const std::string method : {"chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SCOPED_TRACE(method);
    const uint16_t mixed = lt::FreeLoopbackPort(), own = lt::FreeLoopbackPort(), libev = lt::FreeLoopbackPort();
    core::testsupport::Child server({"ss-server", "-s", "127.0.0.1", "-p", P(libev), "-k", "udp pw", "-m", method, "-u"},
                                    {.quiet = true});
    ASSERT_TRUE(server.WaitListening(libev));
    Home home("shadowsocks-udp");
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://" + method + ":udp-pw@127.0.0.1:" + P(own) +
                                  "'\nproxies:\n  - {name: libev, type: ss, server: 127.0.0.1, port: " + P(libev) +
                                  ", cipher: " + method + ", password: 'udp pw', udp: true}\n" +
                                  "rules:\n  - IN-TYPE,SHADOWSOCKS,DIRECT\n  - MATCH,libev\n");
    Link link("u");
    ASSERT_TRUE(link.Start(home.path, mixed));
    ASSERT_TRUE(core_process::PortIs(own, true));

    // ss-tunnel → the core's own server → dnsmasq and the echo.
    for (const uint16_t target : {dnsPort, echoPort}) {
      const uint16_t local = lt::FreeLoopbackPort(SOCK_DGRAM);
      core::testsupport::Child tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", P(own), "-l", P(local), "-b", "127.0.0.1",
                                       "-k", "udp-pw", "-m", method, "-U", "-L", "127.0.0.1:" + P(target)},
                                      {.quiet = true});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a UDP port shows no listener to wait for
      if (target == dnsPort) {
        EXPECT_TRUE(AnswersWith(UdpExchange(local, DnsQuery("ss.test")), ip));
      } else {
        EXPECT_EQ(UdpExchange(local, "echo via ss-tunnel"), "echo via ss-tunnel");
      }
    }
    // The mixed port's UDP associate → the ss outbound → ss-server → dnsmasq and the echo.
    EXPECT_TRUE(AnswersWith(Socks5UDP(mixed, dnsPort, DnsQuery("ss.test")), ip));
    EXPECT_EQ(Socks5UDP(mixed, echoPort, "echo via ss-server"), "echo via ss-server");
    const std::string logs = link.proc.Out();
    EXPECT_NE(logs.find("using libev"), std::string::npos) << logs;
    EXPECT_NE(logs.find("match InType(SHADOWSOCKS) using DIRECT"), std::string::npos) << logs;
    EXPECT_EQ(link.Close(), 0);
  }
}

// The methods no peer speaks, core to core: the outbound of a core to the same
// core's own server (whose streams go DIRECT) carries 10 MiB from nginx intact,
// and a datagram to an echo comes back.
TEST(ShadowsocksOutbound, CoreToCoreInTheMethodsNoPeerHas) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  std::string body(10 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2246822519u) >> 9);
  web.WriteFile("big", body);
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\n"));
  const std::string want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
  core_process::UDPEcho echo;
  for (const std::string method :
       {"aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "xchacha20"}) {
    SCOPED_TRACE(method);
    const uint16_t mixed = lt::FreeLoopbackPort(), ssPort = lt::FreeLoopbackPort();
    Home home("shadowsocks-no-peer");
    home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://" + method + ":own-pw@127.0.0.1:" +
                                  P(ssPort) + "'\nproxies:\n  - {name: self, type: ss, server: 127.0.0.1, port: " +
                                  P(ssPort) + ", cipher: " + method + ", password: own-pw, udp: true}\n" +
                                  "rules:\n  - IN-TYPE,SHADOWSOCKS,DIRECT\n  - MATCH,self\n");
    Link link("n");
    ASSERT_TRUE(link.Start(home.path, mixed));
    ASSERT_TRUE(core_process::PortIs(ssPort, true)) << link.proc.Err();
    EXPECT_EQ(core::testsupport::ShOut("curl -s -m 20 -x socks5h://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" +
                                       P(webPort) + "/big | sha256sum | cut -d' ' -f1"),
              want);
    EXPECT_EQ(Socks5UDP(mixed, echo.port(), "datagram in " + method), "datagram in " + method);
    EXPECT_TRUE(Logged(link, "using self")) << link.proc.Out();
    EXPECT_EQ(link.Close(), 0);
  }
}

// "none" against v2ray 4.34 with method none, both ways: our outbound to
// v2ray's shadowsocks inbound, and v2ray's shadowsocks outbound (behind its
// SOCKS5 inbound) to the core's own server; streams and datagrams pass
// without encryption.
TEST(ShadowsocksOutbound, NoneAgainstV2ray) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  core::testsupport::Nginx web;
  std::string body(10 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 40503u) >> 5);
  web.WriteFile("big", body);
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\n"));
  const std::string want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
  core_process::UDPEcho echo;
  const uint16_t v2Port = lt::FreeLoopbackPort(), v2Socks = lt::FreeLoopbackPort(), mixed = lt::FreeLoopbackPort(),
                 own = lt::FreeLoopbackPort();
  web.WriteFile("v2ray.json", R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"ss","listen":"127.0.0.1","port":)" +
                                  P(v2Port) +
                                  R"(,"protocol":"shadowsocks","settings":{"method":"none","password":"unused",)"
                                  R"("network":"tcp,udp"}},{"tag":"socks","listen":"127.0.0.1","port":)" +
                                  P(v2Socks) + R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],)"
                                  R"("outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"core","protocol":"shadowsocks",)"
                                  R"("settings":{"servers":[{"address":"127.0.0.1","port":)" +
                                  P(own) + R"(,"method":"none","password":"unused"}]}}],)"
                                  R"("routing":{"rules":[{"type":"field","inboundTag":["socks"],"outboundTag":"core"}]}})");
  core::testsupport::Child v2ray({"/usr/bin/v2ray", "-config", web.Path("v2ray.json")}, {.quiet = true});
  ASSERT_TRUE(v2ray.WaitListening(v2Port));
  ASSERT_TRUE(v2ray.WaitListening(v2Socks));
  Home home("shadowsocks-none");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nss-config: 'ss://none:unused@127.0.0.1:" + P(own) +
                                "'\nproxies:\n  - {name: plain, type: ss, server: 127.0.0.1, port: " + P(v2Port) +
                                ", cipher: none, password: unused, udp: true}\nrules:\n  - IN-TYPE,SHADOWSOCKS,DIRECT\n"
                                "  - MATCH,plain\n");
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(own, true)) << link.proc.Err();
  // Our outbound → v2ray's inbound.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 20 -x socks5h://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" + P(webPort) +
                                     "/big | sha256sum | cut -d' ' -f1"),
            want);
  EXPECT_EQ(Socks5UDP(mixed, echo.port(), "plain datagram"), "plain datagram");
  EXPECT_TRUE(Logged(link, "using plain")) << link.proc.Out();
  // v2ray's outbound → the core's own server.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 20 --socks5-hostname 127.0.0.1:" + P(v2Socks) + " http://127.0.0.1:" +
                                     P(webPort) + "/big | sha256sum | cut -d' ' -f1"),
            want);
  EXPECT_TRUE(Logged(link, "127.0.0.1:" + P(webPort) + " match InType(SHADOWSOCKS) using DIRECT")) << link.proc.Out();
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace
