/*
 * Runs real DNSDialer dials through the route of a test tunnel and checks which outbound was
 * dialed, what was logged and what the statistics show. World supplies the tunnel and two fake
 * outbounds over loopback sockets, and Dial installs the route for a single call. The route slot
 * and the global manager are shared by the whole process, so the tests clean up the first and
 * compare the second against an earlier reading.
 */
#include "core/tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/common/network/conn_testing.h"
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/testing.h"

namespace core::tunnel::dns_dialer_test {

using testing::CaptureLog;
using testing::FakeProxy;
using testing::Lines;

// A tunnel whose outbounds "ss" and "DIRECT" answer every dial with one end of a
// loopback pair; the other ends are kept so the test can see what was written.
struct World {
  TunnelPtr t = std::make_shared<Tunnel>();
  std::shared_ptr<FakeProxy> ss = std::make_shared<FakeProxy>("ss", constant::Shadowsocks);
  std::shared_ptr<FakeProxy> direct = std::make_shared<FakeProxy>("DIRECT", constant::Direct);
  std::vector<network::ConnPtr> far;
  World() {
    // Builds one dial function per outbound. The name is captured by value because the returned
    // lambda outlives this call, and capturing this ties the functions to a World that stays in
    // place. The inner lambda is a coroutine that reads its captures after a suspension, so the
    // stored function must also outlive a running dial.
    auto dial = [this](std::string chain) {
      return [this, chain](Context, constant::MetadataPtr) -> network::awaitable<Result<constant::ConnPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [near, other] = co_await network::testing::TcpPair(ex);
        far.push_back(other);
        co_return constant::ConnPtr(std::make_shared<statistic::testing::ChainConn>(near, constant::Chain{chain}));
      };
    };
    ss->dial = dial("ss");
    direct->dial = dial("DIRECT");
    runtime::RunSync(t->UpdateProxies({{"ss", ss}, {"DIRECT", direct}}, {}));
    t->OnRunning();
  }
  ~World() {
    // The peers are owned here, apart from the connection a test receives, and are closed even
    // when an assertion ends the test early.
    for (auto& c : far) c->Close();
  }
};

Result<network::ConnPtr> Dial(const std::shared_ptr<dns::DNSDialerRoute>& hooks, std::string proxyName,
                              std::string address) {
  dns::SetDNSDialerRoute(hooks);
  dns::DNSDialer d(nullptr, nullptr, std::move(proxyName));
  Result<network::ConnPtr> r = runtime::RunSync(d.DialContext(Background(), "tcp", std::move(address)));
  // The result is held in r so that the route can be taken out before returning; otherwise later
  // dials in the process would still reach this World's tunnel.
  dns::SetDNSDialerRoute(nullptr);
  return r;
}

TEST(DNSDialerRoute, NamedOutboundIsTrackedOutsideTheTotals) {
  World w;
  auto hooks = NewDNSDialerRoute(w.t);
  EXPECT_EQ(hooks->FindProxy("ss"), w.ss);
  EXPECT_EQ(hooks->FindProxy("eth9"), nullptr);

  // Other tests in the process may already have moved the global totals, so the check compares two
  // readings and does not expect zero.
  auto before = statistic::GlobalManager().Total();
  // Starts as an error, so the assertion below fails if the captured lambda never assigns a
  // result.
  Result<network::ConnPtr> conn = Error::New("not dialed");
  auto lines = Lines(CaptureLog([&] { conn = Dial(hooks, "ss", "127.0.0.1:53"); }), log::LogLevel::Info);
  ASSERT_TRUE(conn) << conn.error().String();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("--> 127.0.0.1:53 using ss"), std::string::npos) << lines[0];
  EXPECT_EQ(w.ss->dials, 1);

  // Listed in the registry while open ...
  bool listed = false;
  for (const auto& info : statistic::GlobalManager().Snapshot().Connections) {
    // Port 53 together with the INNER type picks out this dial among whatever else the shared
    // registry holds.
    if (info->Metadata && info->Metadata->DstPort == 53 && info->Metadata->Type == constant::INNER) listed = true;
  }
  EXPECT_TRUE(listed);
  // ... but its bytes do not count as the user's traffic.
  auto written = runtime::RunSync((*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abcd"), 4)));
  EXPECT_EQ(written.n, 4u);
  // Four bytes went through the tracker, yet the totals are unchanged because TrackTCP passes
  // false as the last tracker argument.
  EXPECT_EQ(statistic::GlobalManager().Total(), before);
  (*conn)->Close();
}

TEST(DNSDialerRoute, RulesWithNoMatchGoDirect) {
  World w;
  auto hooks = NewDNSDialerRoute(w.t);
  Result<network::ConnPtr> conn = Error::New("not dialed");
  // World installs no rules, so the walk matches nothing and the dial falls to "DIRECT", leaving
  // "ss" untouched.
  auto lines = Lines(CaptureLog([&] { conn = Dial(hooks, "RULES", "127.0.0.1:853"); }), log::LogLevel::Info);
  ASSERT_TRUE(conn) << conn.error().String();
  EXPECT_EQ(w.direct->dials, 1);
  EXPECT_EQ(w.ss->dials, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("doesn't match any rule"), std::string::npos) << lines[0];
  (*conn)->Close();
}

TEST(DNSDialerRoute, DialErrorsAreLoggedAndReturned) {
  World w;
  // With no dial function the fake outbound fails with this text, which must reach both the caller
  // and the warning line.
  w.ss->dial = nullptr;  // "no dial"
  auto hooks = NewDNSDialerRoute(w.t);
  Result<network::ConnPtr> conn = Error::New("not dialed");
  auto lines = Lines(CaptureLog([&] { conn = Dial(hooks, "ss", "127.0.0.1:53"); }), log::LogLevel::Warning);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "no dial");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[TCP] dial ss "), std::string::npos) << lines[0];
}

}  // namespace core::tunnel::dns_dialer_test
