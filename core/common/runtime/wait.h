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
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  WaitOp();
  virtual ~WaitOp();
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;

  // Takes the right to end the wait; true for exactly one caller.
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Ends the wait (after Claim): resumes the task on its executor, or, when the
  // task has not suspended yet, lets it go on at once when it does.
  void Finish(WaitStatus s);
  // Claims, detaches and finishes with s; nothing when the wait ended already.
  void Cancel(WaitStatus s);
  // Suspends until Finish. Call at most once.
  Task<WaitStatus> Wait();

  struct Handler;

 protected:
  // Unlinks the op from whatever would wake it (called after a Claim for a
  // cancellation).
  virtual void Detach() {}

 private:
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::optional<WaitStatus> result_;
  std::unique_ptr<Handler> handler_;
};

class WaitList;
class QueuedOp;
// Ops claimed under a lock, finished once it is released.
using WakeList = std::vector<std::shared_ptr<QueuedOp>>;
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
  WaitOwner* owner_;
  WaitList* list_;
  std::list<std::shared_ptr<QueuedOp>>::iterator pos_;
  bool linked_ = false;  // guarded by the owner's mutex
};

// Every method runs under the owner's mutex.
class WaitList {
 public:
  void Push(std::shared_ptr<QueuedOp> op);
  // Removes and returns the first op this call could claim; nullptr when none.
  std::shared_ptr<QueuedOp> PopClaimed();
  template <class Op>
  std::shared_ptr<Op> PopClaimedAs() {
    return std::static_pointer_cast<Op>(PopClaimed());
  }
  void Erase(QueuedOp& op);
  // Ops linked, counting ones that are being cancelled right now.
  size_t Size() const { return ops_.size(); }
  bool Empty() const { return ops_.empty(); }

 private:
  std::list<std::shared_ptr<QueuedOp>> ops_;
};

// Awaits op (already linked where its waker finds it). When ctx can end, its
// end finishes the wait with kContextDone.
Task<WaitStatus> Suspend(std::shared_ptr<WaitOp> op, const Context* ctx);

// Throws the error a cancelled asio operation throws (operation_aborted).
[[noreturn]] void ThrowAborted();

}  // namespace core::runtime::detail
