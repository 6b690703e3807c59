/*
 * Exercises Pool<int> with a fake clock, a factory that numbers its objects from 101 up, and an
 * evict function that records what it receives. Values put in by hand stay small, so a result
 * shows at once whether it was reused or built.
 */
#include "core/component/pool/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::pool {
namespace {

using runtime::RunSync;
using runtime::awaitable;
using std::chrono::seconds;

class PoolTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  // Declared after fake_, so it is destroyed before the clock it points to.
  clock::ScopedClock use_{&fake_};
  int built_ = 0;
  std::vector<int> evicted_;
  Pool<int>::Factory Factory() {
    return [this](Context) -> awaitable<Result<int>> { co_return 100 + ++built_; };
  }
  auto Evict() {
    return WithEvict([this](int v) { evicted_.push_back(v); });
  }
};

TEST_F(PoolTest, ReusesWhatWasPutBack) {
  Pool<int> p(Factory());
  EXPECT_EQ(*RunSync(p.Get()), 101);
  p.Put(7);
  EXPECT_EQ(*RunSync(p.Get()), 7);
  EXPECT_EQ(*RunSync(p.Get()), 102);
  EXPECT_EQ(built_, 2);
}

TEST_F(PoolTest, TooOldIsEvictedAndTheNextIdleTaken) {
  Pool<int> p(Factory(), WithAge(15000), Evict());
  p.Put(1);
  fake_.Advance(seconds(1));
  p.Put(2);
  fake_.Advance(seconds(15));  // 1 idle for 16 s, 2 for 15 s
  // The age test is strict: 16000 ms exceeds 15000 and evicts 1, while 2 at exactly 15000 is still
  // handed out.
  EXPECT_EQ(*RunSync(p.GetContext(Context())), 2);
  EXPECT_EQ(evicted_, (std::vector<int>{1}));
  EXPECT_EQ(*RunSync(p.Get()), 101);
}

TEST_F(PoolTest, FullQueueEvictsAndDiscardEvictsTheRestOldestFirst) {
  {
    Pool<int> p(Factory(), Evict());
    for (int i = 1; i <= 11; ++i) p.Put(i);
    // The default size is 10, so the eleventh Put evicts its own argument, not the oldest idle
    // object.
    EXPECT_EQ(evicted_, (std::vector<int>{11}));
    (void)RunSync(p.Get());  // takes 1
  }
  EXPECT_EQ(evicted_, (std::vector<int>{11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(PoolTest, FactoryFailureIsReturnedUnchanged) {
  const Error refused = Error::New("connection refused");
  Pool<int> p([refused](Context) -> awaitable<Result<int>> { co_return refused; }, WithSize(2));
  auto r = RunSync(p.Get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refused);
}

}  // namespace
}  // namespace core::pool
