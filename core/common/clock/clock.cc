#include "core/common/clock/clock.h"

#include <cstdio>
#include <atomic>
#include <exception>
#include <thread>

namespace core::clock {
namespace {
// Threads in WaitForSize, of any queue (tests waiting for a task's timer).
std::atomic<int> sizeWaiters{0};

// The sleep of the one queue that runs in real time (the system clock's timer
// thread): whether it sleeps and until when. Guarded by that queue's mutex.
std::atomic<const TimerQueue*> realTimeQueue{nullptr};
bool realTimeSleeping = false;
MonoTime realTimeSleepUntil = MonoTime::max();
}  // namespace

struct Timer::Entry {
  std::weak_ptr<TimerQueue> queue;
  TimerQueue::Key key;
  bool pending = true;  // guarded by the queue's mutex
  std::function<void()> fn;
};

bool Timer::Stop() {
  if (!entry_) return false;
  auto q = entry_->queue.lock();
  if (!q) return false;
  // The callback and the queue's node are freed after the lock is released:
  // every thread's timers share that lock, so it is held for the tree's
  // pointers only.
  std::function<void()> fn;
  decltype(q->timers_)::node_type node;
  {
    std::lock_guard lk(q->mu_);
    if (!entry_->pending) return false;
    entry_->pending = false;
    node = q->timers_.extract(entry_->key);
    fn = std::move(entry_->fn);
  }
  // No wake-up: a timer thread waiting for a stopped timer's time wakes then,
  // finds nothing due and waits again; size waiters want more timers, not fewer.
  return true;
}

bool Timer::Pending() const {
  if (!entry_) return false;
  auto q = entry_->queue.lock();
  if (!q) return false;
  std::lock_guard lk(q->mu_);
  return entry_->pending;
}

Timer TimerQueue::Add(MonoTime when, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->queue = weak_from_this();
  e->fn = std::move(fn);
  // The queue's node is made before the lock is taken (its key is set under
  // it): every thread's timers share that lock, so it is held for the tree's
  // pointers only.
  decltype(timers_)::node_type node;
  {
    decltype(timers_) one;
    node = one.extract(one.emplace(Key(when, 0), e).first);
  }
  bool wake;
  {
    std::lock_guard lk(mu_);
    e->key = Key(when, seq_++);
    node.key() = e->key;
    timers_.insert(std::move(node));
    // The timer thread sleeps until the time it took as the earliest: only a
    // timer due before that, or a test waiting for a count, needs it woken. A
    // thread that is not asleep looks at the queue before it sleeps again.
    const bool sleeper = realTimeQueue.load(std::memory_order_relaxed) == this && realTimeSleeping;
    wake = (sleeper && when < realTimeSleepUntil) || sizeWaiters.load(std::memory_order_relaxed) > 0;
  }
  if (wake) changed_.notify_all();
  return Timer(std::move(e));
}

std::optional<std::pair<MonoTime, std::function<void()>>> TimerQueue::PopDueLocked(MonoTime t) {
  if (timers_.empty() || timers_.begin()->first.first > t) return std::nullopt;
  auto node = timers_.extract(timers_.begin());
  Timer::Entry& e = *node.mapped();
  e.pending = false;
  return std::make_pair(e.key.first, std::move(e.fn));
}

std::optional<std::pair<MonoTime, std::function<void()>>> TimerQueue::PopDue(MonoTime t) {
  std::optional<std::pair<MonoTime, std::function<void()>>> r;
  {
    std::lock_guard lk(mu_);
    r = PopDueLocked(t);
  }
  if (r) changed_.notify_all();
  return r;
}

std::optional<MonoTime> TimerQueue::Next() const {
  std::lock_guard lk(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

size_t TimerQueue::Size() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool TimerQueue::WaitForSize(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  sizeWaiters.fetch_add(1, std::memory_order_relaxed);
  bool got = changed_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
  sizeWaiters.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

namespace {
void RunCallback(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "clock: timer callback threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "clock: timer callback threw\n");
  }
}
}  // namespace

void TimerQueue::RunRealTime() {
  std::unique_lock lk(mu_);
  realTimeQueue.store(this, std::memory_order_relaxed);
  for (;;) {
    auto now = std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    if (auto due = PopDueLocked(now)) {
      lk.unlock();
      RunCallback(due->second);
      due->second = nullptr;  // release what the callback holds before relocking
      lk.lock();
      continue;
    }
    realTimeSleeping = true;
    if (timers_.empty()) {
      realTimeSleepUntil = MonoTime::max();
      changed_.wait(lk);
    } else {
      // Copy the deadline: wait_until reads it again after waking, and the
      // entry may be cancelled and freed meanwhile.
      const auto next = timers_.begin()->first.first;
      realTimeSleepUntil = next;
      changed_.wait_until(lk, next);
    }
    realTimeSleeping = false;
  }
}

namespace {
const SystemClock kSystem;
std::atomic<const Clock*> current{&kSystem};

// The system clock's timers: made on first use, never destroyed, so the timer
// thread can outlive every static object.
TimerQueue& SystemTimers() {
  static std::shared_ptr<TimerQueue>* q = [] {
    auto* holder = new std::shared_ptr<TimerQueue>(std::make_shared<TimerQueue>());
    TimerQueue* raw = holder->get();
    std::thread([raw] { raw->RunRealTime(); }).detach();
    return holder;
  }();
  return **q;
}
}  // namespace

WallTime SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}
MonoTime SystemClock::Mono() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}
Timer SystemClock::Schedule(MonoTime when, std::function<void()> fn) const {
  return SystemTimers().Add(when, std::move(fn));
}

FakeClock::FakeClock(WallTime start)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1))), timers_(std::make_shared<TimerQueue>()) {}
WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}
Timer FakeClock::Schedule(MonoTime when, std::function<void()> fn) const {
  return timers_->Add(when, std::move(fn));
}
void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    std::lock_guard lk(mu_);
    target = mono_ + d;
  }
  while (auto due = timers_->PopDue(target)) {
    {
      std::lock_guard lk(mu_);
      if (due->first > mono_) {
        wall_ += due->first - mono_;
        mono_ = due->first;
      }
    }
    RunCallback(due->second);
  }
  std::lock_guard lk(mu_);
  if (target > mono_) {
    wall_ += target - mono_;
    mono_ = target;
  }
}
void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}
size_t FakeClock::PendingTimers() const { return timers_->Size(); }
std::optional<MonoTime> FakeClock::NextTimer() const { return timers_->Next(); }
bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) const {
  return timers_->WaitForSize(n, limit);
}

const Clock& Default() { return *current.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock* c) : prev_(current.exchange(c, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() { current.store(prev_, std::memory_order_release); }

}  // namespace core::clock
