/*
 * Checks the per-thread pool that recycles coroutine frames, first through direct Allocate and
 * Free calls, then through real tasks run by RunSync. KeptBytes reports what the calling thread's
 * pool holds, so each check has to read it on the thread that did the freeing. Free is given the
 * size again, and any size that rounds up to the same class will do. Expectations that need
 * pooling are skipped or become zero in builds without it.
 */
#include "core/common/runtime/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/runtime.h"

namespace frame_pool_test {

namespace frames = core::runtime::frames;
namespace rt = core::runtime;

// Each test starts from an empty pool on its thread.
class FramePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { frames::Drain(false); }
  void TearDown() override { frames::Drain(false); }
};

TEST_F(FramePoolTest, FreedBlockGoesToTheNextFrameOfItsClassOnly) {
  if (!frames::kPooling) GTEST_SKIP() << "no pooling in this build";
  void* a = frames::Allocate(200);
  frames::Free(a, 200);
  // Kept bytes count the rounded class, not the request: 200 rounds up to 13 * 16 = 208.
  EXPECT_EQ(frames::KeptBytes(), 208u);
  // Another class (224) does not take it; a size of the same class does.
  void* other = frames::Allocate(220);
  EXPECT_NE(other, a);
  void* same = frames::Allocate(193);
  EXPECT_EQ(same, a);
  EXPECT_EQ(frames::KeptBytes(), 0u);
  frames::Free(other, 220);
  frames::Free(same, 193);
  EXPECT_EQ(frames::KeptBytes(), 224u + 208u);
}

TEST_F(FramePoolTest, KeepsABoundedNumberPerClassAndInAll) {
  if (!frames::kPooling) GTEST_SKIP() << "no pooling in this build";
  struct Case {
    size_t size;
    size_t count;
  };
  for (Case c : {Case{64, 100}, Case{2048, 40}, Case{4000, 10}, Case{1, 30}}) {
    SCOPED_TRACE(c.size);
    frames::Drain(false);
    std::vector<void*> blocks;
    // All blocks are taken before the first is freed; freeing each at once would hand the same
    // block back and never reach the caps.
    for (size_t i = 0; i < c.count; ++i) blocks.push_back(frames::Allocate(c.size));
    for (void* b : blocks) frames::Free(b, c.size);
    const size_t cls = (c.size + frames::kGrain - 1) / frames::kGrain * frames::kGrain;
    if (c.size > frames::kClasses * frames::kGrain) {
      EXPECT_EQ(frames::KeptBytes(), 0u);  // large frames are never kept
    } else {
      // The lower cap wins: the block count per class, or the whole blocks that fit the byte
      // budget.
      EXPECT_EQ(frames::KeptBytes(), std::min(frames::kMaxPerClass * cls, frames::kMaxBytes / cls * cls));
    }
  }
  // Many classes together stay under the thread's budget.
  frames::Drain(false);
  // 128 classes with 4 blocks each offer 528384 bytes in total.
  std::vector<std::pair<void*, size_t>> mixed;
  for (size_t s = 16; s <= 2048; s += 16)
    for (int i = 0; i < 4; ++i) mixed.emplace_back(frames::Allocate(s), s);
  for (auto [p, s] : mixed) frames::Free(p, s);
  EXPECT_LE(frames::KeptBytes(), frames::kMaxBytes);
  EXPECT_GT(frames::KeptBytes(), frames::kMaxBytes / 2);
}

TEST_F(FramePoolTest, AFrameFreedOnAnotherThreadJoinsThatThreadsPool) {
  void* a = frames::Allocate(300);
  // Starts at 1 so that the final zero must come from the thread's own reading.
  size_t keptThere = 0, keptAfterEnd = 1;
  std::thread other([&] {
    frames::Free(a, 300);
    keptThere = frames::KeptBytes();
    // The thread's end returns its blocks; frees after it go to the heap.
    frames::Drain(true);
    void* b = frames::Allocate(300);
    frames::Free(b, 300);
    keptAfterEnd = frames::KeptBytes();
  });
  // The join orders the thread's writes before the reads below.
  other.join();
  EXPECT_EQ(frames::KeptBytes(), 0u);
  EXPECT_EQ(keptThere, frames::kPooling ? 304u : 0u);
  EXPECT_EQ(keptAfterEnd, 0u);
}

rt::awaitable<int> Leaf(int x) {
  if (x < 0) throw std::runtime_error("negative");
  co_return x + 1;
}

rt::awaitable<std::string> Middle(int x) {
  int v = co_await Leaf(x);
  int w = co_await Leaf(v);
  co_return std::to_string(w);
}

rt::awaitable<int> Sum(int n, std::shared_ptr<std::atomic<size_t>> kept) {
  int total = 0;
  for (int i = 0; i < n; ++i) {
    std::string s = co_await Middle(i);
    total += std::stoi(s);
  }
  try {
    (void)co_await Leaf(-1);
  } catch (const std::runtime_error&) {
    total = -total;
  }
  // Read inside the task, after the inner frames have ended, because the RunSync caller's thread
  // has a different pool.
  kept->store(frames::KeptBytes());
  co_return total;
}

TEST_F(FramePoolTest, RuntimeTasksRunOnPooledFramesWithinTheBound) {
  auto kept = std::make_shared<std::atomic<size_t>>(0);
  // sum of (i + 2) for i < 100, negated by the caught exception
  EXPECT_EQ(rt::RunSync(Sum(100, kept)), -(99 * 100 / 2 + 200));
  if (frames::kPooling) {
    EXPECT_GT(kept->load(), 0u);
    EXPECT_LE(kept->load(), frames::kMaxBytes);
  } else {
    EXPECT_EQ(kept->load(), 0u);
  }
}

}  // namespace frame_pool_test
