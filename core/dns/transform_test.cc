/*
 * Checks transform through the clients it returns: one for a configured nameserver, in the same
 * order, recognised by the text of Address() and queried to completion with RunSync. A kind
 * without a maker still yields a client, and its error appears when that client is asked. The
 * second test changes the maker registry, which outlives a single test, so it has to undo its
 * change.
 */
#include "core/dns/transform.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {
namespace rt = core::runtime;

TEST(Transform, OneClientPerServerInOrderWithWrappers) {
  std::vector<NameServer> servers = {
      {"", "192.0.2.53:53", "", {}, false, nullptr},
      {"tcp", "[2001:db8::1]:53", "", {}, false, nullptr},
      {"tls", "user:pw@dns.example:853", "", {}, false, nullptr},
      {"rcode", "refused", "", {}, false, nullptr},
      {"quic", "dns.example:853", "", {}, false, nullptr},
      {"udp", "192.0.2.54:53", "", {{"disable-ipv6", "true"}, {"ecs", "192.0.2.0/24"}}, false, nullptr},
  };
  auto clients = transform(servers, nullptr);
  ASSERT_EQ(clients.size(), servers.size());
  std::vector<std::string> addrs;
  for (const auto& c : clients) addrs.push_back(c->Address());
  EXPECT_EQ(addrs, (std::vector<std::string>{"udp://192.0.2.53:53", "tcp://[2001:db8::1]:53", "tls://dns.example:853",
                                             "rcode://refused", "quic://", "udp://192.0.2.54:53"}));
  // The disabled-types wrapper is outermost and answers locally.
  dnsmsg::Msg q;
  // AAAA is the type that disable-ipv6 covers, so clients[5] can reply without sending to
  // 192.0.2.54.
  q.SetQuestion("a.example.", dnsmsg::TypeAAAA);
  auto r = rt::RunSync(clients[5]->ExchangeContext(Background(), q));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->authoritative);
  auto quic = rt::RunSync(clients[4]->ExchangeContext(Background(), q));
  EXPECT_EQ(quic.error().Text(), "dns: nameserver kind \"quic\" is not available");
}

TEST(Transform, RegisteredMakerBuildsItsKind) {
  struct Named final : dnsClient {
    std::string Address() const override { return "made"; }
    rt::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg m) override { co_return m; }
    void ResetConnection() override {}
  };
  RegisterClientMaker("system", [](const NameServer&, resolver::ResolverPtr) { return std::make_shared<Named>(); });
  auto clients = transform({{"system", "", "", {}, false, nullptr}}, nullptr);
  EXPECT_EQ(clients[0]->Address(), "made");
  // An empty maker replaces the one above, so later tests in this process do not get Named
  // clients.
  RegisterClientMaker("system", nullptr);
}

}  // namespace
}  // namespace core::dns
