/*
 * Checks Single's reuse window, joining and Reset against a fake clock, so time passes only when a
 * test advances it. Comparing the whole returned tuple tells a fresh run (last element false) from
 * a shared one (true). Two tests hold an execution open, by a flag or an event, to act while it is
 * in flight.
 */
#include "core/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core::singledo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using R = std::tuple<int, Error, bool>;

class SingleTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
};

TEST_F(SingleTest, ZeroWindowNeverReuses) {
  // Reuse needs elapsed < window; with the clock still, 0 < 0 is false, so the second call runs.
  Single<int> s(clock::Duration(0));
  int runs = 0;
  auto fn = [&] { return std::make_pair(++runs, Error()); };
  EXPECT_EQ(s.Do(fn), R(1, Error(), false));
  EXPECT_EQ(s.Do(fn), R(2, Error(), false));
}

TEST_F(SingleTest, ResultAndErrorReusedWithinWindowOnly) {
  auto s = NewSingle<int>(seconds(10));
  int runs = 0;
  const Error e = Error::New("down");
  auto fn = [&] { return std::make_pair(++runs, e); };
  EXPECT_EQ(s->Do(fn), R(1, e, false));
  fake_.Advance(milliseconds(9999));
  EXPECT_EQ(s->Do(fn), R(1, e, true));
  fake_.SetWall(clock::WallTime{});  // the wall clock does not move the window
  EXPECT_EQ(s->Do(fn), R(1, e, true));
  // Elapsed is now exactly 10000 ms, and 10000 < 10000 fails. The reuses above did not restart the
  // window.
  fake_.Advance(milliseconds(1));
  EXPECT_EQ(s->Do(fn), R(2, e, false));
  EXPECT_EQ(runs, 2);
}

TEST_F(SingleTest, ResetDuringExecutionStartsAnewAndTheOldKeepsNothing) {
  Single<int> s(seconds(10));
  std::atomic<bool> inFirst{false}, release{false};
  R first;
  std::thread a([&] {
    first = s.Do([&] {
      inFirst = true;
      while (!release) std::this_thread::yield();
      return std::make_pair(1, Error());
    });
  });
  while (!inFirst) std::this_thread::yield();
  // Without this the next Do would join the first call and block forever, since release is set
  // only afterwards.
  s.Reset();
  EXPECT_EQ(s.Do([] { return std::make_pair(2, Error()); }), R(2, Error(), false));
  release = true;
  a.join();
  EXPECT_EQ(first, R(1, Error(), false));
  // The result kept is the new execution's; the old one, ending later, kept nothing.
  EXPECT_EQ(s.Do([] { return std::make_pair(3, Error()); }), R(2, Error(), true));
}

TEST_F(SingleTest, AsyncCallersShare) {
  Single<int> s(seconds(1));
  auto gate = std::make_shared<runtime::Event>();
  std::atomic<int> runs{0};
  auto slow = [&, gate]() -> runtime::awaitable<std::pair<int, Error>> {
    runs++;
    co_await gate->Wait();
    co_return std::make_pair(5, Error());
  };
  auto f1 = runtime::SpawnFuture(s.DoAsync(slow));
  while (runs.load() == 0) std::this_thread::yield();
  // The first run has begun, so f2 cannot become the starter. If late, it is still inside the
  // window, as the fake clock stands still.
  auto f2 = runtime::SpawnFuture(s.DoAsync(slow));
  // f2 either joined or (if scheduled late) will reuse; both are shared.
  gate->Set();
  EXPECT_EQ(f1.get(), R(5, Error(), false));
  EXPECT_EQ(f2.get(), R(5, Error(), true));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(SingleTest, ExceptionKeepsNoResult) {
  Single<int> s(seconds(10));
  EXPECT_THROW(s.Do([]() -> std::pair<int, Error> { throw std::runtime_error("x"); }), std::runtime_error);
  // The throw also cleared the call in flight, so this one starts its own run.
  EXPECT_EQ(s.Do([] { return std::make_pair(1, Error()); }), R(1, Error(), false));
}

}  // namespace
}  // namespace core::singledo
