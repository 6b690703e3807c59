#include "core/common/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace core::clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClock, AdvanceFiresDueTimersInOrderAtTheirTime) {
  FakeClock c;
  MonoTime start = c.Mono();
  std::vector<std::pair<std::string, Duration>> fired;
  auto note = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, c.Mono() - start); };
  };
  c.ScheduleAfter(seconds(3), note("c"));
  c.ScheduleAfter(seconds(1), note("a"));
  c.ScheduleAfter(seconds(1), note("a2"));  // same time: scheduling order
  c.ScheduleAfter(seconds(10), note("late"));
  c.Advance(seconds(5));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(std::string("a"), Duration(seconds(1))));
  EXPECT_EQ(fired[1], std::make_pair(std::string("a2"), Duration(seconds(1))));
  EXPECT_EQ(fired[2], std::make_pair(std::string("c"), Duration(seconds(3))));
  EXPECT_EQ(c.Mono() - start, seconds(5));
  EXPECT_EQ(c.PendingTimers(), 1u);
  EXPECT_EQ(c.NextTimer(), start + seconds(10));
}

TEST(FakeClock, TimersScheduledByCallbacksFireInTheSameAdvance) {
  FakeClock c;
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    c.ScheduleAfter(seconds(1), tick);  // a ticker
  };
  c.ScheduleAfter(seconds(1), tick);
  c.Advance(milliseconds(3500));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(c.PendingTimers(), 1u);
}

TEST(FakeClock, WallMovesWithMonoAndSetWallLeavesTimersAlone) {
  FakeClock c(WallTime(seconds(1000)));
  bool fired = false;
  c.ScheduleAfter(seconds(2), [&] { fired = true; });
  c.SetWall(WallTime(seconds(5000)));  // a wall jump is no monotonic time
  c.Advance(seconds(1));
  EXPECT_FALSE(fired);
  EXPECT_EQ(c.Now(), WallTime(seconds(5001)));
  c.Advance(seconds(1));
  EXPECT_TRUE(fired);
}

TEST(Timer, StopReportsWhetherItPreventedTheCall) {
  FakeClock c;
  int calls = 0;
  Timer t = c.ScheduleAfter(seconds(1), [&] { ++calls; });
  EXPECT_TRUE(t.Pending());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());  // second time: nothing left to prevent
  EXPECT_FALSE(t.Pending());
  EXPECT_EQ(c.PendingTimers(), 0u);
  c.Advance(seconds(2));
  EXPECT_EQ(calls, 0);

  Timer fired = c.ScheduleAfter(seconds(1), [&] { ++calls; });
  c.Advance(seconds(1));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fired.Stop());
  EXPECT_FALSE(Timer().Stop());
}

TEST(Timer, StopFromInsideACallbackOfAnotherTimer) {
  FakeClock c;
  bool second = false;
  Timer t2;
  c.ScheduleAfter(seconds(1), [&] { EXPECT_TRUE(t2.Stop()); });
  t2 = c.ScheduleAfter(seconds(2), [&] { second = true; });
  c.Advance(seconds(3));
  EXPECT_FALSE(second);
}

TEST(Timer, StopAfterTheClockIsGoneIsHarmless) {
  Timer t;
  {
    FakeClock c;
    t = c.ScheduleAfter(seconds(1), [] {});
  }
  EXPECT_FALSE(t.Stop());
}

// A clock that goes with timers still pending frees their callbacks (a held
// handle's with the handle), and a held handle then waits for nothing.
TEST(Timer, PendingTimersAreFreedWithTheirClock) {
  auto held = std::make_shared<int>(0);
  Timer kept;
  {
    FakeClock c;
    kept = c.ScheduleAfter(seconds(1), [held] {});
    c.ScheduleAfter(seconds(2), [held] {});  // handle dropped at once
    EXPECT_EQ(held.use_count(), 3);
    EXPECT_TRUE(kept.Pending());
  }
  EXPECT_FALSE(kept.Pending());
  EXPECT_FALSE(kept.Stop());
  kept = Timer();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(FakeClock, WallDeadlineBecomesAMonotonicTimer) {
  FakeClock c;
  bool fired = false;
  c.ScheduleAtWall(c.Now() + seconds(3), [&] { fired = true; });
  c.SetWall(c.Now() + std::chrono::hours(1));  // a wall jump does not fire it
  c.Advance(seconds(2));
  EXPECT_FALSE(fired);
  c.Advance(seconds(1));
  EXPECT_TRUE(fired);
}

TEST(FakeClock, AlreadyDueTimerFiresOnTheNextAdvance) {
  FakeClock c;
  bool fired = false;
  c.Schedule(c.Mono() - seconds(1), [&] { fired = true; });
  EXPECT_FALSE(fired);
  c.Advance(Duration::zero());
  EXPECT_TRUE(fired);
}

TEST(FakeClock, WaitForTimersSeesATimerFromAnotherThread) {
  FakeClock c;
  std::promise<void> done;
  std::thread th([&] { c.ScheduleAfter(seconds(1), [&] { done.set_value(); }); });
  ASSERT_TRUE(c.WaitForTimers(1));
  th.join();
  c.Advance(seconds(1));
  EXPECT_EQ(done.get_future().wait_for(Duration::zero()), std::future_status::ready);
  EXPECT_FALSE(c.WaitForTimers(1, milliseconds(1)));
}

TEST(SystemClock, DueTimerRunsOnTheTimerThread) {
  // A time already reached: runs at once on the timer thread; nothing waits for time.
  std::promise<std::thread::id> ran;
  SystemClock().Schedule(SystemClock().Mono(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(SystemClock, StoppedTimerNeverRuns) {
  SystemClock clk;
  std::atomic<bool> ran{false};
  Timer t = clk.ScheduleAfter(std::chrono::hours(1), [&] { ran = true; });
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(ran);
}

// Timers due 150 ms or more ahead wait in their thread's list until the timer
// thread moves them in: they still run at their time, in order with the others,
// and one stopped from another thread while it waits there never runs.
TEST(SystemClock, LaterTimersRunAtTheirTimeAndStopFromAnyThread) {
  SystemClock clk;
  // The timer thread is running (timers are staged only once it is).
  std::promise<void> up;
  clk.Schedule(clk.Mono(), [&] { up.set_value(); });
  up.get_future().get();
  const MonoTime start = clk.Mono();
  std::mutex mu;
  std::vector<int> order;
  std::vector<MonoTime> at;
  std::promise<void> done;
  auto note = [&](int i) {
    std::lock_guard g(mu);
    order.push_back(i);
    at.push_back(SystemClock().Mono());
    if (order.size() == 2) done.set_value();
  };
  std::atomic<bool> stoppedRan{false};
  Timer stopped;
  std::thread([&] {
    clk.Schedule(start + milliseconds(350), [&] { note(2); });
    stopped = clk.Schedule(start + milliseconds(300), [&] { stoppedRan = true; });
  }).join();
  clk.Schedule(start + milliseconds(250), [&] { note(1); });
  EXPECT_TRUE(stopped.Pending());
  EXPECT_TRUE(std::async(std::launch::async, [&] { return stopped.Stop(); }).get());
  EXPECT_FALSE(stopped.Pending());
  EXPECT_FALSE(stopped.Stop());
  ASSERT_EQ(done.get_future().wait_for(seconds(10)), std::future_status::ready);
  std::lock_guard g(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(at[0], start + milliseconds(250));
  EXPECT_GE(at[1], start + milliseconds(350));
  EXPECT_FALSE(stoppedRan);
}

TEST(ScopedClock, InstallsAndRestores) {
  const Clock* before = &Default();
  {
    FakeClock c;
    ScopedClock use(&c);
    EXPECT_EQ(&Default(), &c);
    EXPECT_EQ(Mono(), c.Mono());
  }
  EXPECT_EQ(&Default(), before);
}

}  // namespace
}  // namespace core::clock
