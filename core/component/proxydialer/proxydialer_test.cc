/*
 * Checks the dialers against a fake proxy that hands out one end of a real TCP pair and records
 * the metadata it was dialed with. The statistic manager is global, so the tests compare its count
 * with the value taken before the dial instead of with a fixed number.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/common/network/conn_testing.h"
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/testing.h"
#include "core/tunnel/tunnel.h"

namespace core::proxydialer {
namespace {

using tunnel::testing::FakeProxy;

// A tunnel that cannot list proxies.
class PlainTunnel final : public constant::InboundHandler {
 public:
  // The handlers do nothing: the by-name dialer has to fail at its type check, before traffic
  // reaches them.
  awaitable<void> HandleTCPConn(network::ConnPtr, constant::MetadataPtr) override { co_return; }
  awaitable<void> HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { co_return; }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// The dial callback keeps the raw pointer seen, so the variable must outlive every dial through
// this proxy.
std::shared_ptr<FakeProxy> Recording(std::string name, constant::MetadataPtr* seen) {
  auto p = std::make_shared<FakeProxy>(std::move(name), constant::Socks5);
  p->dial = [seen](Context, constant::MetadataPtr m) -> awaitable<Result<constant::ConnPtr>> {
    *seen = m;
    auto ex = co_await boost::asio::this_coro::executor;
    // The tests need just one end to be handed out, so the peer is closed at once.
    auto [a, b] = co_await network::testing::TcpPair(ex);
    b->Close();
    co_return constant::ConnPtr(std::make_shared<statistic::testing::ChainConn>(a, constant::Chain{"px"}));
  };
  return p;
}

// One dialer is used before and after the table update, which shows that the lookup happens at
// dial time and not in NewByName.
TEST(ByName, FindsTheProxyAtEveryDial) {
  auto t = std::make_shared<tunnel::Tunnel>();
  auto d = NewByName("px", t);
  constant::MetadataPtr seen;
  // Gives the error text of a dial, or an empty string when it succeeded; a successful connection
  // is closed at once.
  auto errOf = [&](std::string address) {
    return runtime::RunSync([&]() -> awaitable<std::string> {
      auto c = co_await d->DialContext(Background(), "tcp", address);
      if (c) {
        (*c)->Close();
        co_return "";
      }
      co_return std::string(c.error().Text());
    });
  };
  EXPECT_EQ(errOf("example.com:443"), "proxyName[px] not found");
  // A reload brings a proxy of that name: the same dialer finds it.
  runtime::RunSync(t->UpdateProxies({{"px", Recording("px", &seen)}}, {}));
  size_t before = statistic::GlobalManager().Count();
  EXPECT_EQ(errOf("example.com:443"), "");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Type, constant::INNER);
  EXPECT_EQ(seen->Host, "example.com");
  EXPECT_EQ(seen->DstPort, 443);
  EXPECT_EQ(statistic::GlobalManager().Count(), before);  // closed: left the registry
  // A port that is not a number does not fail the dial: the address is kept and the port becomes
  // 0. An address with no port at all, two checks below, does fail.
  EXPECT_EQ(errOf("10.0.0.1:x"), "");
  EXPECT_EQ(seen->DstIP.String(), "10.0.0.1");
  EXPECT_EQ(seen->DstPort, 0);
  EXPECT_NE(errOf("no-port"), "");

  // A handler without a proxy table is reported by its type, a null one as "<nil>"; neither case
  // may crash.
  auto bad = NewByName("px", std::make_shared<PlainTunnel>());
  auto r = runtime::RunSync(bad->DialContext(Background(), "tcp", "a:1"));
  ASSERT_FALSE(r);
  // The type by its readable name, as %T writes it.
  EXPECT_EQ(r.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: *proxydialer.PlainTunnel");
  auto none = NewByName("px", nullptr);
  r = runtime::RunSync(none->DialContext(Background(), "tcp", "a:1"));
  EXPECT_EQ(r.error().Text(), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
}

TEST(ProxyDialer, TrackedWhileOpenAndUdpOnlyForListenPacket) {
  constant::MetadataPtr seen;
  auto d = New(Recording("px", &seen), true);
  size_t before = statistic::GlobalManager().Count();
  runtime::RunSync([&]() -> awaitable<void> {
    auto c = co_await d->DialContext(Background(), "tcp", "a.com:80");
    EXPECT_TRUE(c);
    // Checked before Close, while the tracker is still registered; after Close the count must be
    // back at its start.
    EXPECT_EQ(statistic::GlobalManager().Count(), before + 1);
    (*c)->Close();
  });
  EXPECT_EQ(statistic::GlobalManager().Count(), before);
  // Refused by the network name alone, before the proxy is asked.
  auto r = runtime::RunSync(d->ListenPacket(Background(), "tcp", "", netip::AddrPort()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxyDialer only support udp network, but got: tcp");
  // UDP goes to the proxy's packet path; this one has none.
  auto u = runtime::RunSync(d->ListenPacket(Background(), "udp", "", netip::AddrPort()));
  // The proxy's own error must come through unchanged.
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "no support");
}

}  // namespace
}  // namespace core::proxydialer
