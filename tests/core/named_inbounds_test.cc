// The "listeners" section and the "tunnels" forwards on the real core, driven over
// its pipe: curl through named socks, http and mixed inbounds (their own users, no
// users, the global ones, a fixed REJECT), a tunnel entry and a forward to loopback
// servers, the redirect and TProxy kinds, and the reconciliation on reload and on
// "updateConfig": an unchanged inbound keeps its sockets and its connections, a
// changed one moves, a removed one closes, and a busy port is retried.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/core/udp_echo.h"
#include "tests/dns/peers.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace named_inbounds_test {

using core_process::Home;
using core_process::Link;
using core_process::PortIs;
using core_process::ReadSome;
using core_process::Socks5Connect;
using core_process::Socks5UDP;
namespace lt = core::network::testing;

std::string P(uint16_t p) { return std::to_string(p); }

// curl with the given proxy arguments: the body, then the status code.
std::string Curl(const std::string& proxyArgs, const std::string& url) {
  return core::testsupport::ShOut("curl -s -m 10 -w ' %{http_code}' " + proxyArgs + " " + url + " 2>/dev/null");
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Two consecutive free loopback ports (TCP and UDP).
uint16_t FreePair() {
  for (int i = 0; i < 200; ++i) {
    const uint16_t p = lt::FreeLoopbackPort();
    if (p < 65535 && lt::ReserveLoopbackPort(static_cast<uint16_t>(p + 1)) &&
        lt::CanBindLoopback(static_cast<uint16_t>(p + 1), SOCK_STREAM) &&
        lt::CanBindLoopback(static_cast<uint16_t>(p + 1), SOCK_DGRAM)) {
      return p;
    }
  }
  return 0;
}

// A listening socket of the test on 127.0.0.1:port, or -1.
int Hold(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = lt::LoopbackAddress(port);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive request on an open connection to nginx; the reply's status line.
std::string Get(int fd, uint16_t web, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + P(web) + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos || out.find("page " + path) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "<closed>";
    out.append(buf, static_cast<size_t>(n));
  }
  return out.substr(0, out.find("\r\n"));
}

// A datagram to 127.0.0.1:port and its answer (empty when none came within 3 s).
std::string UDPExchange(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = lt::LoopbackAddress(port);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd pf{fd, POLLIN, 0};
  std::string out;
  if (::poll(&pf, 1, 3000) > 0) {
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class NamedInbounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    web_ = nginx_.NewPort();
    ASSERT_TRUE(nginx_.Start("server { listen 127.0.0.1:" + P(web_) +
                             "; keepalive_timeout 60s; location / { return 200 \"page $request_uri\\n\"; } }\n"));
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + P(web_) + path; }
  // Writes the configuration and sets it up again.
  void Reload(Home& home, const std::string& config) {
    home.Write("config.yaml", config);
    EXPECT_EQ(link_->Call("setupConfig", R"("{}")"), R"("","code":0})") << link_->proc.Out();
  }

  core::testsupport::Nginx nginx_;
  uint16_t web_ = 0;
  std::unique_ptr<Link> link_;
};

// Each local kind with real clients: two ports of one socks entry, users by entry,
// a fixed REJECT, the inbound's name on its connections, a tunnel entry and a
// "tunnels" forward, redirect and TProxy.
TEST_F(NamedInbounds, LocalKindsCarryRealClients) {
  const uint16_t mixedPort = lt::FreeLoopbackPort(), socks = FreePair(), http = lt::FreeLoopbackPort(),
                 own = lt::FreeLoopbackPort(), reject = lt::FreeLoopbackPort(), tunnel = lt::FreeLoopbackPort(),
                 forward = lt::FreeLoopbackPort(), redir = lt::FreeLoopbackPort(), tproxy = lt::FreeLoopbackPort(),
                 global = lt::FreeLoopbackPort();
  ASSERT_NE(socks, 0);
  core_process::UDPEcho echo;
  Home home("named-inbounds-kinds");
  auto config = [&](const std::string& globalUser) {
    return "mixed-port: " + P(mixedPort) + "\nauthentication: [\"" + globalUser + "\"]\nrules: ['MATCH,DIRECT']\n"
           "listeners:\n"
           "  - {name: global-http, type: http, listen: 127.0.0.1, port: " + P(global) + "}\n"
           "  - {name: socks-in, type: socks, listen: 127.0.0.1, port: '" + P(socks) + "-" + P(socks + 1) +
           "', users: []}\n"
           "  - {name: open-http, type: http, listen: 127.0.0.1, port: " + P(http) + ", users: []}\n"
           "  - {name: own-mixed, type: mixed, listen: 127.0.0.1, port: " + P(own) +
           ", users: [{username: own, password: opass}]}\n"
           "  - {name: rejecting, type: socks, listen: 127.0.0.1, port: " + P(reject) + ", users: [], proxy: REJECT}\n"
           "  - {name: fwd, type: tunnel, listen: 127.0.0.1, port: " + P(tunnel) +
           ", network: [tcp, udp], target: '127.0.0.1:" + P(echo.port()) + "'}\n"
           "  - {name: rd, type: redir, listen: 127.0.0.1, port: " + P(redir) + "}\n"
           "  - {name: tp, type: tproxy, listen: 127.0.0.1, port: " + P(tproxy) + "}\n"
           "tunnels:\n  - tcp,127.0.0.1:" + P(forward) + ",127.0.0.1:" + P(web_) + "\n";
  };
  home.Write("config.yaml", config("glob:gpass"));
  link_ = std::make_unique<Link>("n");
  ASSERT_TRUE(link_->Start(home.path, mixedPort));
  ASSERT_TRUE(PortIs(socks, true));
  // Both ports of the socks entry, each with its UDP half.
  for (uint16_t p : {socks, static_cast<uint16_t>(socks + 1)}) {
    EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + P(p), Url("/s" + P(p))), "page /s" + P(p) + "\n 200");
    EXPECT_FALSE(lt::CanBindLoopback(p, SOCK_DGRAM)) << p;
  }
  // An empty users list needs no credentials while the global users are set; the
  // global users still guard the classic port.
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(http), Url("/open")), "page /open\n 200");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(mixedPort), Url("/classic")), " 407");
  // Own users: none, the global user, its own user.
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(own), Url("/own")), " 407");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(own) + " -U glob:gpass", Url("/own")), " 403");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(own) + " -U own:opass", Url("/own")), "page /own\n 200");
  // A fixed REJECT refuses whatever the rules say.
  EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + P(reject), Url("/rejected")), " 000");
  // The inbound's name on its connections.
  const int held = Socks5Connect(socks, web_);
  ASSERT_GE(held, 0);
  EXPECT_EQ(Get(held, web_, "/held"), "HTTP/1.1 200 OK");
  const std::string conns = link_->Call("getConnections", "null");
  EXPECT_NE(conns.find(R"(\"inboundName\":\"socks-in\")"), std::string::npos) << conns;
  ::close(held);
  // The tunnel entry carries datagrams to the echo server; the forward carries curl.
  EXPECT_EQ(UDPExchange(tunnel, "ping through fwd"), "ping through fwd");
  EXPECT_TRUE(lt::CanConnectLoopback(tunnel));
  EXPECT_EQ(Curl("", "http://127.0.0.1:" + P(forward) + "/forwarded"), "page /forwarded\n 200");
  // Redirect accepts and closes; TProxy cannot start here and leaves the port free.
  const int r = lt::ConnectLoopback(redir, 5);
  ASSERT_GE(r, 0);
  EXPECT_EQ(ReadSome(r, 1), "");
  ::close(r);
  EXPECT_TRUE(Logged(*link_, "Listener tp listen err: not supported on current platform")) << link_->proc.Out();
  EXPECT_TRUE(lt::CanBindLoopback(tproxy, SOCK_STREAM));
  EXPECT_TRUE(Logged(*link_, "Tunnel[fwd](127.0.0.1:" + P(echo.port()) + ")proxy listening at: tcp://127.0.0.1:" +
                                 P(tunnel) + ",udp://127.0.0.1:" + P(tunnel)));
  // Without a users list, the global users apply, and they follow a later change of
  // "authentication" while the unchanged inbound keeps running.
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(global), Url("/g")), " 407");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(global) + " -U glob:gpass", Url("/g")), "page /g\n 200");
  ASSERT_TRUE(Logged(*link_, "HTTP[global-http] proxy listening at")) << link_->proc.Out();
  const size_t started = Count(link_->proc.Out(), "HTTP[global-http] proxy listening at");
  Reload(home, config("glob:newpass"));
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(global) + " -U glob:gpass", Url("/g")), " 403");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(global) + " -U glob:newpass", Url("/g")), "page /g\n 200");
  EXPECT_EQ(Count(link_->proc.Out(), "HTTP[global-http] proxy listening at"), started);
  // "stopListener" leaves named inbounds and forwards open.
  EXPECT_EQ(link_->Call("stopListener", "null"), R"(true,"code":0})");
  EXPECT_TRUE(PortIs(mixedPort, false));
  EXPECT_TRUE(lt::CanConnectLoopback(socks));
  EXPECT_TRUE(lt::CanConnectLoopback(forward));
  EXPECT_EQ(link_->Close(), 0);
}

// Reloads: the same file changes nothing (no line, same sockets, open connections go
// on); a changed entry moves, a removed one closes, a changed kind restarts; the
// forwards follow "tunnels"; "updateConfig" keeps everything; a busy port is retried.
TEST_F(NamedInbounds, ReloadKeepsTheUnchangedAndMovesTheRest) {
  const uint16_t mixedPort = lt::FreeLoopbackPort(), keep = lt::FreeLoopbackPort(), moved = lt::FreeLoopbackPort(),
                 movedTo = lt::FreeLoopbackPort(), gone = lt::FreeLoopbackPort(), kind = lt::FreeLoopbackPort(),
                 forward = lt::FreeLoopbackPort(), busy = FreePair();
  ASSERT_NE(busy, 0);
  auto config = [&](uint16_t httpPort, bool withGone, const std::string& kindType, bool withForward,
                    bool withBusy) {
    std::string c = "mixed-port: " + P(mixedPort) + "\nrules: ['MATCH,DIRECT']\nlisteners:\n"
                    "  - {name: keep, type: socks, listen: 127.0.0.1, port: " + P(keep) + "}\n"
                    "  - {name: moved, type: http, listen: 127.0.0.1, port: " + P(httpPort) + "}\n"
                    "  - {name: kind, type: " + kindType + ", listen: 127.0.0.1, port: " + P(kind) + "}\n";
    if (withGone) c += "  - {name: gone, type: mixed, listen: 127.0.0.1, port: " + P(gone) + "}\n";
    if (withBusy) {
      c += "  - {name: busy, type: mixed, listen: 127.0.0.1, port: '" + P(busy) + "," + P(busy + 1) + "'}\n";
    }
    if (withForward) c += "tunnels:\n  - tcp,127.0.0.1:" + P(forward) + ",127.0.0.1:" + P(web_) + "\n";
    return c;
  };
  Home home("named-inbounds-reload");
  home.Write("config.yaml", config(moved, true, "socks", true, false));
  link_ = std::make_unique<Link>("r");
  ASSERT_TRUE(link_->Start(home.path, mixedPort));
  ASSERT_TRUE(PortIs(keep, true) && PortIs(moved, true) && PortIs(gone, true) && PortIs(forward, true));
  const int held = Socks5Connect(keep, web_);
  ASSERT_GE(held, 0);
  EXPECT_EQ(Get(held, web_, "/one"), "HTTP/1.1 200 OK");
  const int heldForward = lt::ConnectLoopback(forward, 5);
  ASSERT_GE(heldForward, 0);
  EXPECT_EQ(Get(heldForward, web_, "/f1"), "HTTP/1.1 200 OK");

  // The same file again: no listening or error line, the connections go on. The log's
  // own thread writes the lines some time after the ports open: first all six (the
  // mixed port, keep, moved, kind, gone and the forward) are awaited.
  ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Count(link_->proc.Out(), "listening at") >= 6; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(20)))
      << link_->proc.Out();
  const size_t lines = Count(link_->proc.Out(), "listening at");
  Reload(home, config(moved, true, "socks", true, false));
  EXPECT_EQ(link_->Call("updateConfig", R"("{\"mode\":\"rule\"}")"), R"("","code":0})");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Count(link_->proc.Out(), "listening at"), lines) << link_->proc.Out();
  EXPECT_EQ(Count(link_->proc.Out(), "listen err"), 0u);
  EXPECT_EQ(Get(held, web_, "/two"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Get(heldForward, web_, "/f2"), "HTTP/1.1 200 OK");

  // Changed: "moved" goes to another port, "gone" is removed, "kind" turns mixed, the
  // forward is dropped, and a busy second port keeps "busy" out entirely.
  const int holder = Hold(static_cast<uint16_t>(busy + 1));
  ASSERT_GE(holder, 0);
  Reload(home, config(movedTo, false, "mixed", false, true));
  EXPECT_TRUE(PortIs(moved, false));
  EXPECT_TRUE(PortIs(movedTo, true));
  EXPECT_TRUE(PortIs(gone, false));
  EXPECT_TRUE(PortIs(forward, false));
  EXPECT_TRUE(Logged(*link_, "Mixed(http+socks)[kind] proxy listening at: 127.0.0.1:" + P(kind)));
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + P(kind), Url("/kind")), "page /kind\n 200");
  EXPECT_TRUE(Logged(*link_, "Listener busy listen err: "));
  EXPECT_TRUE(lt::CanBindLoopback(busy, SOCK_STREAM));
  EXPECT_TRUE(lt::CanBindLoopback(busy, SOCK_DGRAM));
  // The unchanged inbound still serves the connection it had.
  EXPECT_EQ(Get(held, web_, "/three"), "HTTP/1.1 200 OK");
  EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + P(keep), Url("/kept")), "page /kept\n 200");

  // The port is free again: the next reload of the same file starts "busy" on both.
  ::close(holder);
  Reload(home, config(movedTo, false, "mixed", false, true));
  EXPECT_TRUE(PortIs(busy, true));
  EXPECT_TRUE(PortIs(static_cast<uint16_t>(busy + 1), true));
  EXPECT_EQ(Get(held, web_, "/four"), "HTTP/1.1 200 OK");
  ::close(held);
  ::close(heldForward);
  EXPECT_EQ(link_->Close(), 0);
}

// A query for a.test A.
const std::string kQuery("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x04test\x00\x00\x01\x00\x01", 24);

// Datagrams and DNS over TCP through named inbounds, with dnsmasq as the server:
// a SOCKS5 UDP exchange on each port of a socks entry, kdig over UDP and TCP through
// a tunnel entry and through a "tunnels" forward.
TEST_F(NamedInbounds, DatagramsAndDNSReachDnsmasq) {
  dnstest::Server dns(dnstest::Server::Kind::kDnsmasq);
  if (!dns.Ok() || !dnstest::Have("kdig")) GTEST_SKIP() << "dnsmasq or kdig is missing";
  const uint16_t mixedPort = lt::FreeLoopbackPort(), socks = FreePair(), tunnel = dnstest::FreePort(),
                 forward = dnstest::FreePort();
  ASSERT_NE(socks, 0);
  Home home("named-inbounds-dns");
  home.Write("config.yaml",
             "mixed-port: " + P(mixedPort) + "\nrules: ['MATCH,DIRECT']\nlisteners:\n"
             "  - {name: socks-in, type: socks, listen: 127.0.0.1, port: '" + P(socks) + "-" + P(socks + 1) + "'}\n"
             "  - {name: dns-fwd, type: tunnel, listen: 127.0.0.1, port: " + P(tunnel) +
             ", network: [tcp, udp], target: '127.0.0.1:" + P(dns.Port()) + "'}\n"
             "tunnels:\n  - tcp/udp,127.0.0.1:" + P(forward) + ",127.0.0.1:" + P(dns.Port()) + "\n");
  link_ = std::make_unique<Link>("d");
  ASSERT_TRUE(link_->Start(home.path, mixedPort));
  for (uint16_t p : {socks, static_cast<uint16_t>(socks + 1)}) {
    const std::string answer = Socks5UDP(p, dns.Port(), kQuery);
    EXPECT_NE(answer.find(std::string("\xc0\x00\x02\x01", 4)), std::string::npos) << p << ": " << answer.size();
  }
  for (uint16_t p : {tunnel, forward}) {
    for (const char* transport : {"+notcp", "+tcp"}) {
      EXPECT_EQ(core::testsupport::ShOut("kdig @127.0.0.1 -p " + P(p) + " a.test A +short +time=3 +retry=0 " +
                                         transport + " 2>&1"),
                "192.0.2.1\n")
          << p << " " << transport;
    }
  }
  EXPECT_EQ(link_->Close(), 0);
}

namespace {

// Three consecutive ports free for TCP and UDP, or 0.
uint16_t FreeTriple() {
  for (int i = 0; i < 200; ++i) {
    const uint16_t p = lt::FreeLoopbackPort();
    bool ok = p < 65534;
    for (uint16_t k = 1; ok && k <= 2; k++) {
      const auto q = static_cast<uint16_t>(p + k);
      ok = lt::ReserveLoopbackPort(q) && lt::CanBindLoopback(q, SOCK_STREAM) && lt::CanBindLoopback(q, SOCK_DGRAM);
    }
    if (ok) return p;
  }
  return 0;
}

}  // namespace

// The named "shadowsocks" kind: a range of three ports with "udp" left out
// listens on six sockets (three streams, then three datagram sockets), says so
// in its info line, carries shadowsocks-libev's ss-local under its own name
// (the inbound's rule sees it), and an unchanged reload keeps its sockets and
// the connection held through it.
TEST_F(NamedInbounds, ShadowsocksKindServesSsLocal) {
  if (!std::filesystem::exists("/usr/bin/ss-local")) GTEST_SKIP() << "ss-local is not installed";
  const uint16_t mixedPort = lt::FreeLoopbackPort(), first = FreeTriple();
  ASSERT_NE(first, 0);
  std::string addrs;
  for (int k = 0; k < 2; k++) {
    for (uint16_t p = first; p < first + 3; p++) addrs += (addrs.empty() ? "" : ",") + std::string("127.0.0.1:") + P(p);
  }
  const std::string config = "mixed-port: " + P(mixedPort) +
                             "\nrules: ['IN-NAME,ss-in,DIRECT', 'MATCH,REJECT']\nlisteners:\n"
                             "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: '" + P(first) + "-" +
                             P(first + 2) + "', cipher: aes-256-gcm, password: 'kind pw'}\n";
  Home home("named-inbounds-ss");
  home.Write("config.yaml", config);
  link_ = std::make_unique<Link>("s");
  ASSERT_TRUE(link_->Start(home.path, mixedPort));
  EXPECT_TRUE(Logged(*link_, "ShadowSocks[ss-in] proxy listening at: " + addrs)) << link_->proc.Out();

  const uint16_t localPort = lt::FreeLoopbackPort();
  core::testsupport::Child local({"ss-local", "-s", "127.0.0.1", "-p", P(first + 2), "-l", P(localPort), "-b", "127.0.0.1",
                                  "-k", "kind pw", "-m", "aes-256-gcm", "-u"},
                                 {.quiet = true});
  ASSERT_TRUE(local.WaitListening(localPort));
  const int held = Socks5Connect(localPort, web_);
  ASSERT_GE(held, 0);
  EXPECT_EQ(Get(held, web_, "/one"), "HTTP/1.1 200 OK");
  EXPECT_TRUE(Logged(*link_, "match InName(ss-in) using DIRECT")) << link_->proc.Out();

  // Both lines (the mixed port's and ss-in's) are out before they are counted.
  ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Count(link_->proc.Out(), "listening at") >= 2; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(20)))
      << link_->proc.Out();
  const size_t lines = Count(link_->proc.Out(), "listening at");
  Reload(home, config);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Count(link_->proc.Out(), "listening at"), lines) << link_->proc.Out();
  EXPECT_EQ(Get(held, web_, "/two"), "HTTP/1.1 200 OK");
  ::close(held);
  EXPECT_EQ((link_->proc.Out() + link_->proc.Err()).find("kind pw"), std::string::npos);
  EXPECT_EQ(link_->Close(), 0);
}

}  // namespace named_inbounds_test
