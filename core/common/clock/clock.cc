#include "core/common/clock/clock.h"

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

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
  std::weak_ptr<TimerQueue> queue;  // set once in the queue (a staged timer has none yet)
  TimerQueue::Key key;
  bool pending = true;  // guarded by the queue's mutex (by its stage's while staged)
  std::function<void()> fn;
  // Staging (real-time queue only): the thread's stage it was added to, for
  // good; whether it still waits there, and its links in that list, guarded
  // by the stage's mutex. While staged, the stage's list owns it (self).
  TimerQueue::Stage* home = nullptr;
  bool staged = false;
  Entry* prev = nullptr;
  Entry* next = nullptr;
  std::shared_ptr<Entry> self;
};

namespace {
// Timers due at least this far ahead are staged; the timer thread moves what
// is staged into its queue at least this often while anything may be staged.
// A staged timer thus reaches the queue long before its time, and the timer
// thread moves the stages in before it takes any due timer.
constexpr Duration kStageAhead = std::chrono::milliseconds(150);
constexpr Duration kFlushEvery = std::chrono::milliseconds(50);
// Set by the timer thread while it looks at the stages often; a thread that
// stages a timer while it is clear sets it and wakes the timer thread.
std::atomic<bool> stagingOn{false};
}  // namespace

struct TimerQueue::Stage {
  spinmutex::Mutex mu;
  Timer::Entry* head = nullptr;  // guarded by mu
  bool owned = true;      // guarded by the registry's mutex
  void Link(Timer::Entry* e) {
    e->staged = true;
    e->prev = nullptr;
    e->next = head;
    if (head) head->prev = e;
    head = e;
  }
  void Unlink(Timer::Entry* e) {
    e->staged = false;
    if (e->prev) e->prev->next = e->next;
    else head = e->next;
    if (e->next) e->next->prev = e->prev;
    e->prev = e->next = nullptr;
  }
};

namespace {
// Every thread's stage, never freed: a timer may be stopped from any thread
// after the one that staged it has ended. A new thread takes the stage of one
// that has ended.
struct StageRegistry {
  std::mutex mu;
  std::vector<TimerQueue::Stage*> stages;
};
StageRegistry& Stages() {
  static auto* r = new StageRegistry();
  return *r;
}
}  // namespace

TimerQueue::Stage& TimerQueue::ThisThreadStage() {
  struct Owner {
    Stage* stage = nullptr;
    ~Owner() {
      if (stage == nullptr) return;
      StageRegistry& r = Stages();
      std::lock_guard g(r.mu);
      stage->owned = false;
    }
  };
  thread_local Owner owner;
  if (owner.stage == nullptr) {
    StageRegistry& r = Stages();
    std::lock_guard g(r.mu);
    for (Stage* s : r.stages) {
      if (!s->owned) {
        s->owned = true;
        owner.stage = s;
        break;
      }
    }
    if (owner.stage == nullptr) {
      owner.stage = new Stage();
      r.stages.push_back(owner.stage);
    }
  }
  return *owner.stage;
}

void TimerQueue::FlushStages() {
  // Cleared first: a thread that stages a timer after this look at its stage
  // finds it clear and wakes the timer thread (its stage's lock orders the two).
  stagingOn.store(false);
  bool moved = false;
  StageRegistry& r = Stages();
  std::lock_guard rg(r.mu);
  for (Stage* s : r.stages) {
    std::lock_guard sg(s->mu);
    if (s->head == nullptr) continue;
    moved = true;
    std::lock_guard lk(mu_);
    while (Timer::Entry* e = s->head) {
      s->Unlink(e);
      e->queue = weak_from_this();
      e->key.second = seq_++;
      timers_.emplace(e->key, std::move(e->self));
    }
  }
  if (moved) stagingOn.store(true);
}

bool Timer::Stop() {
  if (!entry_) return false;
  if (TimerQueue::Stage* s = entry_->home) {
    std::shared_ptr<Entry> self;
    std::function<void()> fn;
    {
      std::lock_guard g(s->mu);
      if (entry_->staged) {
        s->Unlink(entry_.get());
        entry_->pending = false;
        self = std::move(entry_->self);
        fn = std::move(entry_->fn);
        return true;  // the callback is freed after the lock is released
      }
    }
  }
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
  if (TimerQueue::Stage* s = entry_->home) {
    std::lock_guard g(s->mu);
    if (entry_->staged) return true;
  }
  auto q = entry_->queue.lock();
  if (!q) return false;
  std::lock_guard lk(q->mu_);
  return entry_->pending;
}

Timer TimerQueue::Add(MonoTime when, std::function<void()> fn) {
  auto e = std::make_shared<Timer::Entry>();
  e->fn = std::move(fn);
  if (realTimeQueue.load(std::memory_order_relaxed) == this &&
      when - std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()) >= kStageAhead) {
    Stage& s = ThisThreadStage();
    e->home = &s;
    e->key = Key(when, 0);
    {
      std::lock_guard g(s.mu);
      e->self = e;
      s.Link(e.get());
    }
    if (!stagingOn.load()) {
      {
        std::lock_guard lk(mu_);
        stagingOn.store(true);
      }
      changed_.notify_all();
    }
    return Timer(std::move(e));
  }
  e->queue = weak_from_this();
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
  bool flush = true;
  for (;;) {
    if (flush) {
      // The staged timers first: none of them is due before it is moved in.
      lk.unlock();
      FlushStages();
      lk.lock();
      flush = false;
    }
    auto now = std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
    if (auto due = PopDueLocked(now)) {
      lk.unlock();
      RunCallback(due->second);
      due->second = nullptr;  // release what the callback holds before relocking
      lk.lock();
      continue;
    }
    realTimeSleeping = true;
    // Copy the deadline: wait_until reads it again after waking, and the
    // entry may be cancelled and freed meanwhile.
    MonoTime next = timers_.empty() ? MonoTime::max() : timers_.begin()->first.first;
    if (stagingOn.load()) next = std::min(next, now + kFlushEvery);
    realTimeSleepUntil = next;
    if (next == MonoTime::max()) {
      changed_.wait(lk);
    } else {
      changed_.wait_until(lk, next);
    }
    realTimeSleeping = false;
    flush = true;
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
