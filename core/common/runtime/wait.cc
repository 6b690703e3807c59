#include "core/common/runtime/wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"

namespace core::runtime::detail {

// The suspended task's completion handler with the executor it resumes on.
struct WaitOp::Handler {
  struct Base {
    virtual ~Base() = default;
    virtual void Call(WaitStatus s) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H hh) : h(std::move(hh)) {}
    void Call(WaitStatus s) override { std::move(h)(s); }
    H h;
  };
  template <class H>
  static std::unique_ptr<Handler> Make(H h) {
    auto r = std::make_unique<Handler>();
    r->ex = asio::get_associated_executor(h, GetExecutor());
    r->fn = std::make_unique<Impl<H>>(std::move(h));
    return r;
  }
  Executor ex;
  std::unique_ptr<Base> fn;
};

namespace {

// Always through the executor's queue: the waker never runs the task inline.
void Resume(std::unique_ptr<WaitOp::Handler> h, WaitStatus s) {
  Executor ex = h->ex;
  asio::post(ex, Job([h = std::move(h), s]() mutable { h->fn->Call(s); }));
}

struct SlotCanceller {
  explicit SlotCanceller(std::shared_ptr<WaitOp> o) : op(std::move(o)) {}
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none) {
      op->Cancel(WaitStatus::kCanceled);
    }
  }
  std::shared_ptr<WaitOp> op;
};

}  // namespace

WaitOp::WaitOp() = default;
WaitOp::~WaitOp() = default;

void WaitOp::Finish(WaitStatus s) {
  std::unique_lock lk(mu_);
  if (!handler_) {
    result_ = s;
    return;
  }
  auto h = std::move(handler_);
  lk.unlock();
  Resume(std::move(h), s);
}

void WaitOp::Cancel(WaitStatus s) {
  if (!Claim()) return;
  Detach();
  Finish(s);
}

Task<WaitStatus> WaitOp::Wait() {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitStatus)>(
      [](auto handler, std::shared_ptr<WaitOp> op) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<SlotCanceller>(op);
        std::unique_lock lk(op->mu_);
        if (op->result_) {
          WaitStatus s = *op->result_;
          lk.unlock();
          Resume(Handler::Make(std::move(handler)), s);
          return;
        }
        op->handler_ = Handler::Make(std::move(handler));
      },
      asio::use_awaitable, shared_from_this());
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

void FinishAll(WakeList& wake) {
  for (auto& op : wake) op->Finish(WaitStatus::kReady);
  wake.clear();
}

void WaitList::Push(std::shared_ptr<QueuedOp> op) {
  QueuedOp& ref = *op;
  ops_.push_back(std::move(op));
  ref.pos_ = std::prev(ops_.end());
  ref.linked_ = true;
}

std::shared_ptr<QueuedOp> WaitList::PopClaimed() {
  while (!ops_.empty()) {
    std::shared_ptr<QueuedOp> op = std::move(ops_.front());
    ops_.pop_front();
    op->linked_ = false;
    if (op->Claim()) return op;
  }
  return nullptr;
}

void WaitList::Erase(QueuedOp& op) {
  if (!op.linked_) return;
  op.linked_ = false;
  ops_.erase(op.pos_);  // may drop the last reference but one: the caller holds op
}

Task<WaitStatus> Suspend(std::shared_ptr<WaitOp> op, const Context* ctx) {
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
