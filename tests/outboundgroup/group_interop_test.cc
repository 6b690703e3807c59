// Groups between real peers: curl speaks SOCKS5 to the tunnel fixture, whose
// only rule sends everything to a group over two DIRECT-like members; nginx
// answers both the delay tests and the downloads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/constant/testing.h"
#include "core/adapter/adapter.h"
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/tunnel/testing.h"
#include "tests/support/nginx.h"
#include "tests/tunnel/fixture.h"

namespace core::outboundgroup::interop_test {

// A direct outbound that a test can kill: its dials then fail at once. Counted
// like a protocol proxy.
struct Killable {
  std::shared_ptr<constant::testing::FakeProxy> proxy;
  std::shared_ptr<std::atomic<bool>> killed = std::make_shared<std::atomic<bool>>(false);
  explicit Killable(std::string name) {
    outbound::DirectOption o;
    o.Name = std::move(name);
    proxy = std::make_shared<constant::testing::FakeProxy>(outbound::NewDirectWithOption(o));
    proxy->SetType(constant::Socks5);
    proxy->SetUDP(true);
    constant::testing::FakeProxy* self = proxy.get();
    proxy->dial = [self, killed = killed](Context ctx, constant::MetadataPtr m) -> runtime::awaitable<Result<constant::ConnPtr>> {
      if (killed->load()) co_return Error::New("dial tcp: i/o timeout");
      auto r = co_await self->Adapter()->DialContext(std::move(ctx), std::move(m));
      if (r) (*r)->AppendToChains(*self);
      co_return r;
    };
  }
};

struct World {
  testsupport::Nginx nginx;
  uint16_t httpPort = nginx.NewPort();
  tunnel::testing::SocksTunnel socks;
  std::shared_ptr<Killable> a = std::make_shared<Killable>("A");
  std::shared_ptr<Killable> b = std::make_shared<Killable>("B");
  ProxyTable proxies;
  ProviderTable providers;
  ProxyGroupPtr group;

  bool Start(const std::string& type) {
    nginx.WriteFile("html/data", std::string(50000, 'x'));
    const bool up = nginx.Start("server { listen 127.0.0.1:" + std::to_string(httpPort) +
                                "; root " + nginx.Path("html") + "; location = /204 { return 204; } }\n");
    if (!up) return false;
    proxies["A"] = adapter::NewProxy(a->proxy);
    proxies["B"] = adapter::NewProxy(b->proxy);
    proxies["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    auto cfg = structure::ParseYAML("{name: auto, type: " + type + ", proxies: [A, B], url: 'http://127.0.0.1:" +
                                    std::to_string(httpPort) + "/204'}");
    auto g = ParseProxyGroup(*cfg, proxies, providers, {"A", "B"}, {});
    if (!g) {
      ADD_FAILURE() << g.error().Text();
      return false;
    }
    group = *g;
    tunnel::ProxyMap table = {{"auto", adapter::NewProxy(group)}};
    for (const auto& [name, p] : proxies) table[name] = p;
    runtime::RunSync(socks.t->UpdateProxies(table, {}));
    tunnel::RuleList rules = {std::make_shared<tunnel::testing::SuffixRule>(constant::MATCH, "", "auto")};
    runtime::RunSync(socks.t->UpdateRules(rules, {}, {}));
    return true;
  }
  // One download through the tunnel; true when it came whole.
  bool Curl() const {
    std::string cmd = "curl -sS --max-time 10 --socks5 127.0.0.1:" + std::to_string(socks.port) +
                      " -o /dev/null -w '%{size_download}' http://127.0.0.1:" + std::to_string(httpPort) +
                      "/data 2>/dev/null | grep -qx 50000";
    return std::system(cmd.c_str()) == 0;
  }
  std::shared_ptr<adapter::provider::CompatibleProvider> Own() const {
    return std::dynamic_pointer_cast<adapter::provider::CompatibleProvider>(providers.at("auto"));
  }
};

TEST(GroupEndToEnd, URLTestSwitchesAwayFromAKilledMember) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx not installed";
  World w;
  ASSERT_TRUE(w.Start("url-test"));
  EXPECT_EQ(w.group->Now(), "A");  // nothing measured yet: the first member
  ASSERT_TRUE(w.Curl());
  EXPECT_GE(w.a->proxy->dials.load(), 1);

  // A dies: its failures are counted, the fifth starts the providers' check,
  // which marks A dead and measures B, and the group moves to B.
  *w.a->killed = true;
  const int before = w.a->proxy->dials.load();
  bool ok = false;
  int attempts = 0;
  while (!ok && attempts < 40) {
    ++attempts;
    ok = w.Curl();
  }
  ASSERT_TRUE(ok) << "no download after " << attempts << " attempts";
  EXPECT_GE(w.a->proxy->dials.load() - before, 5);  // the tunnel retries a dial, so one download may see all five
  EXPECT_EQ(w.group->Now(), "B");
  const std::string url = "http://127.0.0.1:" + std::to_string(w.httpPort) + "/204";
  EXPECT_FALSE(w.proxies["A"]->AliveForTestUrl(url));
  EXPECT_TRUE(w.proxies["B"]->AliveForTestUrl(url));
  EXPECT_LT(w.proxies["B"]->LastDelayForTestUrl(url), 65535);
  EXPECT_TRUE(w.Curl());
  while (w.group->Now() != "B" || std::dynamic_pointer_cast<URLTestGroup>(w.group)->Base()->PendingCounts() != 0) {
    std::this_thread::yield();
  }
}

TEST(GroupEndToEnd, FallbackSkipsADeadMember) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx not installed";
  World w;
  ASSERT_TRUE(w.Start("fallback"));
  *w.a->killed = true;
  runtime::RunSync(w.Own()->HealthCheck());
  EXPECT_EQ(w.group->Now(), "B");
  const int aDials = w.a->proxy->dials.load();
  ASSERT_TRUE(w.Curl());
  ASSERT_TRUE(w.Curl());
  EXPECT_EQ(w.a->proxy->dials.load(), aDials);  // only the health check tried A
  EXPECT_GE(w.b->proxy->dials.load(), 3);       // its test and both downloads

  // A comes back and is first again after the next check.
  *w.a->killed = false;
  runtime::RunSync(std::dynamic_pointer_cast<Fallback>(w.group)->Set("A"));
  EXPECT_EQ(w.group->Now(), "A");
  ASSERT_TRUE(w.Curl());
}

}  // namespace core::outboundgroup::interop_test
