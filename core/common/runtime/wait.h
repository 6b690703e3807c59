// Building blocks of the coroutine primitives: one suspended wait (WaitOp) and a
// FIFO of them (WaitList) guarded by the owning primitive's mutex. Not for use
// outside the runtime package.
//
// Protocol: under its mutex a primitive links an op into a list, unlocks, and
// awaits Suspend(op, ctx). A waker, under the same mutex, takes the first op it
// can Claim(), records the outcome in it, unlocks, and calls Finish(). A context
// ending or the task being cancelled also claims the op, unlinks it (Detach) and
// finishes it. Whoever claims first decides; nobody else touches the op's
// outcome, so no wake-up is lost and none is delivered twice.
//
// A wait needs no heap memory of its own: an op can live in the waiting
// coroutine's frame, because that frame cannot end before the op is finished
// (the suspended task is owned by the handler the op keeps), and nobody touches
// the op once Finish has handed the task back to its executor. Ops whose wakers
// may outlive the waiting call (a timer callback) are shared instead
// (std::make_shared) and awaited through the shared_ptr form of Suspend.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/cancellation_signal.hpp>

#include "core/common/runtime/runtime.h"

namespace core {
class Context;
}

namespace core::runtime::detail {

enum class WaitStatus : uint8_t {
  kReady,        // the waker ended the wait
  kCanceled,     // the awaiting task was cancelled (its cancellation slot)
  kContextDone,  // the context given to Suspend ended
};

class WaitOp {
 public:
  WaitOp() = default;
  virtual ~WaitOp();
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;

  // Takes the right to end the wait; true for exactly one caller.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Ends the wait (after Claim): resumes the task on its executor, or, when the
  // task has not suspended yet, lets it go on at once when it does. The op may
  // be gone as soon as this returns.
  void Finish(WaitStatus s);
  // Claims, detaches and finishes with s; nothing when the wait ended already.
  void Cancel(WaitStatus s);
  // Suspends until Finish. Call at most once; the op must outlive the wait.
  awaitable<WaitStatus> Wait();

  // The stored completion handler's operations (wait.cc).
  enum class HandlerAction : uint8_t { kPost, kDestroy };
  template <class H>
  struct HandlerOps;

 protected:
  // Unlinks the op from whatever would wake it (called after a Claim for a
  // cancellation).
  virtual void Detach() {}

 private:
  template <class H>
  void Park(H handler);

  enum : uint8_t { kIdle, kParked, kFinished };
  static constexpr size_t kHandlerSize = 32;

  std::atomic<bool> claimed_{false};
  std::atomic<uint8_t> state_{kIdle};
  WaitStatus result_ = WaitStatus::kReady;  // written by Finish before state_
  asio::cancellation_slot slot_;            // the task's, when connected
  void (*handlerFn_)(WaitOp&, HandlerAction) = nullptr;
  alignas(std::max_align_t) unsigned char handler_[kHandlerSize];
};

class WaitList;
class QueuedOp;

// Ops claimed under a lock, finished (FinishAll) once it is released. Chained
// through the ops themselves: no memory of its own.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  void push_back(QueuedOp* op);
  bool empty() const { return head_ == nullptr; }

 private:
  friend void FinishAll(WakeList& wake);
  QueuedOp* head_ = nullptr;
  QueuedOp* tail_ = nullptr;
};
void FinishAll(WakeList& wake);

// The owner of a WaitList, told when a waiter leaves the list by cancellation.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Called with the owner's mutex held after a waiter was unlinked; ops put in
  // `wake` are finished (kReady) after the mutex is released.
  virtual void WaiterLeft(WaitList& /*list*/, WakeList& /*wake*/) {}
  virtual std::mutex& OwnerMutex() = 0;
};

class QueuedOp : public WaitOp {
 public:
  QueuedOp(WaitOwner* owner, WaitList* list) : owner_(owner), list_(list) {}

 protected:
  void Detach() override;

 private:
  friend class WaitList;
  friend class WakeList;
  friend void FinishAll(WakeList& wake);
  WaitOwner* owner_;
  WaitList* list_;
  // Guarded by the owner's mutex: the list links, or the wake chain (next_)
  // once the op was popped.
  QueuedOp* prev_ = nullptr;
  QueuedOp* next_ = nullptr;
  bool linked_ = false;
};

// An intrusive FIFO of waiting ops. Every method runs under the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void Push(QueuedOp& op);
  // Removes and returns the first op this call could claim; nullptr when none.
  QueuedOp* PopClaimed();
  template <class Op>
  Op* PopClaimedAs() {
    return static_cast<Op*>(PopClaimed());
  }
  void Erase(QueuedOp& op);
  // Ops linked, counting ones that are being cancelled right now.
  size_t Size() const { return size_; }
  bool Empty() const { return head_ == nullptr; }

 private:
  QueuedOp* head_ = nullptr;
  QueuedOp* tail_ = nullptr;
  size_t size_ = 0;
};

// Awaits op (already linked where its waker finds it). When ctx can end, its
// end finishes the wait with kContextDone. The op must outlive the wait (it
// normally lives in the awaiting coroutine's frame).
awaitable<WaitStatus> Suspend(WaitOp& op, const Context* ctx);
// The same for a shared op, kept alive by the wait.
awaitable<WaitStatus> Suspend(std::shared_ptr<WaitOp> op, const Context* ctx);

// Throws the error a cancelled asio operation throws (operation_aborted).
[[noreturn]] void ThrowAborted();

}  // namespace core::runtime::detail
