/*
 * Checks the queue's results when empty, its order and snapshots, and then its length when four
 * threads put and pop at once.
 */
#include "core/common/queue/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/clock/clock.h"

namespace core::queue {
namespace {

struct Delay {
  clock::WallTime time;
  uint16_t delay = 0;
  bool operator==(const Delay&) const = default;
};

TEST(QueueTest, EmptyGivesZeroValues) {
  Queue<Delay> q(10);
  EXPECT_EQ(q.Pop(), Delay{});
  EXPECT_EQ(q.Last(), Delay{});
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(q.Copy().empty());
}

TEST(QueueTest, FifoWithLastAndSnapshotCopy) {
  auto q = New<int>(10);
  q->Put(1, 2, 3);
  auto snap = q->Copy();
  q->Put(4);
  // An empty argument list adds nothing and takes no lock, so the final length is 4 - 1 = 3.
  q->Put();
  EXPECT_EQ(snap, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q->Pop(), 1);
  EXPECT_EQ(q->Last(), 4);
  EXPECT_EQ(q->Len(), 3);
}

// The delay-history pattern: put, then pop while above 10, from many tasks at once.
TEST(QueueTest, BoundedByItsUserUnderConcurrency) {
  Queue<int> q(10);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        q.Put(t * 10000 + i);
        // Len and Pop lock separately, so other threads may run in between; as every pop follows
        // its own thread's put, it still finds an element.
        if (q.Len() > 10) q.Pop();
        (void)q.Copy();
        (void)q.Last();
      }
    });
  }
  for (auto& th : ts) th.join();
  while (q.Len() > 10) q.Pop();
  EXPECT_EQ(q.Len(), 10);
}

}  // namespace
}  // namespace core::queue
