/*
 * Walks one tailscale client through registering, replacing and removing transports under its
 * name. The client is built once, before any registration, and asked after every step, so the test
 * also shows that the lookup happens per query. The steps share the process-wide registry and must
 * run in the order listed.
 */
#include "core/dns/tailscale.h"

#include <gtest/gtest.h>

#include "core/dns/dhcp.h"
#include "core/dns/transform.h"

namespace core::dns::tailscale_test {

namespace rt = core::runtime;

// A tailnet DNS transport that answers with its own mark in the reply's id.
class FakeTransport final : public dnsClient {
 public:
  explicit FakeTransport(uint16_t mark) : mark_(mark) {}
  std::string Address() const override { return "fake"; }
  rt::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg m) override {
    m.response = true;
    // The id tells the test which transport answered; marks must not be 0, because the table uses
    // 0 for the expected error.
    m.id = mark_;
    co_return m;
  }
  void ResetConnection() override {}

 private:
  uint16_t mark_;
};

TEST(TailscaleDNS, RegistryTable) {
  InitDHCPAndTailscaleDNS();
  auto c = transform({NameServer{"tailscale", "tn-h9", "", {}, false, nullptr}}, nullptr).front();
  EXPECT_EQ(c->Address(), "tailscale://tn-h9");
  auto ask = [&]() -> Result<dnsmsg::Msg> {
    dnsmsg::Msg q;
    q.SetQuestion("host.tailnet.", dnsmsg::TypeA);
    return rt::RunSync(c->ExchangeContext(Background(), q));
  };
  // The quotes around the name come from %q in the error format.
  const std::string missing = "proxy \"tn-h9\" does not provide Tailscale DNS";

  // Filled by the register steps and called by later ones, hence the captures by reference.
  std::function<void()> first, second;
  struct Step {
    const char* name;
    std::function<void()> act;
    int wantMark;  // 0 = the missing-name error
  } steps[] = {
      {"nothing registered", [] {}, 0},
      {"register", [&] { first = RegisterTailscaleDnsClient("tn-h9", std::make_shared<FakeTransport>(1)); }, 1},
      {"another name does not answer", [&] { (void)RegisterTailscaleDnsClient("other", std::make_shared<FakeTransport>(9)); }, 1},
      {"re-register replaces", [&] { second = RegisterTailscaleDnsClient("tn-h9", std::make_shared<FakeTransport>(2)); }, 2},
      {"stale unregister leaves the newer one", [&] { first(); }, 2},
      {"own unregister removes it", [&] { second(); }, 0},
      {"unregister twice is harmless", [&] { second(); }, 0},
  };
  // After the two registrations of "tn-h9" the table holds mark 2. Calling first() changes
  // nothing, as its id is no longer stored; second() removes the entry, and calling it again finds
  // none.
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    auto r = ask();
    if (s.wantMark == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), missing);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->id, s.wantMark);
    }
  }
}

}  // namespace core::dns::tailscale_test
