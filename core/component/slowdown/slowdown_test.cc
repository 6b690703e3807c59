#include "core/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace core::slowdown {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, ForAttemptSequence) {
  struct Case {
    Backoff b;
    std::vector<clock::Duration> want;
  };
  std::vector<Case> cases = {
      {Backoff(2, false, milliseconds(10), seconds(1)),
       {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(320),
        milliseconds(640), seconds(1), seconds(1), seconds(1)}},
      // Min not below Max: always Max.
      {Backoff(2, false, seconds(2), seconds(1)), {seconds(1), seconds(1)}},
      // Zero fields: 100 ms, factor 2, at most 10 s.
      {Backoff(), {milliseconds(100), milliseconds(200), milliseconds(400)}},
      {Backoff(3, false, milliseconds(1), milliseconds(100)), {milliseconds(1), milliseconds(3), milliseconds(9)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t n = 0; n < cases[i].want.size(); ++n) {
      EXPECT_EQ(cases[i].b.ForAttempt(static_cast<double>(n)), cases[i].want[n]) << "case " << i << " attempt " << n;
    }
  }
  // An overflowing power gives Max, not a wrapped value.
  EXPECT_EQ(Backoff().ForAttempt(1e6), seconds(10));
  EXPECT_EQ(Backoff(2, true, milliseconds(10), seconds(1)).ForAttempt(5000), seconds(1));
}

TEST(Backoff, JitterStaysWithinBounds) {
  Backoff b(2, true, milliseconds(10), seconds(1));
  for (int n = 0; n < 12; ++n) {
    for (int k = 0; k < 50; ++k) {
      auto d = b.ForAttempt(n);
      auto hi = std::min<clock::Duration>(milliseconds(10) * (1 << n), seconds(1));
      ASSERT_GE(d, milliseconds(10));
      ASSERT_LE(d, hi);
    }
  }
  // The first attempt has no room to jitter.
  EXPECT_EQ(b.ForAttempt(0), milliseconds(10));
}

TEST(Backoff, DurationAdvancesAndCopyResets) {
  Backoff b(2, false, milliseconds(10), seconds(1));
  EXPECT_EQ(b.Duration(), milliseconds(10));
  EXPECT_EQ(b.Duration(), milliseconds(20));
  EXPECT_EQ(b.Attempt(), 2);
  Backoff c = b.Copy();
  EXPECT_EQ(c.Attempt(), 0);
  EXPECT_EQ(c.Min, b.Min);
  b.Reset();
  EXPECT_EQ(b.Duration(), milliseconds(10));
}

TEST(SlowDown, WaitUsesTheClockAndEndsWithTheContext) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto s = New();
  auto fut = runtime::SpawnFuture(s->Wait(Background()));
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(milliseconds(10));
  EXPECT_FALSE(fut.get());

  auto [ctx, cancel] = WithCancel(Background());
  auto fut2 = runtime::SpawnFuture(s->Wait(ctx));
  ASSERT_TRUE(fake.WaitForTimers(1));
  cancel();
  EXPECT_TRUE(Is(fut2.get(), ErrCanceled));
}

TEST(SlowDown, DoWaitsOnlyAfterElevenFailures) {
  auto s = New();
  int runs = 0;
  std::function<runtime::awaitable<Result<int>>()> fail = [&runs]() -> runtime::awaitable<Result<int>> {
    ++runs;
    co_return Error::New("boom");
  };
  // Eleven failing calls run at once, even with a cancelled context.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  for (int i = 0; i < 11; ++i) {
    Result<int> r = runtime::RunSync(Do<int>(s, ctx, fail));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "boom");
  }
  EXPECT_EQ(runs, 11);
  // The twelfth waits first; the context has ended, so the operation is not run.
  Result<int> r = runtime::RunSync(Do<int>(s, ctx, fail));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(runs, 11);

  // A success resets the count and the back-off.
  std::function<runtime::awaitable<Result<int>>()> ok = []() -> runtime::awaitable<Result<int>> { co_return 7; };
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto fut = runtime::SpawnFuture(Do<int>(s, Background(), ok));
  ASSERT_TRUE(fake.WaitForTimers(1));
  // The second wait of this back-off: between 10 and 20 ms.
  auto due = *fake.NextTimer() - fake.Mono();
  EXPECT_GE(due, milliseconds(10));
  EXPECT_LE(due, milliseconds(20));
  fake.Advance(milliseconds(20));
  Result<int> got = fut.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(s->ErrTimes(), 0);
  EXPECT_EQ(s->GetBackoff().Attempt(), 0);
}

}  // namespace
}  // namespace core::slowdown
