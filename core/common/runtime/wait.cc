#include "core/common/runtime/wait.h"

#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"

namespace core::runtime::detail {

namespace {

// Memory for resumes posted to another thread's context. asio recycles a
// handler's memory through the thread that frees it, so a resume made on one
// thread and run on another would take fresh heap memory on every hand-off
// (the maker's cache never gets blocks back). These blocks are shared by all
// threads instead: a short lock per block, a few sizes, a bounded number of
// each; anything else goes to the heap. Never destroyed: resumes may still be
// freed while the process exits.
class HandoffStock {
 public:
  static HandoffStock& Get() {
    static auto* stock = new HandoffStock();
    return *stock;
  }
  void* Take(size_t n) {
    if (Class* c = ClassOf(n)) {
      std::lock_guard lock(c->mu);
      if (c->count > 0) return c->blocks[--c->count];
    }
    return ::operator new(Rounded(n));
  }
  void Give(void* p, size_t n) {
    if (Class* c = ClassOf(n)) {
      std::lock_guard lock(c->mu);
      if (c->count < kBlocks) {
        c->blocks[c->count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  static constexpr size_t kGrain = 64;
  static constexpr size_t kClasses = 4;  // up to 256 bytes
  static constexpr size_t kBlocks = 256;
  struct Class {
    std::mutex mu;
    size_t count = 0;
    void* blocks[kBlocks];
  };
  static size_t Rounded(size_t n) { return n <= kGrain * kClasses ? (n + kGrain - 1) / kGrain * kGrain : n; }
  Class* ClassOf(size_t n) {
    if (n == 0 || n > kGrain * kClasses) return nullptr;
    return &classes_[(n - 1) / kGrain];
  }
  Class classes_[kClasses];
};

template <class T>
struct HandoffAllocator {
  using value_type = T;
  HandoffAllocator() = default;
  template <class U>
  HandoffAllocator(const HandoffAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(HandoffStock::Get().Take(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) { HandoffStock::Get().Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HandoffAllocator<U>&) const {
    return true;
  }
};

// Posts a resume to ex: from another thread with the shared stock's memory,
// on ex's own thread through asio's per-thread recycling.
template <class F>
void PostResume(const Executor& ex, F f) {
  if (const auto* io = ex.target<asio::io_context::executor_type>(); io != nullptr && !io->running_in_this_thread()) {
    asio::post(*io, asio::bind_allocator(HandoffAllocator<void>(), std::move(f)));
    return;
  }
  asio::post(ex, std::move(f));
}

}  // namespace

// The suspended task's completion handler, kept in the op's own storage.
template <class H>
struct WaitOp::HandlerOps {
  static H& Get(WaitOp& op) { return *std::launder(reinterpret_cast<H*>(op.handler_)); }

  // Resumes the task on its executor. It owns the handler: a resume that is
  // dropped unrun (the executor shut down) ends the task with it.
  struct Resumer {
    H h;
    asio::cancellation_slot slot;
    WaitStatus s;
    void operator()() {
      if (slot.is_connected()) slot.clear();
      std::move(h)(s);
    }
  };

  static void Call(WaitOp& op, HandlerAction a) {
    switch (a) {
      case HandlerAction::kPost: {
        // The task is parked and stays so until the resume runs: the handler
        // can be taken out here. Nothing touches the op after the post.
        H h(std::move(Get(op)));
        Get(op).~H();
        op.handlerFn_ = nullptr;
        auto ex = asio::get_associated_executor(h, GetExecutor());
        // Always through the executor's queue: the waker never runs the task
        // inline.
        PostResume(ex, Resumer{std::move(h), op.slot_, op.result_});
        break;
      }
      case HandlerAction::kDestroy:
        op.handlerFn_ = nullptr;
        Get(op).~H();
        break;
    }
  }
};

namespace {

struct SlotCanceller {
  explicit SlotCanceller(WaitOp* o) : op(o) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      op->Cancel(WaitStatus::kCanceled);
    }
  }
  // The op outlives the slot's use of it: the slot is cleared before the task
  // resumes.
  WaitOp* op;
};

}  // namespace

WaitOp::~WaitOp() {
  // Only an op that was never finished still holds its task (it then owns the
  // op's last reference, so this is not reached for a parked op in practice).
  if (handlerFn_ != nullptr) handlerFn_(*this, HandlerAction::kDestroy);
}

template <class H>
void WaitOp::Park(H handler) {
  static_assert(sizeof(H) <= kHandlerSize, "the completion handler does not fit the op");
  static_assert(alignof(H) <= alignof(std::max_align_t));
  auto slot = asio::get_associated_cancellation_slot(handler);
  ::new (static_cast<void*>(handler_)) H(std::move(handler));
  handlerFn_ = &HandlerOps<H>::Call;
  if (slot.is_connected()) {
    slot_ = slot;
    slot.template emplace<SlotCanceller>(this);
  }
  if (state_.exchange(kParked, std::memory_order_acq_rel) == kFinished) {
    // Finished before the task suspended: resume it at once (still posted).
    handlerFn_(*this, HandlerAction::kPost);
  }
}

void WaitOp::Finish(WaitStatus s) {
  result_ = s;
  // When the task has not parked yet, Park sees kFinished and resumes it;
  // either way this is the last touch of the op by the finisher.
  if (state_.exchange(kFinished, std::memory_order_acq_rel) == kParked) handlerFn_(*this, HandlerAction::kPost);
}

void WaitOp::Cancel(WaitStatus s) {
  if (!Claim()) return;
  Detach();
  Finish(s);
}

awaitable<WaitStatus> WaitOp::Wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitStatus)>(
      [](auto handler, WaitOp* op) { op->Park(std::move(handler)); }, asio::use_awaitable, this);
}

void QueuedOp::Detach() {
  WakeList wake;
  {
    std::lock_guard lk(owner_->OwnerMutex());
    if (!linked_) return;
    list_->Erase(*this);
    owner_->WaiterLeft(*list_, wake);
  }
  FinishAll(wake);
}

void WakeList::push_back(QueuedOp* op) {
  op->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = op;
  } else {
    head_ = op;
  }
  tail_ = op;
}

void FinishAll(WakeList& wake) {
  QueuedOp* op = wake.head_;
  wake.head_ = wake.tail_ = nullptr;
  while (op != nullptr) {
    QueuedOp* next = op->next_;  // read first: a finished op may be gone
    op->Finish(WaitStatus::kReady);
    op = next;
  }
}

void WaitList::Push(QueuedOp& op) {
  op.prev_ = tail_;
  op.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &op;
  } else {
    head_ = &op;
  }
  tail_ = &op;
  op.linked_ = true;
  ++size_;
}

QueuedOp* WaitList::PopClaimed() {
  while (head_ != nullptr) {
    QueuedOp* op = head_;
    head_ = op->next_;
    if (head_ != nullptr) {
      head_->prev_ = nullptr;
    } else {
      tail_ = nullptr;
    }
    op->prev_ = op->next_ = nullptr;
    op->linked_ = false;
    --size_;
    // An op that cannot be claimed is being cancelled: its canceller finds it
    // unlinked (it waits for the owner's mutex, held here) and finishes it.
    if (op->Claim()) return op;
  }
  return nullptr;
}

void WaitList::Erase(QueuedOp& op) {
  if (!op.linked_) return;
  if (op.prev_ != nullptr) {
    op.prev_->next_ = op.next_;
  } else {
    head_ = op.next_;
  }
  if (op.next_ != nullptr) {
    op.next_->prev_ = op.prev_;
  } else {
    tail_ = op.prev_;
  }
  op.prev_ = op.next_ = nullptr;
  op.linked_ = false;
  --size_;
}

namespace {

// Lets a context's end cancel a wait whose op the waiter owns: the waiter
// withdraws the op before its frame can end, after any call in progress.
struct ContextCancel {
  explicit ContextCancel(WaitOp* o) : op(o) {}
  void Run() {
    std::lock_guard lk(mu);
    if (op != nullptr) op->Cancel(WaitStatus::kContextDone);
  }
  void Withdraw() {
    std::lock_guard lk(mu);
    op = nullptr;
  }
  std::mutex mu;
  WaitOp* op;
};

awaitable<WaitStatus> SuspendUntilDone(WaitOp* op, const Context* ctx) {
  auto cancel = std::make_shared<ContextCancel>(op);
  ContextSubscription sub = ctx->OnDone([cancel] { cancel->Run(); });
  WaitStatus s = co_await op->Wait();
  if (!sub.Stop()) cancel->Withdraw();  // the call ran or is running
  co_return s;
}

}  // namespace

awaitable<WaitStatus> Suspend(WaitOp& op, const Context* ctx) {
  if (ctx == nullptr || !ctx->CanEnd()) return op.Wait();
  return SuspendUntilDone(&op, ctx);
}

awaitable<WaitStatus> Suspend(std::shared_ptr<WaitOp> op, const Context* ctx) {
  ContextSubscription sub;
  if (ctx != nullptr && ctx->CanEnd()) {
    sub = ctx->OnDone([op] { op->Cancel(WaitStatus::kContextDone); });
  }
  WaitStatus s = co_await op->Wait();
  sub.Stop();
  co_return s;
}

void ThrowAborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace core::runtime::detail

namespace core::runtime {
const Error ErrChannelClosed = Error::New("channel closed");
}  // namespace core::runtime
