/*
 * Checks a concurrent hash map from its tag arithmetic up to its table layout, resizing and
 * release of old values, mostly on one thread with a few staged races. The layout tests work out
 * each key's root bucket through MapTestAccess, under the table's own seed, so KeysInRoot can
 * build a chain of a chosen length. Those keys stay in place only while the same table is current,
 * so a test has to pick and store them before a resize or a Clear. The model tests at the end run
 * random operations against a std::unordered_map and compare the two after each phase as well as
 * during it.
 */
#include "core/common/xsync/map.h"

#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::xsync {

// Reaches the internals the layout tests look at.
struct MapTestAccess {
  template <class K, class V>
  static uint64_t Seed(Map<K, V>& m) {
    return m.Current()->seed;
  }
  // Masking with len - 1 picks a bucket because the table length is a power of two. The answer
  // holds for the current table only: a resize changes len and a Clear changes the seed, so roots
  // worked out earlier must not be reused after either.
  template <class K, class V>
  static size_t RootOf(Map<K, V>& m, const K& key) {
    auto* t = m.Current();
    return detail::H1(detail::HashKey(t->seed, key)) & (t->len - 1);
  }
  // A snapshot of one bit in resizeCtl_, which may already have changed when the caller looks at
  // it. ClearDuringGrowStillClears polls it to learn that a grow has begun.
  template <class K, class V>
  static bool ResizeRunning(Map<K, V>& m) {
    return (m.resizeCtl_.load() & 32) != 0;
  }
  template <class K, class V>
  static int64_t Growths(Map<K, V>& m) {
    return m.totalGrowths_.load();
  }
  // The clear test reads this as progress through the old table: once it reaches the old root
  // count, every chunk has been claimed, though not necessarily copied.
  template <class K, class V>
  static int64_t ResizeIdx(Map<K, V>& m) {
    return m.resizeIdx_.load();
  }
};

namespace {

using IntMap = Map<uint64_t, int>;

// Keys whose root bucket in the map's current table is `root`.
std::vector<uint64_t> KeysInRoot(IntMap& m, size_t root, size_t n, uint64_t start = 0) {
  // Candidates are tried in rising order, so the keys are distinct and sorted, and a later call
  // starting at keys.back() + 1 gives keys that do not overlap the first set. The map is only read
  // here. With 32 roots, about 32 candidates are tried for each key found.
  std::vector<uint64_t> keys;
  for (uint64_t k = start; keys.size() < n; ++k) {
    if (MapTestAccess::RootOf(m, k) == root) keys.push_back(k);
  }
  return keys;
}

TEST(MapReadTest, ZeroMapIsEmptyWithMinimalTable) {
  Map<std::string, int> m;
  auto [v, ok] = m.Load("x");
  EXPECT_FALSE(ok);
  // A miss gives a value-initialized V along with false, so callers have to test the flag to tell
  // it from a stored 0.
  EXPECT_EQ(v, 0);
  EXPECT_EQ(m.Size(), 0);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalBuckets, 32);
  EXPECT_EQ(st.EmptyBuckets, 32);
  // 32 root buckets of 5 slots each give 160.
  EXPECT_EQ(st.Capacity, 160);
  EXPECT_EQ(st.Size, 0);
  EXPECT_EQ(st.Counter, 0);
  EXPECT_EQ(st.CounterLen, 8);
  EXPECT_EQ(st.MinEntries, 0);
  EXPECT_EQ(st.MaxEntries, 0);
  EXPECT_EQ(st.TotalGrowths, 0);
  EXPECT_EQ(st.TotalShrinks, 0);
  EXPECT_EQ(st.ToString(),
            "MapStats{\n"
            "RootBuckets:  32\n"
            "TotalBuckets: 32\n"
            "EmptyBuckets: 32\n"
            "Capacity:     160\n"
            "Size:         0\n"
            "Counter:      0\n"
            "CounterLen:   8\n"
            "MinEntries:   0\n"
            "MaxEntries:   0\n"
            "TotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");
}

TEST(MapHashTest, IntegerHashWithSeedOne) {
  const uint64_t h = detail::HashUint64(1, 0);
  // A fixed seed and key pin the hash bit for bit. The expectations below fit a tag made of the
  // low seven bits with the top bit set: the low byte 0xa9 has low bits 0x29, and 0x29 | 0x80 is
  // 0xa9 again.
  EXPECT_EQ(h, 0xca813bf4c7abf0a9ull);
  EXPECT_EQ(detail::H1(h) & 31, 1u);
  EXPECT_EQ(detail::H2(h), 0xa9);
  const uint64_t z = detail::HashUint64(1, 1);
  // Here the key equals the seed and the hash is 0. Its tag must still be 0x80 rather than 0,
  // because a zero tag byte stands for an empty slot.
  EXPECT_EQ(z, 0u);
  EXPECT_EQ(detail::H1(z) & 31, 0u);
  EXPECT_EQ(detail::H2(z), 0x80);
  // Integers of different widths and signs count as integer keys, while bool and enums do not,
  // even an enum with an integer underlying type.
  static_assert(detail::kIsIntKey<uint16_t> && detail::kIsIntKey<int64_t> && !detail::kIsIntKey<bool>);
  enum class Port : uint16_t {};
  static_assert(!detail::kIsIntKey<Port>);
}

TEST(MapHashTest, TagMatchMarksEveryEqualTagAndOnlySlotsZeroToFour) {
  const uint8_t tag = 0xa9;
  struct Case {
    uint64_t tags;
    std::vector<int> mustMark;
  };
  const std::vector<Case> cases = {
      {0x000000000000a981ull, {1}},  // byte 1 matches (byte 0 unrelated)
      {0x000000a9a9a9a9a9ull, {0, 1, 2, 3, 4}},
      {0x0000000000000000ull, {}},
      {0xa9a9a90000000000ull, {}},          // bytes 5..7 are never slots
      {0x000000a9000000a8ull, {4}},         // 0xa8 ^ 0xa9 = 0x01 may borrow, must not hide byte 4
  };
  for (const Case& c : cases) {
    // XOR with the repeated tag turns each equal byte into zero, and MarkZeroBytes sets the 0x80
    // bit of such bytes. In the first case 0xa981 ^ 0xa9a9 is 0x0028, so byte 1 is zero and the
    // mark 0x8000 must appear.
    const uint64_t m = detail::MarkZeroBytes(c.tags ^ detail::Broadcast(tag));
    EXPECT_EQ(m & ~detail::kSlotMask, 0u);
    // Only the required marks are checked. An extra mark is tolerated when there is a true one,
    // since a candidate slot still has its key compared; a missing mark would make a stored key
    // look absent.
    for (int i : c.mustMark) EXPECT_NE(m & (0x80ull << (8 * i)), 0u) << std::hex << c.tags << " slot " << i;
    if (c.mustMark.empty()) {
      // A false candidate is only possible above a true one.
      EXPECT_EQ(m, 0u) << std::hex << c.tags;
    }
  }
  // Bytes 2 and 4 are marked and the lower one wins, so slots are tried in rising order.
  EXPECT_EQ(detail::FirstMarkedByteIndex(0x0000008000800000ull), 2);
  EXPECT_EQ(detail::SetByte(0x1122334455ull, 0xff, 1), 0x112233ff55ull);
}

TEST(MapReadTest, SameTagDifferentKeyIsNotReturned) {
  // Many keys in one chain share tags (7 bits); only the equal key is found.
  IntMap m;
  // 60 entries stay below the 120 at which a 32-root table may grow, so they remain one chain of
  // 12 buckets. With only 128 possible tags, some of the 60 keys are almost certain to share one.
  auto keys = KeysInRoot(m, 3, 60);
  for (size_t i = 0; i < keys.size(); ++i) m.Store(keys[i], static_cast<int>(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto [v, ok] = m.Load(keys[i]);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v, static_cast<int>(i));
  }
  // These keys have the same root but were never stored, so each lookup walks the whole chain and
  // must reject equal tags by comparing keys.
  auto more = KeysInRoot(m, 3, 40, keys.back() + 1);
  for (uint64_t k : more) EXPECT_FALSE(m.Load(k).second);
}

TEST(MapRangeTest, StopsAtFalseAndSkipsEmpty) {
  IntMap m;
  int calls = 0;
  m.Range([&](uint64_t, int) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  for (uint64_t k = 0; k < 10; ++k) m.Store(k, 1);
  // The comma expression counts the call and then returns false, so exactly one of the ten keys is
  // visited.
  m.Range([&](uint64_t, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
  calls = 0;
  m.RangeRelaxed([&](uint64_t, int) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(MapRangeTest, VisitorMayDeleteItsKey) {
  IntMap m;
  for (uint64_t k = 0; k < 500; ++k) m.Store(k, static_cast<int>(k));
  std::map<uint64_t, int> seen;
  // The visitor calls back into the map for the key it was given, so Range cannot be holding that
  // chain's lock while it runs. The deletes may also shrink the table during the walk, and each
  // key must still arrive exactly once.
  m.Range([&](uint64_t k, int v) {
    EXPECT_EQ(static_cast<int>(k), v);
    seen[k]++;
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(seen.size(), 500u);
  for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  EXPECT_EQ(m.Size(), 0);
}

TEST(MapRangeTest, LongChainIsPassedInFull) {
  IntMap m;
  auto keys = KeysInRoot(m, 7, 100);  // 20 buckets in one chain; 100 <= 120 keeps 32 roots
  for (uint64_t k : keys) m.Store(k, 1);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  // MaxEntries counts a whole chain, root and overflow buckets together, which is why it can
  // exceed the 5 slots of one bucket.
  EXPECT_EQ(m.Stats().MaxEntries, 100);
  std::set<uint64_t> got;
  m.Range([&](uint64_t k, int) { return got.insert(k), true; });
  EXPECT_EQ(got.size(), 100u);
  std::set<uint64_t> relaxed;
  // All and AllRelaxed return a callable that takes the visitor, and must cover the same keys as
  // Range.
  m.All()([&](uint64_t k, int) { return relaxed.insert(k), true; });
  EXPECT_EQ(relaxed, got);
  relaxed.clear();
  m.AllRelaxed()([&](uint64_t k, int) { return relaxed.insert(k), true; });
  EXPECT_EQ(relaxed, got);
}

// ---- updates ----

TEST(MapUpdateTest, OperationResults) {
  IntMap m;
  // LoadOrStore
  EXPECT_EQ(m.LoadOrStore(1, 10), std::make_pair(10, false));
  // For the LoadOr calls, the flag tells whether the key was already there. When it is true the
  // stored value comes back and the argument is dropped, here 10 rather than 11.
  EXPECT_EQ(m.LoadOrStore(1, 11), std::make_pair(10, true));
  // LoadOrStoreFn: present key does not call the function
  int called = 0;
  EXPECT_EQ(m.LoadOrStoreFn(1, [&] { return ++called, 12; }), std::make_pair(10, true));
  EXPECT_EQ(called, 0);
  EXPECT_EQ(m.LoadOrStoreFn(2, [&] { return ++called, 20; }), std::make_pair(20, false));
  EXPECT_EQ(called, 1);
  // LoadOrCompute: cancel stores nothing
  EXPECT_EQ(m.LoadOrCompute(3, [] { return std::make_pair(30, true); }), std::make_pair(0, false));
  EXPECT_FALSE(m.Load(3).second);
  EXPECT_EQ(m.LoadOrCompute(3, [] { return std::make_pair(31, false); }), std::make_pair(31, false));
  EXPECT_EQ(m.LoadOrCompute(3, [] { return std::make_pair(32, false); }), std::make_pair(31, true));
  // LoadAndStore
  EXPECT_EQ(m.LoadAndStore(4, 40), std::make_pair(40, false));
  // LoadAndStore returns the value it replaced, 40, while the following Load sees 41. On an absent
  // key, as in the call before, it returns the new value with false.
  EXPECT_EQ(m.LoadAndStore(4, 41), std::make_pair(40, true));
  EXPECT_EQ(m.Load(4), std::make_pair(41, true));
  // LoadAndDelete / Delete
  EXPECT_EQ(m.LoadAndDelete(4), std::make_pair(41, true));
  EXPECT_EQ(m.LoadAndDelete(4), std::make_pair(0, false));
  m.Delete(3);
  // The second Delete finds nothing and has to be a harmless no-op.
  m.Delete(3);
  EXPECT_FALSE(m.Load(3).second);
  // Store of a present key keeps the size
  const int before = m.Size();
  m.Store(1, 100);
  EXPECT_EQ(m.Size(), before);
  EXPECT_EQ(m.Load(1), std::make_pair(100, true));
}

// In all six rows the returned flag says whether the key is present afterwards, not whether it was
// before. Deleting a present key therefore gives its old value with false, and the 7 from the
// callback is used only for UpdateOp.
TEST(MapUpdateTest, ComputeTable) {
  struct Case {
    bool present;
    ComputeOp op;
    std::pair<int, bool> want;
    bool presentAfter;
    int valueAfter;
  };
  const Case cases[] = {
      {false, ComputeOp::UpdateOp, {7, true}, true, 7},
      {false, ComputeOp::CancelOp, {0, false}, false, 0},
      {false, ComputeOp::DeleteOp, {0, false}, false, 0},
      {true, ComputeOp::UpdateOp, {7, true}, true, 7},
      {true, ComputeOp::CancelOp, {5, true}, true, 5},
      {true, ComputeOp::DeleteOp, {5, false}, false, 0},
  };
  for (const Case& c : cases) {
    IntMap m;
    if (c.present) m.Store(9, 5);
    int calls = 0;
    // An absent key reaches the callback as value 0 with loaded false, and the callback must run
    // exactly once whatever operation it picks.
    auto got = m.Compute(9, [&](int old, bool loaded) {
      ++calls;
      EXPECT_EQ(loaded, c.present);
      EXPECT_EQ(old, c.present ? 5 : 0);
      return std::make_pair(7, c.op);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, c.want) << c.present << " " << static_cast<int>(c.op);
    auto [v, ok] = m.Load(9);
    EXPECT_EQ(ok, c.presentAfter);
    EXPECT_EQ(v, c.valueAfter);
    EXPECT_EQ(m.Size(), c.presentAfter ? 1 : 0);
  }
}

TEST(MapUpdateTest, ConcurrentLoadOrStoreFnRunsFunctionOnce) {
  for (int round = 0; round < 20; ++round) {
    Map<std::string, std::shared_ptr<int>> m;
    std::atomic<int> calls{0};
    // The latch lets both threads go together so that their calls overlap; twenty rounds give the
    // race different interleavings.
    std::latch go(2);
    std::pair<std::shared_ptr<int>, bool> r[2];
    std::thread ts[2];
    for (int i = 0; i < 2; ++i) {
      ts[i] = std::thread([&, i] {
        go.arrive_and_wait();
        r[i] = m.LoadOrStoreFn("k", [&] {
          calls++;
          return std::make_shared<int>(i);
        });
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
    // Comparing shared_ptr values compares addresses, so this shows that both threads got the same
    // object. Exactly one of them reports having stored it.
    EXPECT_EQ(r[0].first, r[1].first);
    EXPECT_NE(r[0].second, r[1].second);
  }
}

TEST(MapUpdateTest, CallbackExceptionReleasesTheChain) {
  IntMap m;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit Compute.
  EXPECT_THROW(m.Compute(1, [](int, bool) -> std::pair<int, ComputeOp> { throw std::runtime_error("x"); }),
               std::runtime_error);
  m.Store(1, 2);  // would deadlock if the lock stayed held
  EXPECT_EQ(m.Load(1), std::make_pair(2, true));
}

TEST(MapUpdateTest, DeleteMatchingCountsAndStops) {
  IntMap m;
  for (uint64_t k = 0; k < 1000; ++k) m.Store(k, static_cast<int>(k));
  // The predicate returns two flags: delete this entry, and stop the walk. The even half of 0 to
  // 999 goes, which is 500 entries.
  EXPECT_EQ(m.DeleteMatching([](uint64_t, int v) { return std::make_pair(v % 2 == 0, false); }), 500);
  EXPECT_EQ(m.Size(), 500);
  for (uint64_t k = 0; k < 1000; ++k) EXPECT_EQ(m.Load(k).second, k % 2 == 1);
  int calls = 0;
  // Stopping does not cancel the deletion asked for in the same answer, so this one call removes
  // one entry and leaves 499.
  const int n = m.DeleteMatching([&](uint64_t, int) { return ++calls, std::make_pair(true, true); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(m.Size(), 499);
  const MapStats before = m.Stats();
  EXPECT_EQ(m.DeleteMatching([](uint64_t, int) { return std::make_pair(true, false); }), 499);
  EXPECT_EQ(m.Size(), 0);
  // One shrink request at the end of the walk halves the table once.
  EXPECT_EQ(m.Stats().RootBuckets, before.RootBuckets / 2);
  EXPECT_EQ(m.Stats().TotalShrinks, before.TotalShrinks + 1);
}

// ---- resizing ----

TEST(MapResizeTest, GrowsOnlyWhenAChainIsFullAboveThreshold) {
  IntMap m;
  // 150 keys, at most 5 per root bucket: no chain ever overflows.
  std::vector<uint64_t> keys;
  std::vector<int> perRoot(32);
  // The cap of 5 per root keeps every chain inside its root bucket. 150 entries is over the
  // threshold of 120 and under the 160 slots, so this shows that the count alone does not start a
  // grow.
  for (uint64_t k = 0; keys.size() < 150; ++k) {
    size_t r = MapTestAccess::RootOf(m, k);
    if (perRoot[r] < 5) {
      perRoot[r]++;
      keys.push_back(k);
    }
  }
  for (uint64_t k : keys) m.Store(k, 1);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.Size, 150);
  EXPECT_EQ(st.TotalGrowths, 0);
  // One more key into a full chain with more than 120 entries counted: grow.
  size_t fullRoot = 0;
  while (perRoot[fullRoot] < 5) ++fullRoot;
  // A root holding 5 keys must exist: with at most 4 in each of 32 roots there would be only 128
  // keys, not 150. Starting the search past keys.back() makes sure that the extra key is not
  // stored yet.
  uint64_t extra = KeysInRoot(m, fullRoot, 1, keys.back() + 1)[0];
  m.Store(extra, 2);
  st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 64);
  EXPECT_EQ(st.TotalGrowths, 1);
  EXPECT_EQ(st.Size, 151);
  EXPECT_EQ(m.Size(), 151);
  // The grow moved every entry to a new table, so each old key is looked up again as well as the
  // one that caused it.
  for (uint64_t k : keys) ASSERT_TRUE(m.Load(k).second);
  EXPECT_EQ(m.Load(extra), std::make_pair(2, true));
}

TEST(MapResizeTest, FullChainBelowThresholdGetsOverflowBucket) {
  IntMap m;
  auto keys = KeysInRoot(m, 0, 11);
  for (uint64_t k : keys) m.Store(k, 1);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  // 11 keys at 5 per bucket need three buckets, 5 + 5 + 1. One is the root, so two overflow
  // buckets join the 32 roots.
  EXPECT_EQ(st.TotalBuckets, 34);
  EXPECT_EQ(st.MaxEntries, 11);
}

TEST(MapResizeTest, ShrinksWhenADeleteEmptiesABucketAtLowCount) {
  IntMap m;
  uint64_t k = 0;
  while (m.Stats().RootBuckets < 64) m.Store(k++, 1);
  ASSERT_EQ(m.Stats().RootBuckets, 64);
  // Keep three stored keys: two sharing a root bucket, one alone.
  const uint64_t end = k;
  std::map<size_t, std::vector<uint64_t>> byRoot;
  // Grouping happens after the grow, so the roots are those of the 64-bucket table from which the
  // keys will be deleted. The stored keys are exactly those below end.
  for (uint64_t x = 0; x < end; ++x) byRoot[MapTestAccess::RootOf(m, x)].push_back(x);
  std::vector<uint64_t> pair;
  size_t ra = 0;
  for (auto& [r, ks] : byRoot) {
    if (ks.size() >= 2) {
      ra = r;
      pair = {ks[0], ks[1]};
      break;
    }
  }
  ASSERT_EQ(pair.size(), 2u);
  uint64_t lone = 0;
  while (MapTestAccess::RootOf(m, lone) == ra) ++lone;
  for (uint64_t x = 0; x < end; ++x) {
    // Many buckets become empty during these deletes, yet the table must stay at 64. Three entries
    // are left at the end, one too many for a shrink.
    if (x != pair[0] && x != pair[1] && x != lone) m.Delete(x);
  }
  ASSERT_EQ(m.Size(), 3);
  ASSERT_EQ(m.Stats().RootBuckets, 64);
  EXPECT_EQ(m.Stats().TotalShrinks, 0);
  // Deleting one of the pair leaves its bucket occupied: no shrink, though 2 remain.
  m.Delete(pair[0]);
  EXPECT_EQ(m.Stats().RootBuckets, 64);
  // Put it back, then delete the lone key: its bucket empties, 2 remain: shrink.
  m.Store(pair[0], 1);
  m.Delete(lone);
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.TotalShrinks, 1);
  // The shrink copied the remaining entries into the smaller table, so both keys of the pair must
  // still be found there.
  EXPECT_TRUE(m.Load(pair[0]).second);
  EXPECT_TRUE(m.Load(pair[1]).second);
  // A map of 32 root buckets never shrinks.
  m.Delete(pair[0]);
  m.Delete(pair[1]);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  EXPECT_EQ(m.Stats().TotalShrinks, 1);
}

TEST(MapResizeTest, ClearResetsTableAndSeedKeepsCounters) {
  IntMap m;
  for (uint64_t k = 0; k < 2000; ++k) m.Store(k, 1);
  MapStats before = m.Stats();
  ASSERT_GT(before.RootBuckets, 32);
  // Read before the Clear so that it can be compared afterwards. A new seed places the same keys
  // in different buckets.
  const uint64_t seed = MapTestAccess::Seed(m);
  m.Clear();
  MapStats st = m.Stats();
  EXPECT_EQ(st.RootBuckets, 32);
  EXPECT_EQ(st.Size, 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(st.TotalGrowths, before.TotalGrowths);
  // Clear puts a 32-root table in place of a larger one, but this does not count as a shrink.
  EXPECT_EQ(st.TotalShrinks, before.TotalShrinks);
  EXPECT_NE(MapTestAccess::Seed(m), seed);
  EXPECT_FALSE(m.Load(5).second);
  m.Store(5, 6);
  EXPECT_EQ(m.Load(5), std::make_pair(6, true));
}

// A Clear that starts while a grow is copying waits for it and then clears: the entries
// must not survive.
TEST(MapResizeTest, ClearDuringGrowStillClears) {
  IntMap m;
  uint64_t next = 0;
  // Fill to a table of 1024 roots with more entries than its grow threshold (3840).
  while (m.Size() <= 3840) m.Store(next++, 1);
  ASSERT_EQ(m.Stats().RootBuckets, 1024);
  // A key of the first chunk of chains; its chain lock is held by a slow Compute.
  uint64_t held = 0;
  while (MapTestAccess::RootOf(m, held) >= 64) ++held;
  const size_t heldRoot = MapTestAccess::RootOf(m, held);
  std::atomic<bool> inCallback{false}, release{false};
  std::thread holder([&] {
    // The callback runs with its chain locked, so the grow cannot finish copying that chain until
    // release is set. This keeps the resize open for as long as the test needs. CancelOp then
    // leaves the entry as it was.
    m.Compute(held, [&](int v, bool) {
      inCallback = true;
      while (!release) std::this_thread::yield();
      return std::make_pair(v, ComputeOp::CancelOp);
    });
  });
  while (!inCallback) std::this_thread::yield();
  // Writers insert new keys (avoiding the held chain) until one finds a full chain: grow.
  const int64_t growths = MapTestAccess::Growths(m);
  std::thread grower([&, start = next] {
    for (uint64_t k = start; MapTestAccess::Growths(m) == growths; ++k) {
      // Storing into heldRoot would block on the held lock, perhaps before a grow has started. The
      // main thread would then wait for ResizeRunning forever and never set release.
      if (MapTestAccess::RootOf(m, k) != heldRoot) m.Store(k, 2);
    }
  });
  while (!MapTestAccess::ResizeRunning(m)) std::this_thread::yield();
  std::thread clearer([&] { m.Clear(); });
  // The clearer joins the copy; once every chunk is claimed, it is inside the resize.
  while (MapTestAccess::ResizeIdx(m) < 1024) std::this_thread::yield();
  // Must come before the joins: the holder spins on this flag, and the copy, which the grower and
  // the clearer wait for, needs the chain that the holder has locked.
  release = true;
  holder.join();
  clearer.join();
  grower.join();
  // Only keys the grower stored after the clear can remain.
  for (uint64_t k = 0; k < next; ++k) ASSERT_FALSE(m.Load(k).second) << k;
  EXPECT_EQ(m.Stats().TotalGrowths, growths + 1);  // the grow the clear waited for
  EXPECT_EQ(m.Stats().RootBuckets, 32);
}

TEST(MapResizeTest, ParallelismGivesHelperLimit) {
  const std::pair<uint32_t, int32_t> cases[] = {{1, 1}, {2, 1}, {4, 3}, {8, 7}, {32, 31}, {64, 31}};
  // The expected limits are one less than the parallelism, kept between 1 and 31: 1 gives 0 and is
  // raised to 1, 8 gives 7, and 64 gives 63 and is cut to 31.
  for (auto [p, want] : cases) EXPECT_EQ(ResizeHelperLimitFor(p), want) << p;
  EXPECT_GE(resizeHelperLimit(), 1);
  EXPECT_LE(resizeHelperLimit(), 31);
}

// ---- values and reclamation ----

TEST(MapReclaimTest, ReplacedAndRemovedValuesAreReleased) {
  auto v1 = std::make_shared<int>(1);
  auto v2 = std::make_shared<int>(2);
  {
    Map<std::string, std::shared_ptr<int>> m;
    m.Store("a", v1);
    m.Store("a", v2);  // v1's record retired
    m.Store("b", v1);
    m.Delete("b");  // retired again
    for (int i = 0; i < 3000; ++i) m.Store(std::to_string(i), v2);  // grows, drops old tables
    m.Clear();
    // Replaced and deleted records are released later, not inside Store or Delete, so the counts
    // are exact only after Synchronize. A count of 1 then means that only the local v1 is left.
    epoch::Synchronize();
    EXPECT_EQ(v1.use_count(), 1);
    m.Store("c", v1);
    EXPECT_EQ(v1.use_count(), 2);
  }
  // The map has just been destroyed, and what it still held, v1 under "c" among it, must be
  // released before the counts are read.
  epoch::Synchronize();
  EXPECT_EQ(v1.use_count(), 1);
  EXPECT_EQ(v2.use_count(), 1);
}

// Waits (bounded) until `w` has been released; the reclaimer works on its own time.
bool ReleasedSoon(const std::weak_ptr<int>& w) {
  // Up to 10000 sleeps of 1 ms allow at least ten seconds before giving up, but the loop returns
  // as soon as the value is gone.
  for (int i = 0; i < 10000; ++i) {
    if (w.expired()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(MapReclaimTest, ADeletedValueIsReleasedWithNoFurtherMapTraffic) {
  Map<int, std::shared_ptr<int>> m;
  auto v = std::make_shared<int>(7);
  // The weak_ptr watches the value without owning it, and moving v into the map leaves the test no
  // reference that would keep it alive.
  std::weak_ptr<int> w = v;
  m.Store(1, std::move(v));
  m.Delete(1);
  // One record retired, far from any batch, and no map is touched again.
  EXPECT_TRUE(ReleasedSoon(w));
}

TEST(MapReclaimTest, ARangeVisitorHoldsBackNoReclamation) {
  Map<int, std::shared_ptr<int>> m;
  m.Store(1, std::make_shared<int>(1));
  bool released = false;
  m.Range([&](int, const std::shared_ptr<int>&) {
    // While the visitor runs, a value stored and deleted meanwhile still goes.
    auto v = std::make_shared<int>(2);
    std::weak_ptr<int> w = v;
    m.Store(2, std::move(v));
    m.Delete(2);
    // The wait happens inside the visitor on purpose. If the walk held back reclamation while
    // calling it, the value could not be released before the wait ran out, and released would stay
    // false.
    released = ReleasedSoon(w);
    return false;
  });
  EXPECT_TRUE(released);
}

TEST(MapSetTest, KeysAlone) {
  Set<uint16_t> s;
  // A Set is used through the same calls as a Map, with {} passed as the value.
  s.Store(80, {});
  EXPECT_TRUE(s.Load(80).second);
  EXPECT_FALSE(s.Load(81).second);
  EXPECT_TRUE(s.LoadAndDelete(80).second);
  EXPECT_EQ(s.Size(), 0);
}

struct SockAddr {
  std::array<uint64_t, 2> ip{};
  uint32_t zone = 0;
  uint16_t port = 0;
  bool operator==(const SockAddr&) const = default;
  uint64_t Hash(uint64_t seed) const {
    // Every field that operator== compares goes into the hash, and equal keys must hash equally.
    // The 16 bytes are the two words of ip; zone and port are mixed in by value, so the padding
    // after port is not read.
    return maphash::Fold(maphash::Bytes(seed, ip.data(), 16) ^ zone, 0x9e3779b97f4a7c15ull ^ port);
  }
};

TEST(MapSetTest, SelfHashingKeys) {
  Set<SockAddr> s;
  for (uint16_t p = 0; p < 300; ++p) s.Store(SockAddr{{1, 2}, 0, p}, {});
  for (uint16_t p = 0; p < 300; ++p) EXPECT_TRUE(s.Load(SockAddr{{1, 2}, 0, p}).second);
  // Port 5 was stored with zone 0, so only the zone differs and the lookup must miss.
  EXPECT_FALSE(s.Load(SockAddr{{1, 2}, 1, 5}).second);
}

// ---- randomized model test ----

template <class K>
K MakeKey(uint64_t i) {
  if constexpr (std::is_same_v<K, std::string>) {
    return "k" + std::to_string(i);
  } else {
    return static_cast<K>(i);
  }
}

template <class K>
void RunModel(uint64_t seed) {
  Map<K, int> m;
  std::unordered_map<K, int> ref;
  std::mt19937_64 rng(seed);
  auto checkAll = [&] {
    ASSERT_EQ(m.Size(), static_cast<int>(ref.size()));
    std::unordered_map<K, int> seen;
    // A key passed twice makes emplace return false, which ends the walk. Comparing the maps
    // afterwards also finds missing keys and wrong values.
    m.Range([&](const K& k, int v) { return seen.emplace(k, v).second; });
    ASSERT_EQ(seen, ref);
    seen.clear();
    m.RangeRelaxed([&](const K& k, int v) { return seen.emplace(k, v).second; });
    ASSERT_EQ(seen, ref);
    MapStats st = m.Stats();
    ASSERT_EQ(st.Size, static_cast<int>(ref.size()));
    ASSERT_EQ(st.Counter, static_cast<int>(ref.size()));
  };
  // Phases move the key range up and down so the table grows and shrinks.
  const uint64_t spans[] = {50, 3000, 200, 6000, 10, 1500, 2};
  int step = 0;
  for (uint64_t span : spans) {
    for (int i = 0; i < 6000; ++i, ++step) {
      const K k = MakeKey<K>(rng() % span);
      const int v = static_cast<int>(rng() % 1000);
      auto it = ref.find(k);
      const bool present = it != ref.end();
      // The expected results come from the reference before the operation changes it, with 0 for
      // an absent key as the map itself returns.
      const int old = present ? it->second : 0;
      // Spans up to 200 use all nine cases; larger ones use only 0 to 5, so bulk deletes and Clear
      // do not keep emptying a table that is meant to grow.
      switch (rng() % (span <= 200 ? 9 : 6)) {
        case 0:
          m.Store(k, v);
          ref[k] = v;
          break;
        case 1:
          ASSERT_EQ(m.LoadOrStore(k, v), std::make_pair(present ? old : v, present));
          if (!present) ref[k] = v;
          break;
        case 2:
          ASSERT_EQ(m.LoadAndStore(k, v), std::make_pair(present ? old : v, present));
          ref[k] = v;
          break;
        case 3: {
          ComputeOp op = static_cast<ComputeOp>(rng() % 3);
          auto got = m.Compute(k, [&](int o, bool loaded) {
            EXPECT_EQ(loaded, present);
            EXPECT_EQ(o, old);
            return std::make_pair(v, op);
          });
          if (op == ComputeOp::UpdateOp) {
            ASSERT_EQ(got, std::make_pair(v, true));
            ref[k] = v;
          } else if (op == ComputeOp::DeleteOp) {
            ASSERT_EQ(got, std::make_pair(old, false));
            ref.erase(k);
          } else {
            // A cancelled Compute returns the entry as it stands, or 0 with false if there is
            // none, and the reference is left alone.
            ASSERT_EQ(got, std::make_pair(old, present));
          }
          break;
        }
        case 4:
        case 5:
          // Two case labels share this branch, which makes a delete twice as likely as any other
          // single operation.
          ASSERT_EQ(m.LoadAndDelete(k), std::make_pair(old, present));
          ref.erase(k);
          break;
        case 6:
          ASSERT_EQ(m.Load(k), std::make_pair(old, present));
          break;
        case 7: {
          const int mod = 2 + static_cast<int>(rng() % 5);
          int want = 0;
          for (auto r = ref.begin(); r != ref.end();) {
            if (r->second % mod == 0) {
              // erase returns the next iterator, so the loop moves on by itself only when nothing
              // was erased. The reference is swept first to get the count that DeleteMatching has
              // to report.
              r = ref.erase(r);
              ++want;
            } else {
              ++r;
            }
          }
          ASSERT_EQ(m.DeleteMatching([&](const K&, int x) { return std::make_pair(x % mod == 0, false); }), want);
          break;
        }
        default:
          // Clearing only once in 50 of these draws leaves the map time to fill up again between
          // clears.
          if (rng() % 50 == 0) {
            m.Clear();
            ref.clear();
          }
          break;
      }
      // step runs on across phases, so the checks fall at different points in each one; the call
      // after the inner loop adds one at every phase end.
      if (step % 997 == 0) checkAll();
    }
    checkAll();
  }
  for (auto& [k, v] : ref) ASSERT_EQ(m.Load(k), std::make_pair(v, true));
}

TEST(MapModelTest, IntegerKeysAgainstReference) {
  // The fixed seeds make the sequence of keys, values and operations the same on every run.
  for (uint64_t s = 1; s <= 3; ++s) RunModel<uint32_t>(s);
}

TEST(MapModelTest, TextKeysAgainstReference) {
  // Random draws do not depend on the key type, so the text keys go through the same operations as
  // the integer ones, with "k5" in place of 5.
  for (uint64_t s = 1; s <= 3; ++s) RunModel<std::string>(s);
}

}  // namespace
}  // namespace core::xsync
