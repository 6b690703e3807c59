// Coroutine-aware locks and latches. A wait suspends the task, never a thread;
// waiters are served in arrival order. Each primitive must outlive every wait
// on it (hold it in the object that owns the tasks, or by shared_ptr).
//
//   rt::Mutex mu;
//   {
//     auto guard = co_await mu.ScopedLock();
//     ... // other tasks wait here without blocking a thread
//   }
//   if (Error e = co_await mu.Lock(ctx)) co_return e;   // ends when ctx ends
//   mu.Unlock();
//
//   rt::RWMutex rw;   co_await rw.RLock(); ...; rw.RUnlock();
//
//   rt::WaitGroup wg;
//   wg.Add(2);
//   rt::Spawn([&wg]() -> rt::awaitable<> { ...; wg.Done(); co_return; });
//   co_await wg.Wait();
//
//   rt::Event ready;  ready.Set();  co_await ready.Wait();
//
// A plain wait throws operation_aborted when the awaiting task is cancelled
// through its cancellation slot; the forms taking a Context return ctx.Err()
// when it ends first, and then hold nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/wait.h"

namespace core::runtime {

class Mutex;
class RWMutex;

// Unlocks on destruction; movable.
class [[nodiscard]] MutexGuard {
 public:
  MutexGuard() = default;
  explicit MutexGuard(Mutex* m) : m_(m) {}
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept;
  ~MutexGuard() { Unlock(); }
  void Unlock();
  bool OwnsLock() const { return m_ != nullptr; }

 private:
  Mutex* m_ = nullptr;
};

class Mutex final : private detail::WaitOwner {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<void> Lock();
  // Nil once locked; ctx.Err() when ctx ended first (not locked then).
  awaitable<Error> Lock(Context ctx);
  bool TryLock();
  // Hands the lock to the first waiter, if any.
  void Unlock();
  awaitable<MutexGuard> ScopedLock();
  bool IsLocked();

 private:
  awaitable<detail::WaitStatus> Acquire(const Context* ctx);
  std::mutex& OwnerMutex() override { return mu_; }
  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// Many readers or one writer. A waiting writer holds back new readers, and a
// writer's unlock lets all waiting readers in before the next writer, so
// neither side starves.
class RWMutex final : private detail::WaitOwner {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  awaitable<void> Lock();
  awaitable<Error> Lock(Context ctx);
  bool TryLock();
  void Unlock();
  awaitable<void> RLock();
  awaitable<Error> RLock(Context ctx);
  bool TryRLock();
  void RUnlock();

 private:
  std::mutex& OwnerMutex() override { return mu_; }
  void WaiterLeft(detail::WaitList& list, detail::WakeList& wake) override;
  void AdmitReadersLocked(detail::WakeList& wake);
  awaitable<detail::WaitStatus> AcquireWrite(const Context* ctx);
  awaitable<detail::WaitStatus> AcquireRead(const Context* ctx);
  std::mutex mu_;
  bool writer_ = false;
  int64_t readers_ = 0;
  detail::WaitList writers_;
  detail::WaitList readersWaiting_;
};

// Counts outstanding work; Wait resumes once the count is zero.
class WaitGroup final : private detail::WaitOwner {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // A count below zero is a programming fault (std::logic_error).
  void Add(int64_t delta);
  void Done() { Add(-1); }
  awaitable<void> Wait();
  awaitable<Error> Wait(Context ctx);
  int64_t Count();

 private:
  awaitable<detail::WaitStatus> Await(const Context* ctx);
  std::mutex& OwnerMutex() override { return mu_; }
  std::mutex mu_;
  int64_t count_ = 0;
  detail::WaitList waiters_;
};

// A latch: once Set, every wait (past and future) goes on, until Reset.
class Event final : private detail::WaitOwner {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet();
  awaitable<void> Wait();
  awaitable<Error> Wait(Context ctx);

 private:
  awaitable<detail::WaitStatus> Await(const Context* ctx);
  std::mutex& OwnerMutex() override { return mu_; }
  std::mutex mu_;
  bool set_ = false;
  detail::WaitList waiters_;
};

// Tasks waiting until a condition over state guarded by the owner's std::mutex
// holds. The mutex is held only to check the condition and to register, never
// across the wait; wakers change the state and call WakeAll under it.
//
//   runtime::Condition cond{mu};
//   co_await cond.Wait([&] { return ready || closed; });   // takes mu to check
//   { std::lock_guard g(mu); ready = true; cond.WakeAll(); }
//
// A woken waiter checks its condition again (it may no longer hold).
class Condition final : private detail::WaitOwner {
 public:
  explicit Condition(std::mutex& mu) : mu_(mu) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Returns at once when ready() holds (checked under the mutex), otherwise
  // after the next WakeAll; an abort when the task is cancelled.
  template <class Ready>
  awaitable<void> Wait(Ready ready) {
    detail::QueuedOp op(static_cast<detail::WaitOwner*>(this), &waiters_);
    {
      std::lock_guard lk(mu_);
      if (ready()) co_return;
      waiters_.Push(op);
    }
    detail::WaitStatus s = co_await detail::Suspend(op, nullptr);
    if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
  }
  // Wakes every waiter. Call with the owner's mutex held; the waiters resume
  // on their own executors once it is released.
  void WakeAll() {
    while (detail::QueuedOp* op = waiters_.PopClaimed()) op->Finish(detail::WaitStatus::kReady);
  }

 private:
  std::mutex& OwnerMutex() override { return mu_; }
  std::mutex& mu_;
  detail::WaitList waiters_;
};

}  // namespace core::runtime
