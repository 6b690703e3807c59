/*
 * Runs small batches of coroutine jobs, each returning a value paired with an error, and checks
 * what the batch keeps and reports. RunSync drives the waits from the plain test thread, and
 * Result is read only after a wait has returned.
 */
#include "core/common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>

namespace core::batch {
namespace {

using runtime::RunSync;
using runtime::awaitable;

TEST(BatchTest, WaitWithoutJobsCancelsAndReturnsNothing) {
  auto [b, ctx] = New<bool>(Context());
  EXPECT_FALSE(RunSync(b->Wait()).has_value());
  // Nothing failed here, so the cancellation comes from the finished wait and not from an error.
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(BatchTest, ConcurrencyLimitAndEveryResultKept) {
  auto [b, ctx] = New<int>(Context(), WithConcurrencyNum(2));
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<runtime::Event>();
  for (int i = 0; i < 5; ++i) {
    b->Go("job" + std::to_string(i), [=]() -> awaitable<std::pair<int, core::Error>> {
      int now = ++*running;
      int p = peak->load();
      // A failed exchange reloads p, so the loop ends once this job has stored its count or
      // another has recorded one at least as high.
      while (now > p && !peak->compare_exchange_weak(p, now)) {
      }
      // Jobs park here while still counted as running, which lets the loop below see two at once.
      // Without the gate each could finish before the next began.
      co_await gate->Wait();
      --*running;
      co_return std::make_pair(i * 10, core::Error());
    });
  }
  while (running->load() < 2) std::this_thread::yield();
  gate->Set();
  auto [res, err] = RunSync(b->WaitAndGetResult());
  EXPECT_FALSE(err.has_value());
  EXPECT_LE(peak->load(), 2);
  ASSERT_EQ(res.size(), 5u);
  // Each value is ten times the job's index, so job3 must yield 30 and a result under the wrong
  // key shows up.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(res.at("job" + std::to_string(i)).Value, i * 10);
}

TEST(BatchTest, FirstFailureIsReportedAndCancels) {
  auto [b, ctx] = New<int>(Context());
  const core::Error e1 = core::Error::New("first");
  // b waits for the batch's context, which a's failure cancels.
  b->Go("b", [ctx = ctx]() -> awaitable<std::pair<int, core::Error>> {
    co_await ctx.Done();
    co_return std::make_pair(2, ctx.Err());
  });
  b->Go("a", [e1]() -> awaitable<std::pair<int, core::Error>> { co_return std::make_pair(1, e1); });
  auto err = RunSync(b->Wait());
  ASSERT_TRUE(err.has_value());
  // b returns an error as well, but only after a's failure has cancelled the context, so the key
  // must be a.
  EXPECT_EQ(err->Key, "a");
  EXPECT_EQ(err->Err, e1);
  auto res = b->Result();
  EXPECT_EQ(res.at("a").Err, e1);
  EXPECT_TRUE(Is(res.at("b").Err, ErrCanceled));
}

TEST(BatchTest, SameKeyKeepsTheLastStored) {
  auto [b, ctx] = New<int>(Context(), WithConcurrencyNum(1));
  b->Go("k", []() -> awaitable<std::pair<int, core::Error>> { co_return std::make_pair(1, core::Error()); });
  (void)RunSync(b->Wait());
  // The same batch takes another job after a wait has returned; its 2 replaces the 1 stored under
  // k.
  b->Go("k", []() -> awaitable<std::pair<int, core::Error>> { co_return std::make_pair(2, core::Error()); });
  (void)RunSync(b->Wait());
  EXPECT_EQ(b->Result().at("k").Value, 2);
  EXPECT_EQ(b->Result().size(), 1u);
}

// A process-wide batch whose results nobody reads keeps none of them.
TEST(BatchTest, WithoutResultsKeepsNothingButTheFailure) {
  auto [b, ctx] = New<bool>(Context(), WithConcurrencyNum(50), WithoutResults());
  for (int i = 0; i < 200; ++i) {
    b->Go("delay-" + std::to_string(i), []() -> awaitable<std::pair<bool, core::Error>> { co_return std::make_pair(true, core::Error()); });
  }
  (void)RunSync(b->Wait());
  EXPECT_TRUE(b->Result().empty());
}

}  // namespace
}  // namespace core::batch
