#include "core/common/arc/arc.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace core::arc {

struct ARCTestAccess {
  using Keys = std::vector<std::string>;
  template <class V>
  static Keys Of(const std::list<typename ARC<std::string, V>::Entry*>& l) {
    Keys out;
    for (auto* e : l) out.push_back(e->key);
    return out;
  }
  template <class V>
  static Keys T1(ARC<std::string, V>& a) { return Of<V>(a.t1_); }
  template <class V>
  static Keys T2(ARC<std::string, V>& a) { return Of<V>(a.t2_); }
  template <class V>
  static Keys B1(ARC<std::string, V>& a) { return Of<V>(a.b1_); }
  template <class V>
  static Keys B2(ARC<std::string, V>& a) { return Of<V>(a.b2_); }
  template <class K, class V>
  static int64_t P(ARC<K, V>& a) { return a.p_; }
  template <class K, class V>
  static void SetP(ARC<K, V>& a, int64_t p) { a.p_ = p; }
  template <class V>
  static void AddGhost(ARC<std::string, V>& a, const std::string& key, bool toB1) {
    auto& e = a.cache_[key];
    e.key = key;
    e.ghost = true;
    e.SetMRU(toB1 ? a.b1_ : a.b2_);
  }

  template <class K, class V>
  static void CheckInvariants(ARC<K, V>& a) {
    const int64_t c = a.c_;
    const int64_t t1 = a.Size(a.t1_), t2 = a.Size(a.t2_), b1 = a.Size(a.b1_), b2 = a.Size(a.b2_);
    ASSERT_LE(t1 + t2, c);
    ASSERT_LE(t1 + b1, c);
    ASSERT_LE(t1 + t2 + b1 + b2, 2 * c);
    ASSERT_GE(a.p_, 0);
    ASSERT_LE(a.p_, c);
    if (t1 + t2 < c) {
      ASSERT_EQ(b1, 0);
      ASSERT_EQ(b2, 0);
    }
    ASSERT_EQ(static_cast<int64_t>(a.cache_.size()), t1 + t2 + b1 + b2);
    int64_t live = 0;
    for (auto* l : {&a.t1_, &a.t2_, &a.b1_, &a.b2_}) {
      for (auto* e : *l) {
        ASSERT_EQ(e->ll, l);
        auto it = a.cache_.find(e->key);
        ASSERT_NE(it, a.cache_.end());
        ASSERT_EQ(&it->second, e);
        if (l == &a.b1_ || l == &a.b2_) {
          ASSERT_TRUE(e->ghost);
        }
        if (!e->ghost) ++live;
      }
    }
    ASSERT_EQ(a.len_, live);
  }
};

namespace {

using Keys = ARCTestAccess::Keys;
using A = ARCTestAccess;
using Cache = ARC<std::string, int>;

TEST(ARCTest, FillingPastCapacityDropsTheOldestOutright) {
  Cache a(WithSize(2));
  a.Set("a", 1);
  a.Set("b", 2);
  a.Set("c", 3);
  EXPECT_EQ(A::T1(a), (Keys{"c", "b"}));
  EXPECT_TRUE(A::B1(a).empty());
  EXPECT_FALSE(a.Get("a").second);
  EXPECT_EQ(a.Len(), 2);
}

// The walk-through of adaptation with capacity 2: demotion to b1, a ghost lookup that
// raises p, a ghost record promoted into t2, and a ghost hit on b2 that lowers p.
TEST(ARCTest, AdaptationSequence) {
  Cache a(WithSize(2));
  a.Set("a", 1);
  a.Set("b", 2);
  a.Set("c", 3);
  EXPECT_EQ(a.Get("b"), std::make_pair(2, true));
  a.Set("d", 4);
  EXPECT_EQ(A::T1(a), (Keys{"d"}));
  EXPECT_EQ(A::T2(a), (Keys{"b"}));
  EXPECT_EQ(A::B1(a), (Keys{"c"}));
  // Ghost lookup: not found, p rises, b is demoted to b2, c's ghost goes to t2.
  EXPECT_EQ(a.Get("c"), std::make_pair(0, false));
  EXPECT_EQ(A::P(a), 1);
  EXPECT_EQ(A::T2(a), (Keys{"c"}));
  EXPECT_EQ(A::B2(a), (Keys{"b"}));
  EXPECT_EQ(a.Len(), 1);
  a.Set("c", 33);
  EXPECT_EQ(a.Len(), 2);
  EXPECT_EQ(a.Get("c"), std::make_pair(33, true));
  // New key e: |t1| = p and e not on b2, so t2's back (c) is demoted.
  a.Set("e", 5);
  EXPECT_EQ(A::T1(a), (Keys{"e", "d"}));
  EXPECT_TRUE(A::T2(a).empty());
  EXPECT_EQ(A::B2(a), (Keys{"c", "b"}));
  // b is a ghost on b2: p falls to 0, d is demoted to b1, b joins t2 with its value.
  a.Set("b", 22);
  EXPECT_EQ(A::P(a), 0);
  EXPECT_EQ(A::B1(a), (Keys{"d"}));
  EXPECT_EQ(A::T2(a), (Keys{"b"}));
  EXPECT_EQ(A::T1(a), (Keys{"e"}));
  EXPECT_EQ(a.Get("b"), std::make_pair(22, true));
  A::CheckInvariants(a);
}

TEST(ARCTest, GhostHitsMoveTargetByRatio) {
  struct Case {
    int b1, b2;
    bool hitB1;
    int64_t p0, want;
  };
  // |b1| = 2, |b2| = 5: a b1 hit raises p by 5/2 = 2; the reverse lowers it by 2.
  const Case cases[] = {{2, 5, true, 1, 3}, {5, 2, false, 4, 2}, {2, 5, true, 9, 10}, {5, 2, false, 1, 0},
                        {3, 3, true, 0, 1}};
  for (const Case& c : cases) {
    Cache a(WithSize(10));
    for (int i = 0; i < 10; ++i) a.Set("t" + std::to_string(i), i);
    for (int i = 0; i < 10; ++i) a.Get("t" + std::to_string(i));  // t2 holds all ten
    for (int i = 0; i < c.b1; ++i) A::AddGhost(a, "g1-" + std::to_string(i), true);
    for (int i = 0; i < c.b2; ++i) A::AddGhost(a, "g2-" + std::to_string(i), false);
    A::SetP(a, c.p0);
    const std::string key = c.hitB1 ? A::B1(a).front() : A::B2(a).front();
    EXPECT_FALSE(a.Get(key).second);
    EXPECT_EQ(A::P(a), c.want) << c.b1 << "/" << c.b2 << " p0 " << c.p0;
    EXPECT_EQ(A::T2(a).front(), key);  // the ghost record now leads t2
    EXPECT_EQ(a.Len(), 9);             // one live entry was demoted
  }
}

TEST(ARCTest, ForgetsOldestOfB2WhenTwiceCapacityIsRemembered) {
  Cache a(WithSize(2));
  a.Set("a", 1);
  a.Set("b", 2);
  a.Get("a");
  a.Get("b");     // t2 = b, a
  a.Set("c", 3);  // a demoted to b2
  a.Get("c");     // t2 = c, b; t1 empty
  a.Set("d", 4);  // b demoted: b2 = b, a
  a.Get("d");     // t2 = d, c
  ASSERT_EQ(A::B2(a), (Keys{"b", "a"}));
  ASSERT_TRUE(A::T1(a).empty());
  // Four keys remembered and |t1| + |b1| < c: a is forgotten, then c is demoted.
  a.Set("e", 5);
  EXPECT_EQ(A::B2(a), (Keys{"c", "b"}));
  EXPECT_EQ(A::T1(a), (Keys{"e"}));
  EXPECT_EQ(A::T2(a), (Keys{"d"}));
  A::CheckInvariants(a);
  a.Get("a");  // forgotten: a miss that changes nothing
  EXPECT_EQ(A::P(a), 0);
}

TEST(ARCTest, LookupsOfAbsentKeysChangeNothing) {
  Cache a(WithSize(2));
  a.Set("a", 1);
  EXPECT_FALSE(a.Get("zz").second);
  EXPECT_EQ(A::T1(a), (Keys{"a"}));
  EXPECT_EQ(A::P(a), 0);
}

TEST(ARCTest, StoringLiveKeyReplacesValueAndExpiry) {
  Cache a(WithSize(4));
  a.Set("a", 1);
  a.SetWithExpire("a", 2, clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(700)));
  EXPECT_EQ(A::T2(a), (Keys{"a"}));
  EXPECT_EQ(a.Len(), 1);
  auto [v, exp, ok] = a.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(exp, clock::WallTime(std::chrono::seconds(1700000000)));  // fraction dropped, never enforced
  a.Set("b", 3);
  EXPECT_EQ(std::get<1>(a.GetWithExpire("b")), clock::WallTime{});  // Set stores the epoch
}

TEST(ARCTest, ClearKeepsCapacity) {
  Cache a(WithSize(2));
  a.Set("a", 1);
  a.Set("b", 2);
  a.Clear();
  EXPECT_EQ(a.Len(), 0);
  a.Set("c", 1);
  a.Set("d", 1);
  a.Set("e", 1);
  EXPECT_EQ(a.Len(), 2);
}

// A capacity below 1 keeps nothing instead of failing or growing.
TEST(ARCTest, CapacityBelowOneKeepsNothing) {
  for (int64_t size : {0, -1, -4096}) {
    Cache a(WithSize(size));
    for (int i = 0; i < 100; ++i) a.Set("k" + std::to_string(i), i);
    EXPECT_EQ(a.Len(), 0);
    EXPECT_FALSE(a.Get("k1").second);
  }
  Cache none;
  none.Set("a", 1);
  EXPECT_FALSE(none.Get("a").second);
}

TEST(ARCTest, RandomOperationsKeepInvariants) {
  for (int64_t cap : {1, 2, 3, 8, 17}) {
    Cache a(WithSize(cap));
    std::mt19937 rng(static_cast<unsigned>(cap));
    std::map<std::string, int> lastSet;
    for (int i = 0; i < 20000; ++i) {
      const std::string k = "k" + std::to_string(rng() % (cap * 4 + 3));
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto [v, ok] = a.Get(k);
          if (ok) {
            ASSERT_EQ(v, lastSet.at(k));
          }
          break;
        }
        case 2: {
          const int v = static_cast<int>(rng());
          a.Set(k, v);
          lastSet[k] = v;
          ASSERT_EQ(a.Get(k), std::make_pair(v, true));  // a store is always readable at once
          break;
        }
        default:
          if (rng() % 200 == 0) a.Clear();
          break;
      }
      A::CheckInvariants(a);
      ASSERT_LE(a.Len(), cap);
    }
  }
}

}  // namespace
}  // namespace core::arc
