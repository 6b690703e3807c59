#include "core/common/spinmutex/spinmutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace core::spinmutex {
namespace {

// Threads that each add under the lock, with the lock mostly held (so most
// takes go through the tries, some through the blocking lock): no update is
// lost and no two holders overlap.
TEST(SpinMutex, ExcludesUnderContention) {
  Mutex mu;
  long total = 0;
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard g(mu);
        if (++inside != 1) overlapped = true;
        total += 1;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, long{kThreads} * kEach);
  EXPECT_FALSE(overlapped);
}

// A holder that keeps the lock past every try: the waiter blocks and gets it
// once it is released, and a condition variable waits on it.
TEST(SpinMutex, BlocksPastTheTriesAndWaitsWithACondition) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  mu.lock();
  EXPECT_FALSE(mu.try_lock());
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ready; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ready = true;
  mu.unlock();
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace core::spinmutex
