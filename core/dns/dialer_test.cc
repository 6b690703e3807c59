// The DNS dialer's path choice: direct, out of an interface, through an outbound,
// through the rules; with fakes for the outbound and the tunnel.
#include "core/dns/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/constant/testing.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;

// The outbound "fake-out": refuses every dial, without UDP until a test says so.
std::shared_ptr<constant::testing::FakeProxy> FakeOut() {
  // The last argument turns UDP off. Both errors are set, so a test can tell from the text whether
  // a dial or a listen was tried.
  auto p = std::make_shared<constant::testing::FakeProxy>("fake-out", constant::AdapterType{0}, false);
  p->dialErr = Error::New("fake dial refused");
  p->listenErr = Error::New("fake listen refused");
  return p;
}

// A route with one outbound. It keeps the metadata the rules were asked about, counts logged
// failures, and returns connections untracked, so that a test sees only what the dialer did.
class FakeTunnel final : public DNSDialerRoute {
 public:
  std::shared_ptr<constant::testing::FakeProxy> proxy = FakeOut();
  constant::MetadataPtr ruled;
  int errors = 0;
  constant::ProxyAdapterPtr FindProxy(const std::string& name) override {
    return name == "fake-out" ? proxy : nullptr;
  }
  rt::awaitable<Result<std::pair<constant::ProxyAdapterPtr, constant::RulePtr>>> ResolveMetadata(
      constant::MetadataPtr m) override {
    // Keeps the shared object, not a copy, so changes the dialer makes after the rule walk would
    // show here too.
    ruled = m;
    co_return std::pair<constant::ProxyAdapterPtr, constant::RulePtr>{proxy, nullptr};
  }
  void LogMetadata(const constant::Metadata&, const constant::RulePtr&, const constant::Connection&) override {}
  void LogMetadataErr(const constant::Metadata&, const constant::RulePtr&, const constant::ProxyAdapter&,
                      const Error&) override {
    ++errors;
  }
  network::ConnPtr TrackTCP(constant::ConnPtr c, constant::MetadataPtr, constant::RulePtr) override { return c; }
  constant::PacketConnPtr TrackUDP(constant::PacketConnPtr c, constant::MetadataPtr, constant::RulePtr) override {
    return c;
  }
};

// Resolves every name to one address.
class OneAddress final : public resolver::Resolver {
 public:
  // Does nothing, as there is no cache; only the address look-ups matter to these tests.
  void ClearCache() override {}
  rt::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg m) override { co_return m; }
  bool Invalid() const override { return true; }
  rt::awaitable<Result<resolver::AddrList>> LookupIP(Context, std::string) override { co_return List(); }
  rt::awaitable<Result<resolver::AddrList>> LookupIPv4(Context, std::string) override { co_return List(); }
  // No IPv6 address, so a look-up of either family can end only at 127.0.0.1.
  rt::awaitable<Result<resolver::AddrList>> LookupIPv6(Context, std::string) override { co_return resolver::AddrList{}; }
  void ResetConnection() override {}
  rt::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return std::vector<uint8_t>{}; }

 private:
  static resolver::AddrList List() { return {*netip::ParseAddr("127.0.0.1")}; }
};

// A UDP socket on 127.0.0.1 that echoes one datagram.
struct Echo {
  uint16_t port = 0;
  // port must be declared before fd: members are initialised in that order, and BindLoopback
  // writes the chosen port. The other way round, port would be set back to 0.
  int fd = network::testing::BindLoopback(SOCK_DGRAM, &port);
  Echo() {
    // Limits the wait for a datagram to 5 s, so a lost one fails the test instead of blocking the
    // echoing thread, and the join on it, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Echo() { ::close(fd); }
  void EchoOne() {
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Nothing is sent back after a timeout or an error, when n is -1 and from was not filled in.
    if (n > 0) ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
};

// Installs a new FakeTunnel for each test and takes it away again, because the route is global and
// would otherwise reach into the next test.
class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDNSDialerRoute(tunnel_); }
  void TearDown() override { SetDNSDialerRoute(nullptr); }
  // Runs the dial to its end on the calling thread. d is used by reference, which is fine because
  // it outlives the call.
  Result<network::ConnPtr> Dial(DNSDialer& d, std::string net, std::string addr) {
    return rt::RunSync(d.DialContext(Background(), net, addr));
  }
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
};

// The outbound is handed over directly, so no name is looked up in the tunnel, and the literal
// address means the null resolver is never needed.
TEST_F(DNSDialerTest, UdpThroughAnOutboundWithoutUdpFailsAtOnce) {
  DNSDialer d(nullptr, tunnel_->proxy, "");
  auto c = Dial(d, "udp", "192.0.2.53:53");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "proxy adapter [fake-out] UDP is not supported");
  EXPECT_EQ(tunnel_->proxy->Seen(), nullptr);  // the outbound was never asked
  // With UDP allowed the same dial gets as far as the outbound's listen, which refuses with its
  // own text.
  tunnel_->proxy->SetUDP(true);
  auto listened = Dial(d, "udp", "192.0.2.53:53");
  EXPECT_EQ(listened.error().Text(), "fake listen refused");
  ASSERT_NE(tunnel_->proxy->Seen(), nullptr);
  EXPECT_EQ(tunnel_->proxy->Seen()->NetWork, constant::UDP);
  // One and not two: the refusal for missing UDP returns before anything is logged, while the
  // failed listen is reported to the route.
  EXPECT_EQ(tunnel_->errors, 1);
}

// Here the outbound is found by name through the route, which is also what sets SpecialProxy.
TEST_F(DNSDialerTest, NamedOutboundGetsInnerMetadataAndLogsItsFailure) {
  DNSDialer d(std::make_shared<OneAddress>(), nullptr, "fake-out");
  auto c = Dial(d, "tcp", "dns.example:853");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "fake dial refused");
  ASSERT_NE(tunnel_->proxy->Seen(), nullptr);
  EXPECT_EQ(tunnel_->proxy->Seen()->Type, constant::INNER);
  EXPECT_EQ(tunnel_->proxy->Seen()->SpecialProxy, "fake-out");
  // A TCP dial through an ordinary outbound leaves the name unresolved, although a resolver is at
  // hand.
  EXPECT_EQ(tunnel_->proxy->Seen()->Host, "dns.example");
  EXPECT_EQ(tunnel_->errors, 1);
  // An outbound that wants addresses gets the resolved one and no host.
  tunnel_->proxy->l3 = true;
  ASSERT_FALSE(Dial(d, "tcp", "dns.example:853").ok());
  EXPECT_TRUE(tunnel_->proxy->Seen()->Host.empty());
  EXPECT_EQ(tunnel_->proxy->Seen()->DstIP, *netip::ParseAddr("127.0.0.1"));
}

// The dial itself fails, as the fake outbound refuses it. What counts is the metadata the route
// was given before that: name, address and port together.
TEST_F(DNSDialerTest, RulesSeeHostAndResolvedAddress) {
  DNSDialer d(std::make_shared<OneAddress>(), nullptr, "RULES");
  ASSERT_FALSE(Dial(d, "tcp", "dns.example:53").ok());
  ASSERT_NE(tunnel_->ruled, nullptr);
  EXPECT_EQ(tunnel_->ruled->Host, "dns.example");
  EXPECT_EQ(tunnel_->ruled->DstIP, *netip::ParseAddr("127.0.0.1"));
  // The port is taken from the "host:port" text, here "dns.example:53".
  EXPECT_EQ(tunnel_->ruled->DstPort, 53);
}

// The tunnel knows only "fake-out", so both names here fall through to the last case of Choose and
// are used as interfaces.
TEST_F(DNSDialerTest, OtherNameIsAnInterfaceForADirectDial) {
  Echo echo;
  // The server is there and listening, so the failure comes from the interface name and not from
  // the address.
  DNSDialer bad(nullptr, nullptr, "nosuchif0");
  EXPECT_FALSE(Dial(bad, "udp", "127.0.0.1:" + std::to_string(echo.port)).ok());
  if (::geteuid() != 0) GTEST_SKIP() << "binding to an interface needs root";
  DNSDialer lo(nullptr, nullptr, "lo");
  auto c = Dial(lo, "udp", "127.0.0.1:" + std::to_string(echo.port));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The echo needs its own thread, because RunSync blocks this one until the reply has been read.
  std::thread t([&] { echo.EchoOne(); });
  // The connection is a parameter and not a capture, so the coroutine holds its own reference to
  // it for as long as it runs.
  auto got = rt::RunSync([](network::ConnPtr c) -> rt::awaitable<std::string> {
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    // No address is given: the dialled UDP connection is already bound to the echo socket.
    co_await c->Write(ping);
    uint8_t buf[16];
    auto r = co_await c->Read(buf);
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  }(*c));
  // Joined before the check, so the thread has finished with echo before the test can end.
  t.join();
  EXPECT_EQ(got, "ping");
  (*c)->Close();
}

TEST_F(DNSDialerTest, RulesWithoutATunnelFail) {
  // Takes away the route that SetUp installed. The literal address still gets past resolving
  // without a resolver, so the missing tunnel is the first thing that can fail.
  SetDNSDialerRoute(nullptr);
  DNSDialer d(nullptr, nullptr, "RULES");
  EXPECT_EQ(Dial(d, "tcp", "127.0.0.1:53").error().Text(), "dns: the tunnel is not running");
}

}  // namespace
}  // namespace core::dns
