/*
 * Checks the ring buffer through its public methods: growth and shrinking, order across the wrap,
 * error texts, iteration and bulk copies. Of builds a deque from a list and Items reads it back
 * from front to back, so a test compares contents without knowing where the elements sit in the
 * buffer. PanicText turns a thrown std::logic_error into its text for exact comparison. A long run
 * of pseudo-random pushes and pops is compared with std::deque after each step.
 */
#include "core/common/deque/deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace core::deque {
namespace {

using S = std::vector<std::string>;

template <class T>
std::vector<T> Items(Deque<T>& d) {
  return d.AppendToSlice({});
}

Deque<std::string> Of(const S& items) {
  Deque<std::string> d;
  for (auto& s : items) d.PushBack(s);
  return d;
}

// An empty result means nothing was thrown; an exception of another kind passes through and fails
// the test.
template <class F>
std::string PanicText(F f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

// The ninth push doubles 8 to 16, and popping down to 4 elements reaches the quarter mark and
// brings it back to 8.
TEST(DequeTest, GrowsByDoublingAndShrinksAtAQuarter) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8);
  for (int i = 1; i < 8; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(8);
  EXPECT_EQ(d.Cap(), 16);
  while (d.Len() > 4) d.PopFront();
  EXPECT_EQ(d.Cap(), 8);
  while (d.Len() > 0) d.PopBack();
  EXPECT_EQ(d.Cap(), 8);  // never below the minimum
  Deque<int> b;
  b.SetBaseCap(20);
  b.PushFront(1);
  EXPECT_EQ(b.Cap(), 32);
  Deque<int> c;
  c.SetBaseCap(3);
  c.PushFront(1);
  EXPECT_EQ(c.Cap(), 8);
}

// The count of 3 is p plus two stored copies. It returns to 1 because the popped slots are reset
// and the returned temporaries are destroyed.
TEST(DequeTest, RemovedElementsLeaveNoReference) {
  auto p = std::make_shared<int>(1);
  Deque<std::shared_ptr<int>> d;
  d.PushBack(p);
  d.PushFront(p);
  EXPECT_EQ(p.use_count(), 3);
  d.PopBack();
  d.PopFront();
  EXPECT_EQ(p.use_count(), 1);
}

TEST(DequeTest, PushPopAcrossTheWrap) {
  Deque<int> d;
  std::deque<int> ref;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    switch (rng() % 4) {
      case 0:
        d.PushBack(i);
        ref.push_back(i);
        break;
      case 1:
        d.PushFront(i);
        ref.push_front(i);
        break;
      case 2:
        if (!ref.empty()) {
          ASSERT_EQ(d.PopFront(), ref.front());
          ref.pop_front();
        }
        break;
      default:
        if (!ref.empty()) {
          ASSERT_EQ(d.PopBack(), ref.back());
          ref.pop_back();
        }
        break;
    }
    ASSERT_EQ(d.Len(), static_cast<ptrdiff_t>(ref.size()));
    if (!ref.empty()) {
      ASSERT_EQ(d.Front(), ref.front());
      ASSERT_EQ(d.Back(), ref.back());
      ASSERT_EQ(d.At(static_cast<ptrdiff_t>(ref.size() / 2)), ref[ref.size() / 2]);
    }
    ASSERT_TRUE(d.Cap() == 0 || (d.Cap() & (d.Cap() - 1)) == 0);
  }
}

TEST(DequeTest, MisuseTexts) {
  Deque<int> d;
  EXPECT_EQ(PanicText([&] { d.PopFront(); }), "deque: PopFront() called on empty queue");
  EXPECT_EQ(PanicText([&] { d.PopBack(); }), "deque: PopBack() called on empty queue");
  EXPECT_EQ(PanicText([&] { d.Front(); }), "deque: Front() called when empty");
  EXPECT_EQ(PanicText([&] { d.Back(); }), "deque: Back() called when empty");
  d.PushBack(1);
  EXPECT_EQ(PanicText([&] { d.At(1); }), "deque: index out of range 1 with length 1");
  EXPECT_EQ(PanicText([&] { d.Set(-1, 0); }), "deque: index out of range -1 with length 1");
  EXPECT_EQ(PanicText([&] { d.Grow(-1); }), "deque.Grow: negative count");
}

TEST(DequeTest, InsertRemoveKeepOrder) {
  auto d = Of({"a", "b", "c", "d"});
  // 2 * 2 < 4 is false, so this takes the back branch of Insert: a push at the back, then two
  // swaps.
  d.Insert(2, "x");
  EXPECT_EQ(Items(d), (S{"a", "b", "x", "c", "d"}));
  EXPECT_EQ(d.Remove(1), "b");
  EXPECT_EQ(Items(d), (S{"a", "x", "c", "d"}));
  d.Insert(1, "y");  // front half
  EXPECT_EQ(Items(d), (S{"a", "y", "x", "c", "d"}));
  d.Insert(0, "f");
  d.Insert(99, "z");
  EXPECT_EQ(Items(d), (S{"f", "a", "y", "x", "c", "d", "z"}));
  EXPECT_EQ(d.Remove(5), "d");
  EXPECT_EQ(Items(d), (S{"f", "a", "y", "x", "c", "z"}));
  d.Swap(0, 5);
  EXPECT_EQ(Items(d), (S{"z", "a", "y", "x", "c", "f"}));
}

TEST(DequeTest, Rotate) {
  struct Case {
    ptrdiff_t n;
    S want;
  };
  // Three elements in 8 slots take the path that moves elements. 4 reduces to 1, and -5 to -2,
  // which ends in the same order as 1.
  const Case cases[] = {{1, {"b", "c", "a"}}, {-1, {"c", "a", "b"}}, {3, {"a", "b", "c"}},
                        {4, {"b", "c", "a"}}, {-5, {"b", "c", "a"}}, {0, {"a", "b", "c"}}};
  for (const Case& c : cases) {
    auto d = Of({"a", "b", "c"});
    d.Rotate(c.n);
    EXPECT_EQ(Items(d), c.want) << c.n;
  }
}

TEST(DequeTest, FullBufferFromSlice) {
  Deque<int> d;
  d.CopyInSlice({0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(d.Cap(), 8);
  EXPECT_EQ(d.Len(), 8);
  EXPECT_EQ(d.PopFront(), 0);
  d.PushBack(8);
  EXPECT_EQ(Items(d), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The buffer is full with head_ at slot 1, so this rotation shifts head_ and tail_ without
  // moving an element.
  d.Rotate(1);
  EXPECT_EQ(Items(d), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 1}));
  std::vector<int> out(3);
  EXPECT_EQ(d.CopyOutSlice(out), 3);
  EXPECT_EQ(out, (std::vector<int>{2, 3, 4}));
  Deque<int> e;
  EXPECT_EQ(e.Copy(d), 8);
  EXPECT_EQ(Items(e), Items(d));
  d.CopyInSlice({9});
  EXPECT_EQ(Items(d), (std::vector<int>{9}));
}

TEST(DequeTest, IterationAndSearch) {
  auto d = Of({"a", "b", "a", "c"});
  S seen;
  d.Iter()([&](const std::string& s) { return seen.push_back(s), true; });
  EXPECT_EQ(seen, (S{"a", "b", "a", "c"}));
  seen.clear();
  d.RIter()([&](const std::string& s) { return seen.push_back(s), s != "b"; });
  EXPECT_EQ(seen, (S{"c", "a", "b"}));
  EXPECT_EQ(d.Index([](const std::string& s) { return s == "a"; }), 0);
  EXPECT_EQ(d.RIndex([](const std::string& s) { return s == "a"; }), 2);
  EXPECT_EQ(d.Index([](const std::string& s) { return s == "q"; }), -1);
  // The push happens during the first visit, and the check before the second one throws.
  EXPECT_EQ(PanicText([&] { d.Iter()([&](const std::string&) { return d.PushBack("x"), true; }); }),
            "deque: modified during iteration");
}

TEST(DequeTest, IterPopStopsAfterRemovingTheVisited) {
  auto d = Of({"a", "b", "c", "d"});
  int n = 0;
  // The visitor returns false on its second call, but b has been removed by then, so c and d
  // remain.
  d.IterPopFront()([&](std::string) { return ++n < 2; });
  EXPECT_EQ(Items(d), (S{"c", "d"}));
  S back;
  d.IterPopBack()([&](std::string s) { return back.push_back(s), true; });
  EXPECT_EQ(back, (S{"d", "c"}));
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 8);
}

}  // namespace
}  // namespace core::deque
