/*
 * Lets coroutines wait for locks, counters and flags by queueing them instead of blocking a
 * thread. The waits here go through TakeOrQueue, which under the owner's mutex either takes the
 * state at once or registers the caller; a releasing call pops waiters under that same mutex and
 * finishes them after letting it go. For locks the releaser records the new holder before waking
 * it, so a woken task already owns what it waited for and does not check again. WaitOrThrow and
 * WaitWithContext turn the wait's status into an exception or an Error.
 */
#include "core/common/runtime/sync.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace core::runtime {

using detail::QueuedOp;
using detail::WaitStatus;
using detail::WakeList;

namespace {

[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "fatal error: %s\n", msg);
  std::abort();
}

// Maps the end of a wait to the result of a Context form.
Error ContextResult(WaitStatus s, const Context& ctx) {
  // Cancellation of the task itself throws even in the Context form; only the end of ctx comes
  // back as an Error.
  if (s == WaitStatus::kCanceled) detail::ThrowAborted();
  if (s == WaitStatus::kContextDone) return ctx.Err();
  return Error();
}

void ThrowIfCanceled(WaitStatus s) {
  if (s == WaitStatus::kCanceled) detail::ThrowAborted();
}

// Takes what the caller waits for at once when `take` (run under the owner's
// mutex) finds it there; otherwise queues the caller on `list` until a waker
// hands it over or ctx ends the wait.
template <class Take>
awaitable<WaitStatus> TakeOrQueue(detail::WaitOwner* owner, detail::WaitList* list, const Context* ctx, Take take) {
  QueuedOp op(owner, list);  // in this frame: the wait needs no heap memory
  {
    std::lock_guard lk(owner->OwnerMutex());
    if (take()) co_return WaitStatus::kReady;
    // Queued in the same critical section as the failed take: were the mutex dropped in between, a
    // release could find the list empty and the wake-up would be lost.
    list->Push(op);
  }
  WaitStatus s = co_await detail::Suspend(op, ctx);
  co_return s;
}

// The plain form of a wait: only the task's own cancellation ends it early.
awaitable<void> WaitOrThrow(awaitable<WaitStatus> wait) { ThrowIfCanceled(co_await std::move(wait)); }

// The Context form: an ended ctx fails at once, and ends a wait in progress.
template <class Acquire>
awaitable<Error> WaitWithContext(Context ctx, Acquire acquire) {
  if (Error e = ctx.Err()) co_return e;
  // ctx is a by-value parameter, so it lives in this frame and the pointer holds for the whole
  // wait. A kReady status gives nil even if ctx has ended meanwhile, as the caller then holds the
  // lock.
  WaitStatus s = co_await acquire(&ctx);
  co_return ContextResult(s, ctx);
}

}  // namespace

// ---- Mutex ----

MutexGuard& MutexGuard::operator=(MutexGuard&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void MutexGuard::Unlock() {
  if (m_ != nullptr) std::exchange(m_, nullptr)->Unlock();
}

awaitable<WaitStatus> Mutex::Acquire(const Context* ctx) {
  // exchange yields the old value: false means the lock was free and is now taken, true leaves it
  // set and queues the caller.
  return TakeOrQueue(this, &waiters_, ctx, [this] { return !std::exchange(locked_, true); });
}

awaitable<void> Mutex::Lock() { return WaitOrThrow(Acquire(nullptr)); }

awaitable<Error> Mutex::Lock(Context ctx) {
  return WaitWithContext(std::move(ctx), [this](const Context* c) { return Acquire(c); });
}

bool Mutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void Mutex::Unlock() {
  QueuedOp* next = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!locked_) Fatal("sync: unlock of unlocked mutex");
    next = waiters_.PopClaimed();
    if (!next) locked_ = false;  // else the lock passes to next as it is
  }
  if (next) next->Finish(WaitStatus::kReady);
}

awaitable<MutexGuard> Mutex::ScopedLock() {
  co_await Lock();
  co_return MutexGuard(this);
}

bool Mutex::IsLocked() {
  std::lock_guard lk(mu_);
  return locked_;
}

// ---- RWMutex ----

void RWMutex::AdmitReadersLocked(WakeList& wake) {
  while (QueuedOp* r = readersWaiting_.PopClaimed()) {
    ++readers_;
    wake.push_back(r);
  }
}

// RUnlock wakes writers only, so readers queued behind a writer that gives up need this to get in.
// Say one reader holds the lock, a writer waits and a second reader queues: when the writer
// leaves, the second reader joins the first.
void RWMutex::WaiterLeft(detail::WaitList& list, WakeList& wake) {
  // A writer that gave up may have been all that held readers back.
  if (&list == &writers_ && writers_.Empty() && !writer_) AdmitReadersLocked(wake);
}

awaitable<WaitStatus> RWMutex::AcquireWrite(const Context* ctx) {
  return TakeOrQueue(this, &writers_, ctx, [this] {
    if (writer_ || readers_ != 0 || !writers_.Empty()) return false;
    writer_ = true;
    return true;
  });
}

awaitable<WaitStatus> RWMutex::AcquireRead(const Context* ctx) {
  return TakeOrQueue(this, &readersWaiting_, ctx, [this] {
    // A waiting writer stops even a task that already holds a read lock, so taking a second one
    // while keeping the first can deadlock.
    if (writer_ || !writers_.Empty()) return false;
    ++readers_;
    return true;
  });
}

awaitable<void> RWMutex::Lock() { return WaitOrThrow(AcquireWrite(nullptr)); }
awaitable<Error> RWMutex::Lock(Context ctx) {
  return WaitWithContext(std::move(ctx), [this](const Context* c) { return AcquireWrite(c); });
}
awaitable<void> RWMutex::RLock() { return WaitOrThrow(AcquireRead(nullptr)); }
awaitable<Error> RWMutex::RLock(Context ctx) {
  return WaitWithContext(std::move(ctx), [this](const Context* c) { return AcquireRead(c); });
}

bool RWMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

bool RWMutex::TryRLock() {
  std::lock_guard lk(mu_);
  if (writer_ || !writers_.Empty()) return false;
  ++readers_;
  return true;
}

void RWMutex::Unlock() {
  WakeList wake;
  {
    std::lock_guard lk(mu_);
    if (!writer_) Fatal("sync: Unlock of unlocked RWMutex");
    writer_ = false;
    // With three readers and two writers queued, readers_ becomes 3 and both writers stay; the
    // last RUnlock then hands over to one of them.
    AdmitReadersLocked(wake);
    if (wake.empty()) {
      if (QueuedOp* w = writers_.PopClaimed()) {
        writer_ = true;
        wake.push_back(w);
      }
    }
  }
  detail::FinishAll(wake);
}

void RWMutex::RUnlock() {
  QueuedOp* w = nullptr;
  {
    std::lock_guard lk(mu_);
    if (readers_ <= 0) Fatal("sync: RUnlock of unlocked RWMutex");
    if (--readers_ == 0) {
      w = writers_.PopClaimed();
      if (w) writer_ = true;
    }
  }
  if (w) w->Finish(WaitStatus::kReady);
}

// ---- WaitGroup ----

void WaitGroup::Add(int64_t delta) {
  WakeList wake;
  {
    std::lock_guard lk(mu_);
    // Checked before the change, so the throw leaves count_ as it was.
    if (count_ + delta < 0) throw std::logic_error("sync: negative WaitGroup counter");
    count_ += delta;
    if (count_ == 0) {
      while (QueuedOp* op = waiters_.PopClaimed()) wake.push_back(op);
    }
  }
  detail::FinishAll(wake);
}

awaitable<WaitStatus> WaitGroup::Await(const Context* ctx) {
  // Nothing is consumed, so one drop to zero releases all waiters. They do not look at count_
  // again: an Add made before they resume does not hold them back.
  return TakeOrQueue(this, &waiters_, ctx, [this] { return count_ == 0; });
}

awaitable<void> WaitGroup::Wait() { return WaitOrThrow(Await(nullptr)); }
awaitable<Error> WaitGroup::Wait(Context ctx) {
  return WaitWithContext(std::move(ctx), [this](const Context* c) { return Await(c); });
}

int64_t WaitGroup::Count() {
  std::lock_guard lk(mu_);
  return count_;
}

// ---- Event ----

void Event::Set() {
  WakeList wake;
  {
    std::lock_guard lk(mu_);
    set_ = true;
    while (QueuedOp* op = waiters_.PopClaimed()) wake.push_back(op);
  }
  detail::FinishAll(wake);
}

void Event::Reset() {
  std::lock_guard lk(mu_);
  // Affects later waits only; waiters already popped by Set still go on.
  set_ = false;
}

bool Event::IsSet() {
  std::lock_guard lk(mu_);
  return set_;
}

awaitable<WaitStatus> Event::Await(const Context* ctx) {
  return TakeOrQueue(this, &waiters_, ctx, [this] { return set_; });
}

awaitable<void> Event::Wait() { return WaitOrThrow(Await(nullptr)); }
awaitable<Error> Event::Wait(Context ctx) {
  return WaitWithContext(std::move(ctx), [this](const Context* c) { return Await(c); });
}

}  // namespace core::runtime
