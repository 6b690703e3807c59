// Many threads reading, writing, growing, shrinking and clearing one map at once.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/common/xsync/map.h"

namespace core::xsync {
namespace {

constexpr uint64_t kStable = 200;

uint64_t Val(uint64_t key, uint64_t version) { return key | (version << 32); }
uint64_t KeyOf(uint64_t v) { return v & 0xffffffffull; }

// Writers own disjoint key ranges and check every result against their own model;
// readers check that stable keys are always found with a value of their own key, also
// while the table grows and shrinks; at the end every acknowledged key is present.
TEST(MapStressTest, ConcurrentWritersGrowAndShrinkWhileReadersRead) {
  Map<uint64_t, uint64_t> m;
  for (uint64_t k = 0; k < kStable; ++k) m.Store(k, Val(k, 0));

  constexpr int kWriters = 6;
  constexpr uint64_t kKeysPerWriter = 12000;
  std::atomic<bool> done{false};
  std::vector<std::unordered_map<uint64_t, uint64_t>> models(kWriters);
  std::latch start(kWriters + 3);
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto& model = models[w];
      std::mt19937_64 rng(w + 1);
      const uint64_t base = kStable + static_cast<uint64_t>(w) * kKeysPerWriter;
      start.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        for (uint64_t i = 0; i < kKeysPerWriter; ++i) {
          const uint64_t k = base + i;
          const uint64_t v = Val(k, rng() % 1000);
          auto it = model.find(k);
          const bool present = it != model.end();
          switch (rng() % 4) {
            case 0:
              m.Store(k, v);
              model[k] = v;
              break;
            case 1: {
              auto r = m.LoadOrStore(k, v);
              ASSERT_EQ(r.second, present);
              ASSERT_EQ(r.first, present ? it->second : v);
              if (!present) model[k] = v;
              break;
            }
            case 2: {
              auto r = m.LoadOrStoreFn(k, [&] { return v; });
              ASSERT_EQ(r.second, present);
              if (!present) model[k] = v;
              break;
            }
            default: {
              auto r = m.Compute(k, [&](uint64_t, bool) { return std::make_pair(v, ComputeOp::UpdateOp); });
              ASSERT_TRUE(r.second);
              model[k] = v;
              break;
            }
          }
        }
        // Delete most of them again, which shrinks the table.
        for (uint64_t i = 0; i < kKeysPerWriter; ++i) {
          const uint64_t k = base + i;
          if (rng() % 500 == 0) continue;
          auto it = model.find(k);
          auto r = m.LoadAndDelete(k);
          ASSERT_EQ(r.second, it != model.end());
          if (it != model.end()) {
            ASSERT_EQ(r.first, it->second);
            model.erase(it);
          }
        }
      }
    });
  }
  // One thread replaces the values of stable keys; readers must see old or new.
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (uint64_t version = 1; !done; ++version) {
      for (uint64_t k = 0; k < kStable; k += 3) m.Store(k, Val(k, version));
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      start.arrive_and_wait();
      std::mt19937_64 rng(100 + r);
      int walks = 0;
      while (!done) {
        for (int i = 0; i < 2000; ++i) {
          const uint64_t k = rng() % kStable;
          auto [v, ok] = m.Load(k);
          ASSERT_TRUE(ok) << k;
          ASSERT_EQ(KeyOf(v), k);
        }
        std::vector<int> seen(kStable);
        auto visit = [&](uint64_t k, uint64_t v) {
          EXPECT_EQ(KeyOf(v), k);
          if (k < kStable) seen[k]++;
          return true;
        };
        if (walks++ % 2 == 0) {
          m.Range(visit);
        } else {
          m.RangeRelaxed(visit);
        }
        for (uint64_t k = 0; k < kStable; ++k) ASSERT_EQ(seen[k], 1) << k;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  size_t total = kStable;
  for (auto& model : models) {
    total += model.size();
    for (auto& [k, v] : model) {
      auto [got, ok] = m.Load(k);
      ASSERT_TRUE(ok) << k;
      ASSERT_EQ(got, v);
    }
  }
  EXPECT_EQ(m.Size(), static_cast<int>(total));
  size_t walked = 0;
  m.Range([&](uint64_t, uint64_t) { return ++walked, true; });
  EXPECT_EQ(walked, total);
  EXPECT_GT(m.Stats().TotalGrowths, 0);
  EXPECT_GT(m.Stats().TotalShrinks, 0);
}

// Threads race LoadOrStoreFn on shared keys: each key's function runs exactly once and
// every thread gets the same value for it.
TEST(MapStressTest, LoadOrStoreFnRunsOncePerKeyUnderContention) {
  Map<uint64_t, uint64_t> m;
  constexpr int kThreads = 8;
  constexpr uint64_t kKeys = 4000;
  std::vector<std::atomic<int>> calls(kKeys);
  std::vector<std::vector<uint64_t>> got(kThreads, std::vector<uint64_t>(kKeys));
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (uint64_t i = 0; i < kKeys; ++i) {
        const uint64_t k = (i * 7919 + static_cast<uint64_t>(t)) % kKeys;
        got[t][k] = m.LoadOrStoreFn(k, [&] {
                       calls[k]++;
                       return k * 10 + static_cast<uint64_t>(t);
                     }).first;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t k = 0; k < kKeys; ++k) {
    ASSERT_EQ(calls[k].load(), 1) << k;
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(got[t][k], got[0][k]);
  }
  EXPECT_EQ(m.Size(), static_cast<int>(kKeys));
}

// Clear, DeleteMatching and writers at once: nothing crashes or deadlocks, and once the
// writers stop the count, the walk and the lookups agree.
TEST(MapStressTest, ClearAndDeleteMatchingRaceWriters) {
  Map<uint64_t, uint64_t> m;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 40000; ++i) {
        const uint64_t k = rng() % 5000;
        if (rng() % 3 == 0) {
          m.Delete(k);
        } else {
          m.Store(k, Val(k, 1));
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      m.Clear();
      m.DeleteMatching([](uint64_t k, uint64_t) { return std::make_pair(k % 3 == 0, false); });
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  done = true;
  threads.back().join();
  size_t walked = 0;
  m.Range([&](uint64_t k, uint64_t v) {
    EXPECT_EQ(KeyOf(v), k);
    EXPECT_TRUE(m.Load(k).second);
    return ++walked, true;
  });
  EXPECT_EQ(m.Size(), static_cast<int>(walked));
}

}  // namespace
}  // namespace core::xsync
