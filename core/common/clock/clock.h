// The one injectable clock of the process: wall time, monotonic time and timers
// on monotonic time. Code that needs time asks Default(); tests install a
// FakeClock and move it by hand, so nothing waits for real time to pass.
//
//   clock::Timer t = clock::Default().ScheduleAfter(std::chrono::seconds(5), [] { ... });
//   if (t.Stop()) { /* the callback will not run */ }
//
//   clock::FakeClock fake;
//   clock::ScopedClock use(&fake);
//   ... start something that schedules a timer ...
//   fake.WaitForTimers(1);                 // the timer is registered
//   fake.Advance(std::chrono::seconds(5)); // runs it, here, synchronously
//
// Timer callbacks must be short and must not block: they run on the clock's
// timer thread (system clock) or inside Advance (fake clock). They typically
// cancel a context or post work to the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/spinmutex/spinmutex.h"

namespace core::clock {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class TimerQueue;

// Handle of one scheduled callback. Copies refer to the same timer; an empty
// handle (default-constructed) stops nothing.
class Timer {
 public:
  Timer() = default;
  // Cancels the callback. True when this call prevented it from running (it
  // had neither started nor been stopped before).
  bool Stop();
  // Whether the callback is still waiting for its time.
  bool Pending() const;

 private:
  friend class TimerQueue;
  struct Entry;
  explicit Timer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

// Timers ordered by due time (then by scheduling order), shared by the clocks.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  Timer Add(MonoTime when, std::function<void()> fn);
  // Takes the earliest timer due at or before `t` out of the queue and marks it
  // fired; returns its callback and due time, or nothing.
  std::optional<std::pair<MonoTime, std::function<void()>>> PopDue(MonoTime t);
  std::optional<MonoTime> Next() const;
  size_t Size() const;
  // Blocks until at least n timers are pending or `limit` (real time) passed.
  bool WaitForSize(size_t n, std::chrono::milliseconds limit) const;
  // Runs timers as real time reaches them, never returning (the system
  // clock's timer thread).
  [[noreturn]] void RunRealTime();

  // A thread's timers of the real-time queue that are due later than
  // kStageAhead (clock.cc): most are stopped long before (the deadline of a
  // read that completes), so they wait in the thread's own list, under its
  // own lock, and reach the shared queue only if they are still there at the
  // timer thread's next look (at most kFlushEvery later).
  struct Stage;

 private:
  friend class Timer;
  using Key = std::pair<MonoTime, uint64_t>;
  std::optional<std::pair<MonoTime, std::function<void()>>> PopDueLocked(MonoTime t);
  static Stage& ThisThreadStage();
  // Moves the timers the threads staged into the queue (mu_ not held).
  void FlushStages();
  // Every thread's timers of the system clock meet at this lock, briefly.
  mutable spinmutex::Mutex mu_;
  mutable std::condition_variable_any changed_;
  std::map<Key, std::shared_ptr<Timer::Entry>> timers_;
  uint64_t seq_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // Calls fn once, at or after the monotonic time `when`. A time already
  // reached fires as soon as the clock runs its timers (at once on the system
  // clock, on the next Advance of a fake clock).
  virtual Timer Schedule(MonoTime when, std::function<void()> fn) const = 0;
  Timer ScheduleAfter(Duration d, std::function<void()> fn) const {
    return Schedule(Mono() + d, std::move(fn));
  }
  // A wall-clock time (a connection deadline, say), measured from now on the
  // monotonic clock: later changes of the wall clock do not move it.
  Timer ScheduleAtWall(WallTime t, std::function<void()> fn) const {
    return Schedule(Mono() + (t - Now()), std::move(fn));
  }
};

// Real time. Timers run on one timer thread, started on first use.
class SystemClock final : public Clock {
 public:
  WallTime Now() const override;
  MonoTime Mono() const override;
  Timer Schedule(MonoTime when, std::function<void()> fn) const override;
};

// A clock that moves only when told to. Thread-safe. Advance runs the timers
// that come due on the calling thread, in order of due time, with the clock set
// to each timer's time while its callback runs; timers scheduled by those
// callbacks fire in the same Advance when they fall inside it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));
  WallTime Now() const override;
  MonoTime Mono() const override;
  Timer Schedule(MonoTime when, std::function<void()> fn) const override;
  void Advance(Duration d);
  void SetWall(WallTime t);
  // Timers waiting for their time.
  size_t PendingTimers() const;
  // When the earliest pending timer is due.
  std::optional<MonoTime> NextTimer() const;
  // Blocks (this thread, not time) until at least n timers are pending, so a
  // test can advance only after a task has scheduled its wait. False when that
  // did not happen within `limit` of real time (a test bug).
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::shared_ptr<TimerQueue> timers_;
};

// The process clock. Defaults to the system clock.
const Clock& Default();
inline WallTime Now() { return Default().Now(); }
inline MonoTime Mono() { return Default().Mono(); }

// Installs `c` as the process clock until the guard is destroyed (tests).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* prev_;
};

}  // namespace core::clock
