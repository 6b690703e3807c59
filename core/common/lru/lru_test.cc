/*
 * Tests LruCache under a fake clock, so that expiry follows set times instead of waiting. The
 * fixture installs the clock at 300 ms past second kT (T in these comments), and its recorder
 * collects what the cache passes to the eviction callback. A typical test stores entries, moves
 * the clock with At, and then checks returned values, the recorded evictions and the recency
 * order, least recent first. The fixed cases cover age, size, stale mode, Compute, cloning and
 * throwing callbacks. The last test runs random operations beside a simple model and compares the
 * two after each step.
 */
#include "core/common/lru/lru.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace core::lru {

// Reads the cache's list and index directly, since looking entries up with Get would change the
// recency order under test. Both helpers lock mu_ themselves, so a caller must not already hold
// it.
struct LruTestAccess {
  template <class K, class V>
  static std::vector<K> Keys(LruCache<K, V>& c) {
    std::lock_guard lk(c.mu_);
    std::vector<K> out;
    for (auto& e : c.list_) out.push_back(e.key);
    return out;
  }
  // List and index must describe the same entries: equal sizes, and each listed key indexed by an
  // iterator to that very node. Sizes alone would miss an index entry pointing at the wrong node.
  // A failed ASSERT returns from this helper only, and the calling test goes on.
  template <class K, class V>
  static void CheckInvariants(LruCache<K, V>& c) {
    std::lock_guard lk(c.mu_);
    ASSERT_EQ(c.index_.size(), c.list_.size());
    for (auto it = c.list_.begin(); it != c.list_.end(); ++it) {
      auto f = c.index_.find(it->key);
      ASSERT_NE(f, c.index_.end());
      ASSERT_EQ(f->second, it);
    }
  }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Keys = std::vector<std::string>;

constexpr int64_t kT = 1700000000;

class LruTest : public ::testing::Test {
 protected:
  // The 300 ms offset shows that ages count from the whole second: an entry of age 600 stored now
  // ends at T+600, not at T+600.3.
  clock::FakeClock fake_{clock::WallTime(seconds(kT) + milliseconds(300))};
  // Must stay below fake_, whose address it takes: members are built in this order and destroyed
  // in reverse.
  clock::ScopedClock scoped_{&fake_};
  std::vector<std::pair<std::string, int>> evicted_;
  // The callback captures this, so a cache using it must not outlive the fixture. The caches here
  // are locals of the test bodies and end first.
  auto Recorder() {
    return WithEvict([this](const std::string& k, const int& v) { evicted_.emplace_back(k, v); });
  }
  void At(int64_t second, int ms = 0) { fake_.SetWall(clock::WallTime(seconds(second) + milliseconds(ms))); }
};

TEST_F(LruTest, EntryLivesUntilItsAgeInWholeSeconds) {
  LruCache<std::string, int> c(WithAge(600), Recorder());
  c.Set("a", 1);  // during second T
  At(kT + 599, 999);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  At(kT + 600);
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  // The failed Get itself removed the entry, and the callback received the stored 1 although the
  // caller got 0.
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  EXPECT_FALSE(c.Exist("a"));
}

TEST_F(LruTest, SetWithExpireDropsTheFraction) {
  LruCache<std::string, int> c(WithAge(600));
  c.SetWithExpire("a", 1, clock::WallTime(seconds(kT + 10) + milliseconds(700)));
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, clock::WallTime(seconds(kT + 10)));
  At(kT + 10);
  EXPECT_FALSE(c.Get("a").second);  // expired from second T+10 on
}

TEST_F(LruTest, WithoutAgeExpiriesAreKeptButNeverEnforced) {
  LruCache<std::string, int> c;
  c.Set("a", 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, clock::WallTime{});
  c.SetWithExpire("b", 2, clock::WallTime(seconds(kT + 1)));
  At(kT + 100000);
  auto [v2, exp2, ok2] = c.GetWithExpire("b");
  EXPECT_TRUE(ok2);
  EXPECT_EQ(v2, 2);
  EXPECT_EQ(exp2, clock::WallTime(seconds(kT + 1)));
}

TEST_F(LruTest, SizeLimitEvictsLeastRecentlyUsed) {
  {
    LruCache<std::string, int> c(WithSize(2), Recorder());
    c.Set("a", 1);
    c.Set("b", 2);
    c.Set("c", 3);
    EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"b", "c"}));
    EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  }
  {
    LruCache<std::string, int> c(WithSize(2));
    c.Set("a", 1);
    c.Set("b", 2);
    // This Get leaves "b" least recent, so storing "c" evicts "b", where the block above lost "a".
    c.Get("a");
    c.Set("c", 3);
    EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"a", "c"}));
  }
}

// A touch of an equal value moves the entry as a Set of it would; another value, or
// no entry, is reported and changes nothing but the recency of what is there.
TEST_F(LruTest, TouchIfEqualMovesOnlyWhatIsThere) {
  LruCache<int, std::string> c(WithSize(3));
  c.Set(1, "a");
  c.Set(2, "b");
  c.Set(3, "c");
  EXPECT_TRUE(c.TouchIfEqual(1, std::string("a")));
  EXPECT_EQ(LruTestAccess::Keys(c), (std::vector<int>{2, 3, 1}));
  // A mismatch still counts as a use: the order 2, 3, 1 becomes 3, 1, 2 while the value stays "b".
  EXPECT_FALSE(c.TouchIfEqual(2, std::string("x")));
  EXPECT_EQ(LruTestAccess::Keys(c), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(c.Get(2).first, "b");
  EXPECT_FALSE(c.TouchIfEqual(9, std::string("a")));
  EXPECT_EQ(c.Len(), 3);
}

TEST_F(LruTest, StoringAnExistingKeyMovesItAndSweepsButNeverEvictsBySize) {
  LruCache<std::string, int> c(WithSize(2), WithAge(10), Recorder());
  c.SetWithExpire("old", 0, clock::WallTime(seconds(kT + 5)));
  c.Set("a", 1);
  // At T+6 "old" (expiry T+5) is past its time and "a" (expiry T+10) is not, so only "old" may go.
  At(kT + 6);
  c.Set("a", 2);  // existing key: no size check, but the sweep removes "old"
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"a"}));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"old", 0}}));
  c.Set("b", 1);
  c.Set("b", 3);
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"a", "b"}));
}

TEST_F(LruTest, SizeEvictionThenSweep) {
  LruCache<std::string, int> c(WithSize(2), WithAge(100), Recorder());
  c.SetWithExpire("y", 1, clock::WallTime(seconds(kT + 50)));
  c.SetWithExpire("x", 2, clock::WallTime(seconds(kT - 1)));  // expired, behind a live front
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"y", "x"}));
  // Three entries now exceed the limit of two, so "y" goes by size although it is live until T+50.
  // That brings "x" to the front, where the sweep finds its expiry T-1 passed and removes it as
  // well. Hence the callback order y, x.
  c.Set("z", 3);
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"z"}));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"y", 1}, {"x", 2}}));
}

TEST_F(LruTest, ExistIgnoresExpiryAndRecency) {
  LruCache<std::string, int> c(WithAge(10));
  c.Set("a", 1);
  c.Set("b", 2);
  At(kT + 20);
  EXPECT_TRUE(c.Exist("a"));
  // Both entries expired at T+10 and are still listed, and "a" has not moved: a lookup that
  // counted as a use would give b, a.
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"a", "b"}));
}

TEST_F(LruTest, StaleModeServesExpiredEntries) {
  LruCache<std::string, int> c(WithAge(10), WithStale(true), Recorder());
  c.Set("a", 1);
  c.Set("b", 2);
  At(kT + 100);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, clock::WallTime(seconds(kT + 10)));
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"b", "a"}));
  // Without stale mode this Set would sweep "a" and "b", both expired since T+10.
  c.Set("c", 3);
  EXPECT_EQ(c.Len(), 3);
  EXPECT_TRUE(evicted_.empty());
}

TEST_F(LruTest, ComputeTable) {
  LruCache<std::string, int> c(WithAge(10), Recorder());
  // Expired entry: removed first, the function sees nothing.
  c.Set("a", 1);
  At(kT + 10);
  auto r = c.Compute("a", [](int v, bool loaded) {
    EXPECT_FALSE(loaded);
    EXPECT_EQ(v, 0);
    return std::make_pair(5, false);
  });
  // The second member tells whether a value is stored afterwards, not whether one was found: the
  // function saw none, yet it is true. The deletions below give false.
  EXPECT_EQ(r, std::make_pair(5, true));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  // Present: update sees the value and renews the age.
  r = c.Compute("a", [](int v, bool loaded) {
    EXPECT_TRUE(loaded);
    return std::make_pair(v + 1, false);
  });
  EXPECT_EQ(r, std::make_pair(6, true));
  EXPECT_EQ(std::get<1>(c.GetWithExpire("a")), clock::WallTime(seconds(kT + 20)));
  // Delete: present removes (callback), absent stores nothing.
  evicted_.clear();
  EXPECT_EQ(c.Compute("a", [](int, bool) { return std::make_pair(0, true); }), std::make_pair(0, false));
  EXPECT_EQ(evicted_, (std::vector<std::pair<std::string, int>>{{"a", 6}}));
  EXPECT_EQ(c.Compute("q", [](int, bool) { return std::make_pair(9, true); }), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("q"));
}

TEST_F(LruTest, GetOrStoreBuildsOnlyOnMiss) {
  LruCache<std::string, int> c(WithAge(10));
  int built = 0;
  // Here the second member tells whether the value was already there, so the call that stores it
  // returns false.
  EXPECT_EQ(c.GetOrStore("a", [&] { return ++built; }), std::make_pair(1, false));
  EXPECT_EQ(c.GetOrStore("a", [&] { return ++built; }), std::make_pair(1, true));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(std::get<1>(c.GetWithExpire("a")), clock::WallTime(seconds(kT + 10)));
}

TEST_F(LruTest, UpdateAgeOnGetRenews) {
  LruCache<uint16_t, int> c(WithAge(10), WithUpdateAgeOnGet());
  c.Set(1, 1);
  // Each hit sets the expiry to now plus 10: the Get at T+8 gives T+18, the one at T+17 gives
  // T+27, and at T+27 the entry is gone. Without renewal the Get at T+17 would already miss.
  At(kT + 8);
  EXPECT_TRUE(c.Get(1).second);
  EXPECT_EQ(std::get<1>(c.GetWithExpire(1)), clock::WallTime(seconds(kT + 18)));
  At(kT + 17);
  EXPECT_TRUE(c.Get(1).second);
  At(kT + 27);
  EXPECT_FALSE(c.Get(1).second);
}

TEST_F(LruTest, ClearCallsNoCallbackAndKeepsSettings) {
  LruCache<std::string, int> c(WithSize(1), Recorder());
  c.Set("a", 1);
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_TRUE(evicted_.empty());
  c.Set("b", 1);
  c.Set("c", 1);
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"c"}));
}

TEST_F(LruTest, CloneToCopiesInOrderWithoutLimits) {
  LruCache<std::string, int> src;
  src.Set("a", 1);
  src.Set("b", 2);
  src.Set("c", 3);
  LruCache<std::string, int> dst(WithSize(1));
  dst.Set("old", 0);
  // The clone replaces "old" and brings three entries into a cache limited to one. The Set of "d"
  // then drops only "a", so dst stays at three.
  src.CloneTo(dst);
  EXPECT_EQ(LruTestAccess::Keys(dst), (Keys{"a", "b", "c"}));
  dst.Set("d", 4);  // one eviction per insertion
  EXPECT_EQ(LruTestAccess::Keys(dst), (Keys{"b", "c", "d"}));
  src.CloneTo(src);  // no-op, no deadlock
  EXPECT_EQ(src.Len(), 3);
}

// After CloneTo the two caches hold their own records: a change through one is not
// seen, nor raced on, through the other.
TEST_F(LruTest, CloneToLeavesIndependentCaches) {
  LruCache<std::string, std::string> src;
  src.Set("k", "v1");
  src.Set("j", "x");
  LruCache<std::string, std::string> dst;
  src.CloneTo(dst);
  dst.Set("k", "v2");
  dst.Delete("j");
  EXPECT_EQ(src.Get("k"), std::make_pair(std::string("v1"), true));
  EXPECT_TRUE(src.Exist("j"));
  EXPECT_EQ(dst.Get("k"), std::make_pair(std::string("v2"), true));
  // Both used at once from two threads, crossing clones both ways: no race, no deadlock.
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) {
      src.Set("k", std::to_string(i));
      src.CloneTo(dst);
    }
  });
  // The two loops clone in opposite directions, which could deadlock if each clone held its
  // source's lock while waiting for the other. The final contents depend on timing, so none are
  // checked.
  for (int i = 0; i < 2000; ++i) {
    dst.Set("k", std::to_string(-i));
    dst.CloneTo(src);
  }
  a.join();
}

TEST_F(LruTest, ThrowingCallbackLeavesCacheUsable) {
  LruCache<std::string, int> c(WithSize(1), WithEvict([](const std::string&, const int&) {
                                 throw std::runtime_error("boom");
                               }));
  c.Set("a", 1);
  // The exception reaches the caller with the change already complete: "a" is out and "b" is in.
  // The calls below also need the lock to be free again.
  EXPECT_THROW(c.Set("b", 2), std::runtime_error);
  EXPECT_EQ(LruTestAccess::Keys(c), (Keys{"b"}));
  EXPECT_THROW(c.Compute("b", [](int, bool) -> std::pair<int, bool> { throw std::logic_error("x"); }),
               std::logic_error);
  EXPECT_EQ(c.Get("b"), std::make_pair(2, true));
}

// Random operations under a moving clock, checked after each against a plain model of
// recency order and expiry.
TEST_F(LruTest, RandomOperationsKeepInvariantsAndMatchModel) {
  // Modes 0 and 2 have no age and differ only in the random seed, mode 1 has an age of 5 seconds,
  // and mode 3 adds stale mode to that age.
  for (int mode = 0; mode < 4; ++mode) {
    const int64_t maxAge = (mode & 1) ? 5 : 0;
    const bool stale = mode == 3;
    const int64_t maxSize = 8;
    LruCache<std::string, int> c(WithSize(maxSize), WithAge(maxAge), WithStale(stale));
    struct M {
      std::string k;
      int v;
      int64_t exp;
    };
    std::vector<M> model;  // front: least recent
    auto now = [&] { return detail::NowSeconds(); };
    auto expired = [&](const M& m) { return !stale && maxAge > 0 && m.exp <= now(); };
    auto find = [&](const std::string& k) {
      return std::find_if(model.begin(), model.end(), [&](const M& m) { return m.k == k; });
    };
    // Stops at the first live entry, so an expired one behind it stays in the model, as it does in
    // the cache.
    auto sweep = [&] {
      while (!model.empty() && expired(model.front())) model.erase(model.begin());
    };
    std::mt19937 rng(mode);
    for (int i = 0; i < 5000; ++i) {
      const std::string k = "k" + std::to_string(rng() % 12);
      const int v = static_cast<int>(rng() % 100);
      switch (rng() % 5) {
        case 0: {  // Get
          auto it = find(k);
          bool want = it != model.end();
          int wantV = 0;
          // An expired hit is removed wherever it stands and then triggers a sweep; a plain miss
          // sweeps nothing.
          if (want && expired(*it)) {
            model.erase(it);
            sweep();
            want = false;
          } else if (want) {
            M m = *it;
            model.erase(it);
            model.push_back(m);
            wantV = m.v;
          }
          ASSERT_EQ(c.Get(k), std::make_pair(wantV, want));
          break;
        }
        case 1:
        case 2: {  // Set (a hidden Get first for an existing key is not part of Set)
          const int64_t exp = maxAge > 0 ? now() + maxAge : 0;
          auto it = find(k);
          // A known key is replaced at the back with no size check. A new key goes in first and
          // may push out the front, 9 entries becoming 8. The sweep has to come last, because that
          // eviction can bring an expired entry to the front.
          if (it != model.end()) {
            model.erase(it);
            model.push_back({k, v, exp});
          } else {
            model.push_back({k, v, exp});
            if (static_cast<int64_t>(model.size()) > maxSize) model.erase(model.begin());
          }
          sweep();
          c.Set(k, v);
          break;
        }
        case 3: {
          auto it = find(k);
          if (it != model.end()) model.erase(it);
          c.Delete(k);
          break;
        }
        default:
          // Steps of 0 to 1499 ms let some operations share a second while ages still run out
          // during the run.
          fake_.Advance(milliseconds(rng() % 1500));
          break;
      }
      LruTestAccess::CheckInvariants(c);
      std::vector<std::string> want;
      for (auto& m : model) want.push_back(m.k);
      ASSERT_EQ(LruTestAccess::Keys(c), want) << "step " << i << " mode " << mode;
      ASSERT_LE(c.Len(), maxSize);
    }
  }
}

}  // namespace
}  // namespace core::lru
