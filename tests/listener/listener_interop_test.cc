// The SOCKS, mixed and port-forward inbounds against real clients: curl over
// SOCKS4, 4a, 5 and 5h (with and without users) to a local HTTP server through
// the real tunnel and DIRECT; a Python SOCKS5 UDP client to a UDP echo and to
// dnsmasq; socat and kdig through port forwards; the LAN lists with curl in a
// network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/authenticator.h"
#include "core/component/ca/catest/catest.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tunnel/tunnel.h"
#include "tests/support/child.h"
#include "tests/tunnel/fixture.h"
#include "tests/support/http_server.h"
#include "tests/listener/listener_testing.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core::listener {
namespace listener_interop {
using network::testing::FreeLoopbackPort;
using network::testing::LoopbackAddress;

using testsupport::Sh;
using testsupport::ShOut;

using testsupport::HttpServer;

// A UDP echo on 127.0.0.1.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) return;
        if (n == 4 && std::string(buf, 4) == "quit") return;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    sockaddr_in a = LoopbackAddress(port_);
    ::sendto(fd_, "quit", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// dnsmasq answering test.lan names from its own table, on 127.0.0.1 (UDP and TCP).
struct Dnsmasq {
  uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
  testsupport::Child child{{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                            "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--user=root",
                            "--address=/test.lan/10.1.2.3", "--log-facility=-"},
                           {.quiet = true}};
  Dnsmasq() {
    ::core::testsupport::WaitUntil([&]() -> bool { return network::testing::CanConnectLoopback(port); },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  }
};

// The real tunnel for streams (DIRECT by default); datagrams are relayed here
// to their destination with one socket each, the reply written back through the
// inbound's datagram, as the tunnel's UDP side will.
class Tunnel final : public constant::InboundHandler {
 public:
  ::core::tunnel::testing::SocksTunnel real;
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr metadata) override {
    co_await real.t->HandleTCPConn(std::move(conn), std::move(metadata));
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    runtime::Spawn(runtime::MakeStrand(), Relay(std::move(packet), std::move(metadata)));
    co_return;
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

 private:
  static network::awaitable<void> Relay(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto u = network::UDPConn::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!u) {
      packet->Drop();
      co_return;
    }
    std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
    packet->Drop();
    co_await (*u)->WriteTo(data, metadata->UDPAddr());
    (*u)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    std::vector<uint8_t> b(65536);
    network::ReadFromResult r = co_await (*u)->ReadFrom(b);
    if (!r.err) co_await packet->WriteBack(std::span<const uint8_t>(b.data(), r.n), r.addr);
    (*u)->Close();
  }
};

using testing::AllowAll;
using testing::Cfg;
using testing::PortOf;

std::string Curl(const std::string& proxyArgs, uint16_t target) {
  return ShOut("curl -sS --max-time 20 " + proxyArgs + " http://localhost:" + std::to_string(target) + "/ 2>&1");
}

// SOCKS and mixed ports: both serve the same SOCKS clients.
TEST(ListenerInteropTest, CurlThroughSocksAndMixedPorts) {
  AllowAll();
  HttpServer http("hello through the port");
  auto t = std::make_shared<Tunnel>();
  auto users = auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}, {"idonly", ""}}));
  std::shared_ptr<socks::Listener> s = *socks::Listener::NewWithConfig(Cfg("127.0.0.1:0"), t);
  std::shared_ptr<socks::Listener> sAuth = *socks::Listener::NewWithConfig(Cfg("127.0.0.1:0", users), t);
  std::shared_ptr<mixed::Listener> m = *mixed::Listener::NewWithConfig(Cfg("127.0.0.1:0"), t);
  std::shared_ptr<mixed::Listener> mAuth = *mixed::Listener::NewWithConfig(Cfg("127.0.0.1:0", users), t);
  struct Port {
    std::string name;
    std::string plain;
    std::string withUsers;
  };
  for (const Port& p : {Port{"socks", s->Address(), sAuth->Address()}, Port{"mixed", m->Address(), mAuth->Address()}}) {
    SCOPED_TRACE(p.name);
    for (const char* scheme : {"socks4", "socks4a", "socks5", "socks5h"}) {
      SCOPED_TRACE(scheme);
      EXPECT_EQ(Curl(std::string("--proxy ") + scheme + "://" + p.plain, http.Port()), "hello through the port");
    }
    // Users: SOCKS5 with user and password, SOCKS4 with a user id alone.
    for (const char* scheme : {"socks5", "socks5h"}) {
      EXPECT_EQ(Curl(std::string("--proxy ") + scheme + "://alice:s3cret@" + p.withUsers, http.Port()),
                "hello through the port");
      EXPECT_NE(Curl(std::string("--proxy ") + scheme + "://alice:wrong@" + p.withUsers, http.Port()),
                "hello through the port");
      EXPECT_NE(Curl(std::string("--proxy ") + scheme + "://" + p.withUsers, http.Port()), "hello through the port");
    }
    for (const char* scheme : {"socks4", "socks4a"}) {
      EXPECT_EQ(Curl(std::string("--proxy ") + scheme + "://idonly@" + p.withUsers, http.Port()),
                "hello through the port");
      EXPECT_NE(Curl(std::string("--proxy ") + scheme + "://nobody@" + p.withUsers, http.Port()),
                "hello through the port");
    }
  }
}

// With a key pair the SOCKS and mixed ports serve inside TLS: socat speaks
// SOCKS5 over it, curl uses the mixed port as an HTTPS proxy.
TEST(ListenerInteropTest, SocksAndMixedPortsServeOverTLS) {
  AllowAll();
  HttpServer http("hello over tls");
  auto t = std::make_shared<Tunnel>();
  auto ca = catest::MakeCA("front CA");
  catest::LeafOptions leaf;
  leaf.dnsNames = {"localhost"};
  auto cert = catest::MakeLeaf(&ca, "localhost", leaf);
  const std::string dir = catest::TempDir("socks-tls");
  catest::WriteFile(dir + "/ca.pem", ca.CertPEM());
  config::AuthServer c = Cfg("127.0.0.1:0");
  c.Certificate = cert.CertPEM();
  c.PrivateKey = cert.KeyPEM();
  auto s = socks::Listener::NewWithConfig(c, t);
  ASSERT_TRUE(s) << s.error().Text();
  auto m = mixed::Listener::NewWithConfig(c, t);
  ASSERT_TRUE(m) << m.error().Text();

  // Greeting, CONNECT to the HTTP server by IPv4 address, then the request.
  const uint16_t hp = http.Port();
  std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  req += static_cast<char>(hp >> 8);
  req += static_cast<char>(hp & 0xff);
  req += "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
  catest::WriteFile(dir + "/req.bin", req);
  for (const std::string& addr : {(*s)->Address(), (*m)->Address()}) {
    SCOPED_TRACE(addr);
    const std::string port = addr.substr(addr.rfind(':') + 1);
    std::string out = ShOut("socat -t 10 - OPENSSL:localhost:" + port + ",cafile=" + dir + "/ca.pem < " + dir +
                            "/req.bin 2>&1");
    EXPECT_NE(out.find("hello over tls"), std::string::npos) << out;
  }
  const std::string mixedPort = (*m)->Address().substr((*m)->Address().rfind(':') + 1);
  EXPECT_EQ(Curl("--proxy-cacert " + dir + "/ca.pem -x https://localhost:" + mixedPort, hp), "hello over tls");
  Sh("rm -rf " + dir);
}

TEST(ListenerInteropTest, Socks5UdpAssociateToEchoAndDnsmasq) {
  AllowAll();
  auto t = std::make_shared<Tunnel>();
  UdpEcho echo;
  Dnsmasq dns;
  std::shared_ptr<mixed::Listener> m;
  std::shared_ptr<socks::UDPListener> u;
  uint16_t port = 0;
  for (int i = 0; i < 20 && !u; ++i) {
    port = FreeLoopbackPort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto tcp = mixed::Listener::NewWithConfig(Cfg(addr), t);
    if (!tcp) continue;
    auto udp = socks::UDPListener::NewUDP(addr, t);
    if (!udp) continue;
    m = *tcp;
    u = *udp;
  }
  ASSERT_TRUE(u);
  std::string py = std::string("python3 ") + UDP_CLIENT_PY + " " + std::to_string(port) + " 127.0.0.1 ";
  EXPECT_EQ(ShOut(py + std::to_string(echo.Port()) + " echo datagram-through-socks 2>&1"),
            "127.0.0.1:" + std::to_string(echo.Port()) + " datagram-through-socks\n");
  EXPECT_EQ(ShOut(py + std::to_string(dns.port) + " dns www.test.lan 2>&1"),
            "127.0.0.1:" + std::to_string(dns.port) + " 10.1.2.3\n");
}

TEST(ListenerInteropTest, PortForwardsWithSocatAndKdig) {
  AllowAll();
  auto t = std::make_shared<Tunnel>();
  HttpServer http("forwarded");
  Dnsmasq dns;
  auto tcp = *tunnel::Listener::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(http.Port()), "", t);
  std::string out = ShOut("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | socat -t 10 - TCP:" + tcp->Address() + " 2>&1");
  EXPECT_NE(out.find("200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("forwarded"), std::string::npos) << out;

  // DNS over TCP through a TCP forward (the real tunnel), and over UDP.
  std::string dnsTarget = "127.0.0.1:" + std::to_string(dns.port);
  auto dnsTcp = *tunnel::Listener::New("127.0.0.1:0", dnsTarget, "", t);
  auto dnsUdp = *tunnel::PacketConn::NewUDP("127.0.0.1:0", dnsTarget, "", t);
  std::string kdig = "kdig +short +time=5 +retry=0 @127.0.0.1 -p ";
  EXPECT_EQ(ShOut(kdig + std::to_string(PortOf(dnsTcp->Address())) + " +tcp a.test.lan A 2>&1"), "10.1.2.3\n");
  EXPECT_EQ(ShOut(kdig + std::to_string(PortOf(dnsUdp->Address())) + " b.test.lan A 2>&1"), "10.1.2.3\n");
}

// Clients in a namespace of their own reach the port over a veth pair; the LAN
// lists admit or refuse them.
TEST(ListenerInteropTest, LanListsWithClientsInANetworkNamespace) {
  if (::geteuid() != 0 || !Sh("ip netns list")) GTEST_SKIP() << "needs root and ip netns";
  std::string ns = "lsn" + std::to_string(::getpid() % 100000);
  std::string host = "vh" + std::to_string(::getpid() % 100000);
  std::string peer = "vp" + std::to_string(::getpid() % 100000);
  struct Cleanup {
    std::string ns, host;
    ~Cleanup() {
      Sh("ip link del " + host);
      Sh("ip netns del " + ns);
    }
  } cleanup{ns, host};
  ASSERT_TRUE(Sh("ip netns add " + ns));
  ASSERT_TRUE(Sh("ip link add " + host + " type veth peer name " + peer + " netns " + ns));
  ASSERT_TRUE(Sh("ip addr add 10.201.7.1/24 dev " + host) && Sh("ip link set " + host + " up"));
  ASSERT_TRUE(Sh("ip netns exec " + ns + " ip addr add 10.201.7.2/24 dev " + peer));
  ASSERT_TRUE(Sh("ip netns exec " + ns + " ip link set " + peer + " up") &&
              Sh("ip netns exec " + ns + " ip link set lo up"));

  HttpServer http("lan ok");
  auto t = std::make_shared<Tunnel>();
  auto s = *socks::Listener::NewWithConfig(Cfg("10.201.7.1:0"), t);
  auto m = *mixed::Listener::NewWithConfig(Cfg("10.201.7.1:0"), t);
  // A named port (with additions) is not screened.
  auto named = *socks::Listener::NewWithConfig(Cfg("10.201.7.1:0"), t, {inbound::WithInName("in-named")});
  auto fromNs = [&](const std::string& addr) {
    return ShOut("ip netns exec " + ns + " curl -sS --max-time 10 --proxy socks5://" + addr +
                 " http://127.0.0.1:" + std::to_string(http.Port()) + "/ 2>/dev/null");
  };
  struct Case {
    std::string name;
    std::vector<std::string> allowed, disallowed;
    bool admitted;
  } cases[] = {
      {"all allowed", {"0.0.0.0/0", "::/0"}, {}, true},
      {"allowed prefix", {"10.201.7.0/24"}, {}, true},
      {"other prefix only", {"192.168.0.0/16"}, {}, false},
      {"disallowed wins", {"0.0.0.0/0"}, {"10.201.7.2/32"}, false},
      {"other disallowed", {"0.0.0.0/0"}, {"10.201.8.0/24"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<netip::Prefix> a, d;
    for (auto& p : c.allowed) a.push_back(*netip::ParsePrefix(p));
    for (auto& p : c.disallowed) d.push_back(*netip::ParsePrefix(p));
    inbound::SetAllowedIPs(a);
    inbound::SetDisAllowedIPs(d);
    EXPECT_EQ(fromNs(s->Address()) == "lan ok", c.admitted);
    EXPECT_EQ(fromNs(m->Address()) == "lan ok", c.admitted);
    EXPECT_EQ(fromNs(named->Address()), "lan ok");
  }
  AllowAll();
}

}  // namespace listener_interop
}  // namespace core::listener
