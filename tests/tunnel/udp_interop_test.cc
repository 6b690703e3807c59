// Real peers on loopback for UDP through the tunnel: a small UDP inbound hands
// datagrams to the tunnel, which routes them to DIRECT (real sockets) and on
// to dnsmasq (queried by kdig) or a socat echo.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/adapter/outbound/builtin.h"
#include "core/common/clock/clock.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/tunnel/tunnel.h"
#include "tests/dns/peers.h"
#include "tests/support/child.h"
#include "tests/tunnel/fixture.h"
#include "tests/tunnel/udp_fixture.h"
#include "tests/support/wait.h"

namespace core {
namespace udp_interop {

using tunnel::testing::AsProxy;
using tunnel::testing::UDPFixture;

// The tunnel with the built-in outbounds and a registry of its own.
struct UDPTunnel {
  std::shared_ptr<tunnel::Tunnel> t = std::make_shared<tunnel::Tunnel>();
  statistic::Manager& manager = tunnel::testing::KeptManager();
  UDPTunnel() {
    t->SetManager(&manager);
    tunnel::ProxyMap proxies;
    for (constant::ProxyAdapterPtr a :
         std::vector<constant::ProxyAdapterPtr>{outbound::NewDirect(), outbound::NewReject()}) {
      proxies[a->Name()] = std::make_shared<AsProxy>(a);
    }
    runtime::RunSync(t->UpdateProxies(proxies, {}));
    t->OnRunning();
  }
  // Ends every flow (closing a tracker ends its reply loop) and waits for them to leave.
  ~UDPTunnel() {
    manager.Range([](const statistic::TrackerPtr& tr) {
      tr->Close();
      return true;
    });
    ::core::testsupport::WaitUntil([&]() -> bool { return manager.Count() == 0; },
                                   std::chrono::milliseconds(10000), std::chrono::milliseconds(5));
  }
  bool WaitCount(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (manager.Count() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// 198.18.0.53 is a mapped address of dns.test, whose static entry is 127.0.0.1.
class DnsFront final : public tunnel::ResolverFront {
 public:
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    if (ip.String() == "198.18.0.53") return "dns.test";
    return std::nullopt;
  }
  bool IsFakeIP(const netip::Addr&) const override { return false; }
  std::optional<tunnel::HostValue> LookupHosts(const std::string& host) const override {
    if (host != "dns.test") return std::nullopt;
    tunnel::HostValue v;
    v.IPs = {*netip::ParseAddr("127.0.0.1")};
    return v;
  }
  network::awaitable<Result<netip::Addr>> ResolveIP(Context, std::string) override {
    co_return resolver::ErrIPNotFound;
  }
};

struct FrontGuard {
  explicit FrontGuard(tunnel::ResolverFrontPtr f) { tunnel::SetResolverFront(std::move(f)); }
  ~FrontGuard() { tunnel::SetResolverFront(nullptr); }
};

// A UDP port nobody uses now.
uint16_t FreeUdpPort() { return network::testing::FreeLoopbackPort(SOCK_DGRAM); }

// Whether some socket is bound to the UDP port on 127.0.0.1 (from /proc/net/udp).
bool UdpBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// kdig asks dnsmasq through the tunnel: the answer arrives, and the tunnel
// gives the reply the source the client addressed (the mapped address), not
// the real server's. Then the idle flow ends after 60 s of the process clock.
TEST(UDPInterop, KdigThroughTheTunnelToDnsmasq) {
  if (!dnstest::Have("kdig") || !dnstest::Have("dnsmasq")) GTEST_SKIP() << "kdig or dnsmasq missing";
  dnstest::Server dns(dnstest::Server::Kind::kDnsmasq);
  ASSERT_TRUE(dns.Ok());
  FrontGuard front(std::make_shared<DnsFront>());
  UDPTunnel w;
  UDPFixture fx(w.t, netip::AddrPort(*netip::ParseAddr("198.18.0.53"), dns.Port()));
  std::string port = std::to_string(fx.Port());

  std::string out = dnstest::Capture("kdig @127.0.0.1 -p " + port + " a.test A +notcp +retry=0 +timeout=5 2>&1");
  EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
  EXPECT_EQ(fx.ReplySources(), std::set<std::string>{"198.18.0.53:" + std::to_string(dns.Port())});
  out = dnstest::Capture("kdig @127.0.0.1 -p " + port + " t.test TXT +notcp +retry=0 +timeout=5 2>&1");
  EXPECT_NE(out.find("hello world"), std::string::npos) << out;
  // kdig binds a new port each run: two flows.
  EXPECT_TRUE(w.WaitCount(2));
}

TEST(UDPInterop, IdleFlowOfARealSocketEndsOnTheProcessClock) {
  if (!dnstest::Have("kdig") || !dnstest::Have("dnsmasq")) GTEST_SKIP() << "kdig or dnsmasq missing";
  dnstest::Server dns(dnstest::Server::Kind::kDnsmasq);
  ASSERT_TRUE(dns.Ok());
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  UDPTunnel w;
  UDPFixture fx(w.t, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), dns.Port()));
  size_t before = fake.PendingTimers();
  std::string out = dnstest::Capture("kdig @127.0.0.1 -p " + std::to_string(fx.Port()) +
                                     " a.test A +notcp +retry=0 +timeout=5 2>&1");
  EXPECT_NE(out.find("192.0.2.1"), std::string::npos) << out;
  ASSERT_TRUE(w.WaitCount(1));
  ASSERT_TRUE(fake.WaitForTimers(before + 1));  // the reply loop waits with its read deadline
  fake.Advance(std::chrono::seconds(59));
  EXPECT_EQ(w.manager.Count(), 1u);
  fake.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(w.WaitCount(0));
}

std::string Numbered(int i) {
  char head[16];
  std::snprintf(head, sizeof head, "seq %05d ", i);
  return head + std::string(100, '.');
}

// 10 000 numbered datagrams through one flow to socat's echo come back in order.
TEST(UDPInterop, SocatEchoKeepsTheOrderOfAFlow) {
  const size_t kSize = Numbered(0).size();
  if (!dnstest::Have("socat")) GTEST_SKIP() << "socat missing";
  uint16_t echoPort = FreeUdpPort();
  // PIPE is a byte stream: a block size of one datagram keeps socat from
  // joining datagrams that wait in it.
  testsupport::Child socat({"socat", "-b", std::to_string(kSize), "UDP4-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1", "PIPE"},
                           {.quiet = true});
  const bool up = ::core::testsupport::WaitUntil([&] { return UdpBound(echoPort); }, std::chrono::milliseconds(2000),
                                                 std::chrono::milliseconds(10));
  ASSERT_TRUE(up);
  UDPTunnel w;
  UDPFixture fx(w.t, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), echoPort));

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = network::testing::LoopbackAddress(fx.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  constexpr int kTotal = 10000;
  constexpr int kWindow = 32;
  int sent = 0;
  int got = 0;
  bool inOrder = true;
  char buf[2048];
  while (got < kTotal) {
    while (sent < kTotal && sent - got < kWindow) {
      std::string d = Numbered(sent);
      ASSERT_EQ(::send(fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
      ++sent;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // lost: the count below fails
    std::string r(buf, static_cast<size_t>(n));
    if (r != Numbered(got)) inOrder = false;
    ++got;
  }
  ::close(fd);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(fx.ReplySources(), std::set<std::string>{"127.0.0.1:" + std::to_string(echoPort)});
  EXPECT_TRUE(w.WaitCount(1));  // one flow
}

// ngtcp2's client sends its Initials through the inbound: the flow is named by
// the ClientHello's server name, and every datagram still reaches the server side.
TEST(UDPInterop, Ngtcp2ClientIsSniffedAndForwarded) {
  if (!dnstest::Have("gtlsclient")) GTEST_SKIP() << "ngtcp2-client missing";
  int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = network::testing::LoopbackAddress(0);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t sinkPort = ntohs(a.sin_port);

  sniffer::Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[sniffer::QUIC] = sniffer::SnifferConfig{false, sniffer::Ports{utils::Range<uint16_t>::New(sinkPort, sinkPort)}};
  UDPTunnel w;
  runtime::RunSync(w.t->UpdateSniffer(sniffer::NewDispatcher(c).first));
  UDPFixture fx(w.t, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), sinkPort));

  uint64_t got = 0;
  auto drain = [&](int ms) {
    pollfd p{sink, POLLIN, 0};
    char buf[65536];
    while (::poll(&p, 1, ms) > 0) {
      if (::recv(sink, buf, sizeof buf, 0) > 0) ++got;
    }
  };
  {
    // "localhost" is a name, so the client sends it as the server name.
    testsupport::Child client({"gtlsclient", "-q", "--timeout=2s", "localhost", std::to_string(fx.Port())},
                              {.quiet = true});
    for (int i = 0; i < 100 && got < 2; ++i) drain(100);
  }
  // Everything the inbound took in reaches the sink, in the end.
  for (int i = 0; i < 50 && got < fx.Received(); ++i) drain(100);
  EXPECT_GE(got, 2u);
  EXPECT_EQ(got, fx.Received());
  std::vector<std::string> hosts;
  w.manager.Range([&](const statistic::TrackerPtr& tr) {
    hosts.push_back(tr->Info()->Metadata->SniffHost);
    return true;
  });
  EXPECT_EQ(hosts, std::vector<std::string>{"localhost"});
  ::close(sink);
}

}  // namespace udp_interop
}  // namespace core
