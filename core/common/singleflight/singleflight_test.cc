/*
 * Checks how calls for one key join, repeat and fail, with plain functions and with coroutines.
 * Several tests make the second call from inside the running function, so the first execution is
 * certainly still in flight. A caller that must block gets a thread of its own, and the test polls
 * the join counter before it lets the execution end.
 */
#include "core/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/runtime/sync.h"

namespace core::singleflight {

// Reads the group's private map under its mutex. An absent key gives -1, so a wait for one joiner
// also waits for the key to appear.
struct GroupTestAccess {
  template <class V>
  static int Dups(Group<V>& g, const std::string& key) {
    std::lock_guard lk(g.s_->mu);
    auto it = g.s_->m.find(key);
    return it == g.s_->m.end() ? -1 : it->second->dups;
  }
};

namespace {

using runtime::RunSync;
using runtime::awaitable;
using R = std::tuple<int, Error, bool>;

// Spins with no time limit. Do raises dups before it blocks on the latch, so once this returns the
// joiner already holds the call and the execution may end.
template <class V>
void WaitForDups(Group<V>& g, const std::string& key, int n) {
  while (GroupTestAccess::Dups(g, key) < n) std::this_thread::yield();
}

TEST(SingleflightTest, ConcurrentCallsShareOneExecution) {
  Group<int> g;
  std::atomic<int> runs{0};
  const Error failure = Error::New("boom");
  R second;
  std::thread joiner;
  auto first = g.Do("k", [&] {
    runs++;
    joiner = std::thread([&] { second = g.Do("k", [&] { return runs++, std::make_pair(2, Error()); }); });
    // Without this wait the function could return and its key be erased before the thread arrives;
    // the thread would then run its own function and runs would reach 2.
    WaitForDups(g, "k", 1);
    return std::make_pair(1, failure);
  });
  joiner.join();
  EXPECT_EQ(runs.load(), 1);
  // The caller that ran the function also reports shared, because dups is 1 when it returns.
  EXPECT_EQ(first, R(1, failure, true));
  EXPECT_EQ(second, R(1, failure, true));
}

TEST(SingleflightTest, FinishedKeysRunAgainUnlessResultsAreKept) {
  Group<int> plain;
  int runs = 0;
  auto fn = [&] { return std::make_pair(++runs, Error::New("e")); };
  EXPECT_EQ(std::get<0>(plain.Do("k", fn)), 1);
  EXPECT_EQ(std::get<0>(plain.Do("k", fn)), 2);

  Group<int> keeping(true);
  runs = 0;
  auto [v1, e1, s1] = keeping.Do("k", fn);
  EXPECT_EQ(v1, 1);
  EXPECT_FALSE(s1);
  auto [v2, e2, s2] = keeping.Do("k", fn);
  EXPECT_EQ(v2, 1);
  EXPECT_EQ(e2, e1);  // the error is kept too
  // A kept result is answered through the join path, which reports shared even though the first
  // call got false.
  EXPECT_TRUE(s2);
  EXPECT_EQ(runs, 1);
  keeping.Forget("k");
  EXPECT_EQ(std::get<0>(keeping.Do("k", fn)), 2);
  keeping.Reset();
  EXPECT_EQ(std::get<0>(keeping.Do("k", fn)), 3);
}

TEST(SingleflightTest, ForgetDuringExecutionStartsASecondOne) {
  Group<int> g;
  std::atomic<int> runs{0};
  R inner;
  auto outer = g.Do("k", [&] {
    runs++;
    g.Forget("k");
    // Forget must come first: with the key still present, this call would wait for the outer
    // execution, which cannot end before this call returns.
    inner = g.Do("k", [&] { return std::make_pair(++runs * 10, Error()); });
    return std::make_pair(1, Error());
  });
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(outer, R(1, Error(), false));
  EXPECT_EQ(inner, R(20, Error(), false));
}

TEST(SingleflightTest, ForgetAndResetOnUnusedGroup) {
  Group<int> g;
  g.Forget("x");
  g.Reset();
  EXPECT_EQ(std::get<0>(g.Do("x", [] { return std::make_pair(5, Error()); })), 5);
}

TEST(SingleflightTest, DoChanDeliversIntoItsQueue) {
  Group<int> g;
  auto ch = g.DoChan("k", []() -> awaitable<std::pair<int, Error>> { co_return std::make_pair(7, Error()); });
  auto r = RunSync(ch->Receive());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Val, 7);
  EXPECT_TRUE(r->Err.IsNil());
  EXPECT_FALSE(r->Shared);
}

TEST(SingleflightTest, MixedCallersJoinEachOther) {
  {
    // DoChan joins an execution of Do: its result says shared.
    Group<int> g;
    std::shared_ptr<Group<int>::Queue> ch;
    auto r = g.Do("k", [&] {
      // The key is in flight, so this coroutine never runs. The queue is attached to Do's
      // execution and receives 3 when that finishes.
      ch = g.DoChan("k", []() -> awaitable<std::pair<int, Error>> { co_return std::make_pair(0, Error()); });
      return std::make_pair(3, Error());
    });
    EXPECT_EQ(r, R(3, Error(), true));
    auto got = RunSync(ch->Receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Val, 3);
    EXPECT_TRUE(got->Shared);
  }
  {
    // Do joins an execution of DoChan and waits for it.
    Group<int> g;
    auto gate = std::make_shared<runtime::Event>();
    auto ch = g.DoChan("k", [gate]() -> awaitable<std::pair<int, Error>> {
      co_await gate->Wait();
      co_return std::make_pair(9, Error());
    });
    R joined;
    std::thread t([&] { joined = g.Do("k", [] { return std::make_pair(-1, Error()); }); });
    // The gate may open only after the join is counted; otherwise the key could be gone and Do
    // would run its own function and return -1.
    WaitForDups(g, "k", 1);
    gate->Set();
    t.join();
    EXPECT_EQ(joined, R(9, Error(), true));
    auto got = RunSync(ch->Receive());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->Shared);
  }
}

TEST(SingleflightTest, ExceptionBecomesPanicErrorForEveryCaller) {
  Group<int> g;
  const Error raised = Error::New("bad state");
  try {
    (void)g.Do("k", [&]() -> std::pair<int, Error> { throw raised; });
    FAIL() << "no exception";
  } catch (const PanicException& p) {
    const std::string text(p.error().Text());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("bad state\n\n", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("bad state\n\n").size());  // a stack follows
    EXPECT_EQ(Unwrap(p.error()), raised);
    ASSERT_NE(As<PanicError>(p.error()), nullptr);
    EXPECT_EQ(As<PanicError>(p.error())->Value(), "bad state");
  }
  // The key is free again.
  EXPECT_EQ(std::get<0>(g.Do("k", [] { return std::make_pair(1, Error()); })), 1);
  // A DoChan caller gets the panic as its error instead of ending the process.
  auto ch = g.DoChan("c", []() -> awaitable<std::pair<int, Error>> {
    throw std::runtime_error("oops");
    // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
    // co_await.
    co_return std::make_pair(0, Error());
  });
  auto got = RunSync(ch->Receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->Err.Text()).rfind("oops\n\n", 0), 0u);
  // Only a thrown core::Error is stored as a cause; a standard exception leaves just its text, so
  // nothing unwraps.
  EXPECT_EQ(Unwrap(got->Err), Error());
}

}  // namespace
}  // namespace core::singleflight
