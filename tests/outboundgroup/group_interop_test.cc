// Groups between real peers: curl speaks SOCKS5 to the tunnel fixture, whose
// only rule sends everything to a group over two DIRECT-like members; nginx
// answers both the delay tests and the downloads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/adapter/adapter.h"
#include "core/adapter/outbound/builtin.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/tunnel/testing.h"
#include "tests/support/nginx.h"
#include "tests/tunnel/fixture.h"

namespace core::outboundgroup::interop_test {

// A direct outbound that a test can kill: its dials then fail at once.
class Killable final : public constant::ProxyAdapter {
 public:
  explicit Killable(std::string name) {
    outbound::DirectOption o;
    o.Name = std::move(name);
    direct_ = outbound::NewDirectWithOption(o);
  }
  std::atomic<bool> killed{false};
  std::atomic<int> dials{0};

  std::string Addr() const override { return direct_->Addr(); }
  Error Close() override { return direct_->Close(); }
  runtime::Task<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    dials.fetch_add(1);
    if (killed.load()) co_return Error::New("dial tcp: i/o timeout");
    auto r = co_await direct_->DialContext(std::move(ctx), std::move(m));
    if (r) (*r)->AppendToChains(*this);
    co_return r;
  }
  bool IsL3Protocol(const constant::Metadata& m) const override { return direct_->IsL3Protocol(m); }
  runtime::Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr m) override {
    return direct_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  Result<std::string> MarshalJSON() const override { return direct_->MarshalJSON(); }
  std::string Name() const override { return direct_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return direct_->ProxyInfo(); }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::Socks5; }  // counted like a protocol proxy
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::shared_ptr<outbound::Direct> direct_;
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
    proxies["A"] = adapter::NewProxy(a);
    proxies["B"] = adapter::NewProxy(b);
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
  EXPECT_GE(w.a->dials.load(), 1);

  // A dies: its failures are counted, the fifth starts the providers' check,
  // which marks A dead and measures B, and the group moves to B.
  w.a->killed = true;
  const int before = w.a->dials.load();
  bool ok = false;
  int attempts = 0;
  while (!ok && attempts < 40) {
    ++attempts;
    ok = w.Curl();
  }
  ASSERT_TRUE(ok) << "no download after " << attempts << " attempts";
  EXPECT_GE(w.a->dials.load() - before, 5);  // the tunnel retries a dial, so one download may see all five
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
  w.a->killed = true;
  runtime::RunSync(w.Own()->HealthCheck());
  EXPECT_EQ(w.group->Now(), "B");
  const int aDials = w.a->dials.load();
  ASSERT_TRUE(w.Curl());
  ASSERT_TRUE(w.Curl());
  EXPECT_EQ(w.a->dials.load(), aDials);  // only the health check tried A
  EXPECT_GE(w.b->dials.load(), 3);       // its test and both downloads

  // A comes back and is first again after the next check.
  w.a->killed = false;
  runtime::RunSync(std::dynamic_pointer_cast<Fallback>(w.group)->Set("A"));
  EXPECT_EQ(w.group->Now(), "A");
  ASSERT_TRUE(w.Curl());
}

}  // namespace core::outboundgroup::interop_test
