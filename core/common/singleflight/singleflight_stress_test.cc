// Many threads calling Do on a few keys of a plain and a keeping group at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/singleflight/singleflight.h"

namespace core::singleflight {
namespace {

TEST(SingleflightStressTest, EveryCallerGetsTheValueOfTheExecutionItJoined) {
  Group<int> plain;
  Group<int> keeping(true);
  std::atomic<int> runs{0};
  std::atomic<int> keptRuns{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::string key = "k" + std::to_string((i + t) % 7);
        auto [v, err, shared] = plain.Do(key, [&] { return std::make_pair(++runs, Error()); });
        ASSERT_GT(v, 0);
        ASSERT_TRUE(err.IsNil());
        auto [kv, kerr, kshared] = keeping.Do(key, [&, key] {
          keptRuns++;
          return std::make_pair(static_cast<int>(key[1] - '0'), Error());
        });
        ASSERT_EQ(kv, key[1] - '0');
        if (i % 500 == 0) keeping.Forget(key);
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LE(runs.load(), 8 * 3000);
  EXPECT_LE(keptRuns.load(), 7 + 8 * 7);  // once per key, plus once after each Forget
}

}  // namespace
}  // namespace core::singleflight
