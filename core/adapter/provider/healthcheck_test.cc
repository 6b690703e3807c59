/*
 * Tests the delay tester directly and through a compatible provider, using fake members whose test
 * function each case supplies. Where concurrency matters, the members stop at a gate, so the test
 * can look at how many are running before it lets them finish. Where time matters, a fake clock
 * replaces the real one and is advanced by hand, with the steps chosen around the interval and the
 * reuse window. Checks that would block are started in the background, and the test thread waits
 * for a visible state before it goes on.
 */
#include <gtest/gtest.h>

#include "core/adapter/provider/healthcheck.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/provider/testing.h"
#include "core/tunnel/testing.h"

namespace core::adapter::provider::healthcheck_test {

using testing::FakeMember;
using testing::Member;

HealthCheckPtr New(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeoutMs, uint32_t interval,
                   bool lazy, constant::ExpectedStatus expected) {
  return NewHealthCheck(std::move(proxies), HealthCheckOption{std::move(url), std::chrono::milliseconds(timeoutMs),
                                                              interval, lazy, std::move(expected)});
}

// Members whose tests wait at a gate and record how many run at once.
struct Instrumented {
  // The gate and counters are shared pointers because the test coroutines hold copies of them and
  // do not depend on this object.
  std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
  std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> peak = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<FakeMember>> members;
  std::vector<constant::ProxyPtr> list;

  explicit Instrumented(int n) {
    for (int i = 0; i < n; ++i) {
      auto m = Member("P" + std::to_string(i));
      // Copied to locals so that the lambda captures the pointers themselves and not this.
      auto gate_ = gate;
      auto in = inFlight;
      auto pk = peak;
      auto dn = done;
      m->test = [gate_, in, pk, dn](Context, std::string) -> runtime::awaitable<Result<uint16_t>> {
        // fetch_add returns the value before the addition, so one is added to count this test too.
        const int now = in->fetch_add(1) + 1;
        int seen = pk->load();
        // Raises the peak without a lock: a failed exchange reloads seen, and the loop ends when
        // the stored peak is at least now.
        while (now > seen && !pk->compare_exchange_weak(seen, now)) {
        }
        co_await gate_->Wait();
        in->fetch_sub(1);
        dn->fetch_add(1);
        co_return uint16_t{10};
      };
      // The same objects go into both lists: members gives access to the counters, list has the
      // type the health check takes.
      members.push_back(m);
      list.push_back(m);
    }
  }
};

// 25 proxies times two URLs make 50 tests. The limit must hold over both URLs together, not for
// each of them.
TEST(HealthCheck, FiftyTestsNeverMoreThanTenInFlight) {
  Instrumented fx(25);
  auto hc = New(fx.list, "http://a.test/", 0, 0, false, {});
  hc->registerHealthCheckTask("http://b.test/", {}, "", 0);
  // Runs in the background, since the check cannot end before this thread opens the gate.
  auto run = runtime::SpawnFuture(hc->check());
  while (fx.inFlight->load() < HealthCheck::kMaxInFlight) std::this_thread::yield();
  // The eleventh waits for a slot: nothing more starts while the gate is shut.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(fx.inFlight->load(), HealthCheck::kMaxInFlight);
  // The gate stays open, so the 40 tests still waiting for a slot pass straight through once they
  // start.
  fx.gate->Set();
  run.get();
  EXPECT_EQ(fx.done->load(), 50);
  EXPECT_EQ(fx.peak->load(), HealthCheck::kMaxInFlight);
  int total = 0;
  for (auto& m : fx.members) total += m->tests.load();
  EXPECT_EQ(total, 50);
}

// A provider's check is this one: the URLs groups register through the provider
// are tested too, within the same bound.
TEST(HealthCheck, ProviderChecksItsRegisteredURLsWithinTheBound) {
  Instrumented fx(25);
  // Starts with an interval of zero, so that the first registration has something to fill in.
  auto p = *NewCompatibleProvider("G", fx.list, New(fx.list, "http://a.test/", 0, 0, true, {}));
  // Becomes the single pattern "P1|P2", which may match anywhere in a name and so also takes in
  // P10 and P20.
  p->RegisterHealthCheckTask("http://b.test/", {}, "P1`P2", 300);
  EXPECT_EQ(p->GetHealthCheck()->interval(), 300u);  // adopted from the first registration
  p->RegisterHealthCheckTask("http://c.test/", {}, "", 300);
  auto run = runtime::SpawnFuture(p->HealthCheck());
  while (fx.inFlight->load() < HealthCheck::kMaxInFlight) std::this_thread::yield();
  fx.gate->Set();
  run.get();
  // 25 for the own URL, 25 for c, and for b the names matching P1 or P2 (P1, P2, P10-P19, P20-P24).
  EXPECT_EQ(fx.done->load(), 25 + 25 + 17);
  EXPECT_EQ(fx.peak->load(), HealthCheck::kMaxInFlight);
}

TEST(HealthCheck, ConcurrentChecksShareOneRunAndARecentRunIsKept) {
  // The fake clock drives the one-second window in which a finished run is reused; it stands still
  // unless advanced.
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Instrumented fx(3);
  auto hc = New(fx.list, "http://a.test/", 0, 0, false, {});
  auto a = runtime::SpawnFuture(hc->check());
  while (fx.inFlight->load() < 3) std::this_thread::yield();
  // Whether this call joins the run in progress or comes just after it, no fake time has passed,
  // so the count stays at 3 either way.
  auto b = runtime::SpawnFuture(hc->check());
  fx.gate->Set();
  a.get();
  b.get();
  EXPECT_EQ(fx.done->load(), 3);
  fake.Advance(std::chrono::milliseconds(500));
  runtime::RunSync(hc->check());
  EXPECT_EQ(fx.done->load(), 3);
  // 500 ms after the run its result is still kept. With these 600 ms the total is 1100 ms, past
  // the window, so the next check tests all three again.
  fake.Advance(std::chrono::milliseconds(600));
  runtime::RunSync(hc->check());
  EXPECT_EQ(fx.done->load(), 6);
}

// An empty URL discards the interval of 300 and the expected status 200, and the zero timeout
// becomes 5 s.
TEST(HealthCheck, ConstructorDefaults) {
  auto none = New(testing::Members({"A"}), "", 0, 300, true, *utils::NewUnsignedRanges<uint16_t>("200"));
  EXPECT_FALSE(none->auto_());
  EXPECT_TRUE(none->expectedStatus().empty());
  EXPECT_EQ(none->timeout(), std::chrono::milliseconds(5000));
  // There has to be one member, because a check over no proxies returns before it logs anything.
  // With it, the run starts, skips the empty URL and finishes.
  auto lines = tunnel::testing::CaptureLog([&] { runtime::RunSync(none->check()); });
  auto debug = tunnel::testing::Lines(lines, log::LogLevel::Debug);
  ASSERT_GE(debug.size(), 3u);
  EXPECT_EQ(debug[0].rfind("Start New Health Checking {", 0), 0u);
  EXPECT_EQ(debug[1].rfind("Health Check has been skipped due to testUrl is empty, {", 0), 0u);
  EXPECT_EQ(debug[2].rfind("Finish A Health Checking {", 0), 0u);
}

TEST(HealthCheck, Registrations) {
  auto a = Member("a1");
  auto b = Member("b1");
  auto c = Member("c1");
  auto d = Member("d1");
  auto hc = New({a, b, c, d}, "", 0, 0, true, {});
  // A blank URL is refused before its interval is adopted, so the health check stays without one.
  hc->registerHealthCheckTask(" ", {}, "", 300);
  EXPECT_FALSE(hc->auto_());
  hc->registerHealthCheckTask("http://x.test/", *utils::NewUnsignedRanges<uint16_t>("204"), "a ` b", 300);
  // Adds the filter "c" to the URL already registered; neither its empty status list nor its
  // interval of 60 replaces the first values.
  hc->registerHealthCheckTask("http://x.test/", {}, "c", 60);
  hc->registerHealthCheckTask("http://x.test/", {}, "", 60);
  EXPECT_EQ(hc->interval(), 300u);  // the first non-zero interval
  auto extra = hc->extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra["http://x.test/"].filters, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(extra["http://x.test/"].expectedStatus.String(), "204");
  for (auto& m : {a, b, c, d}) {
    m->test = [](Context, std::string) -> runtime::awaitable<Result<uint16_t>> { co_return uint16_t{1}; };
  }
  // Only one URL is left to test, as the own one is empty. a1, b1 and c1 match "a|b|c" and d1 does
  // not, hence three tests.
  runtime::RunSync(hc->check());
  EXPECT_EQ(a->tests.load() + b->tests.load() + c->tests.load(), 3);
  EXPECT_EQ(d->tests.load(), 0);

  auto own = New({a}, "http://own.test/", 0, 0, true, {});
  // The own URL is never listed a second time as a registered one.
  own->registerHealthCheckTask("http://own.test/", {}, "", 10);
  EXPECT_TRUE(own->extra().empty());
}

// Waits (in real time, boundedly) until the only pending timer is the loop's
// next tick at `due`.
bool WaitForTick(const clock::FakeClock& fake, clock::MonoTime due) {
  for (int i = 0; i < 3000000; ++i) {
    // One pending timer at the due time means that the loop has armed its next tick and no timeout
    // of a test is left. Advancing earlier could skip past a timer not yet set.
    if (fake.PendingTimers() == 1 && fake.NextTimer() == due) return true;
    std::this_thread::yield();
  }
  return false;
}

// Ticks come at 300, 600 and 900 s. The first finds the provider untouched and is skipped; the
// second follows a touch and runs.
TEST(HealthCheck, LazyLoopSkipsUntouchedRuns) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  auto m = Member("A");
  m->test = [](Context, std::string) -> runtime::awaitable<Result<uint16_t>> { co_return uint16_t{1}; };
  auto hc = New({m}, "http://a.test/", 0, 300, true, {});
  ASSERT_TRUE(hc->auto_());
  const clock::MonoTime start = fake.Mono();
  std::vector<log::Event> evs = tunnel::testing::CaptureLog([&] {
    runtime::Spawn(hc->process());
    ASSERT_TRUE(WaitForTick(fake, start + std::chrono::seconds(300)));
    EXPECT_EQ(m->tests.load(), 1);  // the run at loop start
    fake.Advance(std::chrono::seconds(300));
    ASSERT_TRUE(WaitForTick(fake, start + std::chrono::seconds(600)));
    EXPECT_EQ(m->tests.load(), 1);  // untouched: skipped
    fake.Advance(std::chrono::seconds(100));
    // Touched at 400 s: at the tick at 600 s that is 200 s ago, less than the interval of 300.
    hc->touch();
    fake.Advance(std::chrono::seconds(200));
    ASSERT_TRUE(WaitForTick(fake, start + std::chrono::seconds(900)));
    EXPECT_EQ(m->tests.load(), 2);
    // Closed before the fake clock goes out of scope, since the loop would otherwise go on
    // sleeping on it.
    hc->close();
  });
  int skips = 0;
  for (const auto& l : tunnel::testing::Lines(evs, log::LogLevel::Debug)) {
    skips += l == "Skip once health check because we are lazy";
  }
  EXPECT_EQ(skips, 1);
}

// The timeout of a minute and tests that wait only for their context leave close as the way for
// the run to end quickly.
TEST(HealthCheck, CloseEndsTestsInFlight) {
  std::vector<constant::ProxyPtr> list;
  std::vector<std::shared_ptr<FakeMember>> members;
  for (int i = 0; i < 3; ++i) {
    auto m = Member("P" + std::to_string(i));
    m->test = [](Context ctx, std::string) -> runtime::awaitable<Result<uint16_t>> {
      co_await ctx.Done();
      co_return ctx.Err();
    };
    members.push_back(m);
    list.push_back(m);
  }
  auto hc = New(list, "http://a.test/", 60000, 0, false, {});
  auto run = runtime::SpawnFuture(hc->check());
  // All three must have begun before close, or the case would not show that running tests are
  // ended.
  for (auto& m : members) {
    while (m->tests.load() == 0) std::this_thread::yield();
  }
  hc->close();
  run.get();  // returns once every cancelled test has ended
}

// An empty list is refused when the provider is created. With one proxy, the provider reports the
// URL of the health check it was given.
TEST(CompatibleProvider, NeedsOneProxy) {
  auto hc = New({}, "", 0, 0, true, {});
  auto p = NewCompatibleProvider("G", {}, hc);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "provider need one proxy at least");
  auto list = testing::Members({"A"});
  auto ok = *NewCompatibleProvider("G", list, New(list, "http://a.test/", 0, 0, true, {}));
  EXPECT_EQ(ok->VehicleType(), cp::Compatible);
  EXPECT_EQ(ok->Version(), 0u);
  EXPECT_EQ(ok->HealthCheckURL(), "http://a.test/");
}

}  // namespace core::adapter::provider::healthcheck_test
