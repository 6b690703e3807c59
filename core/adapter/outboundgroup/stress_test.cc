// Many tasks choosing, setting and counting at once while a provider replaces
// its list (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/outboundgroup/groups.h"
#include "core/adapter/outboundgroup/testing.h"

namespace core::outboundgroup::stress_test {

// Nothing is compared inside the loops: the test shows that the groups bear concurrent use and
// that their failure counting settles afterwards.
TEST(GroupStress, ChoosingSettingAndCountingAtOnce) {
  auto p = std::make_shared<testing::FakeProvider>("f", testing::Members({"A", "B", "C", "D"}));
  auto fallback = testing::Member("COMPATIBLE", constant::Compatible);
  GroupCommonOption o;
  o.Name = "G";
  o.URL = "http://t.test/";
  auto sel = *NewSelector(o, fallback, {p});
  auto ut = *NewURLTest(o, fallback, {p}, 10);
  auto fb = *NewFallback(o, fallback, {p});
  auto rr = *NewLoadBalance(o, fallback, {p}, "round-robin");
  auto st = *NewLoadBalance(o, fallback, {p}, "sticky-sessions");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      constant::Metadata md;
      // Each thread asks for its own host, h0 to h3, so the sticky group has several keys to serve
      // at once.
      md.Host = "h" + std::to_string(t) + ".example.com";
      for (int i = 0; i < 2000; ++i) {
        (void)sel->Now();
        (void)ut->Now();
        (void)fb->Now();
        (void)rr->Unwrap(md, true);
        (void)st->Unwrap(md, true);
        (void)sel->MarshalJSON();
        if (i % 7 == 0) {
          // Multiples of 7 alternate between even and odd, so the forced name alternates too: C at
          // 0, B at 7, C at 14.
          sel->ForceSet(i % 2 ? "B" : "C");
          ut->ForceSet(i % 2 ? "A" : "");
          fb->ForceSet("D");
        }
        if (i % 5 == 0) ut->Base()->onDialSuccess();
        if (i % 11 == 0) ut->Base()->onDialFailed(constant::Shadowsocks, Error::New("timeout"),
                                                        ut->Base()->DefaultHealthCheckAction());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      // Even rounds drop A and odd rounds drop D and E, so the names forced on the url-test and
      // fallback groups keep vanishing and returning.
      p->Replace(testing::Members(i % 2 ? std::vector<std::string>{"A", "B", "C"}
                                        : std::vector<std::string>{"B", "C", "D", "E"}));
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  // The counting tasks end before the test does.
  while (ut->Base()->PendingCounts() != 0 || ut->Base()->FailedTesting()) std::this_thread::yield();
  // Holds for either list, as the selector falls back to the first member when its chosen name is
  // missing.
  EXPECT_FALSE(sel->Now().empty());
}

}  // namespace core::outboundgroup::stress_test
