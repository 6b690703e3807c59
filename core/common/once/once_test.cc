/*
 * Tests the re-armable guard and the two function wrappers built on it. They count how often the
 * wrapped function runs, across repeated calls, a reset, an exception and concurrent callers.
 */
#include "core/common/once/once.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core::once {
namespace {

TEST(OnceTest, ResetRearmsAndDoneReports) {
  Once o;
  int runs = 0;
  Reset(o);  // never ran: nothing changes
  EXPECT_FALSE(Done(o));
  o.Do([&] { runs++; });
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(o));
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

TEST(OnceTest, ThrowingFunctionStillCountsAsDone) {
  Once o;
  // The guard is marked done by a destructor during unwinding, so the exception reaches the caller
  // and the next Do still skips its function.
  EXPECT_THROW(o.Do([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(Done(o));
  int runs = 0;
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 0);
}

TEST(OnceFuncTest, FailureRepeatsWithoutRunningAgain) {
  int runs = 0;
  auto f = OnceFunc([&] {
    runs++;
    throw std::runtime_error("set-up failed");
  });
  // The first call rethrows from inside the guard; the later two skip it and rethrow the stored
  // exception.
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      FAIL() << "call " << i << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "set-up failed");
    }
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceFuncTest, ReleasesWhatTheFunctionHeldAfterRunning) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto f = OnceFunc([h = std::move(held)] {});
  EXPECT_FALSE(watch.expired());
  f();
  EXPECT_TRUE(watch.expired());
  // The wrapped function is already gone, so this call must return without touching it.
  f();
}

TEST(OnceValueTest, ManyCallersOneRunSameValue) {
  std::atomic<int> runs{0};
  auto get = OnceValue([&] {
    runs++;
    // The count is part of the value, so a second run would show up as "pool-2".
    return std::string("pool-") + std::to_string(runs.load());
  });
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "pool-1");
}

}  // namespace
}  // namespace core::once
