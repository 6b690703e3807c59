#include "core/common/runtime/context.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/cancellation_type.hpp>

#include "core/common/runtime/wait.h"

namespace core {
namespace ctxdetail {

// The part of a context that can end: its error, the functions to call when it
// ends (children, waiters, AfterFunc), its deadline timer and its link to the
// nearest ancestor that can end.
class CancelState {
 public:
  ~CancelState() {
    if (parent_) parent_->Remove(parentSub_.load(std::memory_order_acquire));
    timer_.Stop();
  }

  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  Error CauseErr() {
    std::lock_guard lk(mu_);
    return cause_;
  }

  // Registers fn; when the state has ended runs it at once and returns 0.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (err_.IsNil()) {
        uint64_t id = nextId_++;
        listeners_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // True when fn was still registered (and will now never run).
  bool Remove(uint64_t id) {
    if (id == 0) return false;
    std::function<void()> fn;  // destroyed with no lock held
    std::lock_guard lk(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return false;
    fn = std::move(it->second);
    listeners_.erase(it);
    return true;
  }

  void Cancel(Error err, Error cause) {
    std::map<uint64_t, std::function<void()>> fns;
    clock::Timer timer;
    {
      std::lock_guard lk(mu_);
      if (!err_.IsNil()) return;
      err_ = std::move(err);
      cause_ = cause.IsNil() ? err_ : std::move(cause);
      fns.swap(listeners_);
      timer = timer_;
    }
    for (auto& [id, fn] : fns) fn();
    if (parent_) parent_->Remove(parentSub_.load(std::memory_order_acquire));
    timer.Stop();
  }

  // Links to the parent's state (at creation, before anyone else sees this).
  void Attach(const std::shared_ptr<CancelState>& self, std::shared_ptr<CancelState> parent) {
    parent_ = std::move(parent);
    std::weak_ptr<CancelState> weak = self;
    CancelState* p = parent_.get();
    parentSub_.store(parent_->Add([weak, p] {
      if (auto s = weak.lock()) s->Cancel(p->Err(), p->CauseErr());
    }),
                     std::memory_order_release);
  }

  // Keeps the deadline timer, or stops it when the state ended meanwhile.
  void SetTimer(clock::Timer t) {
    {
      std::lock_guard lk(mu_);
      if (err_.IsNil()) {
        timer_ = std::move(t);
        return;
      }
    }
    t.Stop();
  }

 private:
  std::mutex mu_;
  Error err_;
  Error cause_;
  std::map<uint64_t, std::function<void()>> listeners_;
  uint64_t nextId_ = 1;
  clock::Timer timer_;
  std::shared_ptr<CancelState> parent_;
  std::atomic<uint64_t> parentSub_{0};
};

class Node {
 public:
  std::shared_ptr<Node> parent;
  // The nearest state that can end (null: never ends): this node's own or an
  // ancestor's, which the parent chain keeps alive as long as this node.
  CancelState* state = nullptr;
  std::optional<clock::MonoTime> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

// A context that can end: its node and its state in one block, so a cancel
// context costs one allocation for both.
struct CancelNode {
  Node node;
  CancelState state;
};

// The node's nearest state, owned through the node (which keeps it alive).
std::shared_ptr<CancelState> StateOf(const std::shared_ptr<Node>& n) {
  return std::shared_ptr<CancelState>(n, n->state);
}

}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

bool ContextSubscription::Stop() {
  if (!state_) return false;
  return state_->Remove(id_);
}

Context::Context() = default;

Error Context::Err() const {
  if (!node_ || !node_->state) return Error();
  return node_->state->Err();
}

std::optional<clock::MonoTime> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

bool Context::CanEnd() const { return node_ && node_->state; }

const void* Context::ValueOf(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

ContextSubscription Context::OnDone(std::function<void()> fn) const {
  if (!CanEnd()) return ContextSubscription();
  uint64_t id = node_->state->Add(std::move(fn));
  return ContextSubscription(ctxdetail::StateOf(node_), id);
}

namespace {
// Takes the context by value: the awaitable may be awaited after the handle it
// came from is gone.
runtime::awaitable<void> AwaitDone(Context ctx) {
  using runtime::detail::WaitOp;
  using runtime::detail::WaitStatus;
  auto op = std::make_shared<WaitOp>();
  ContextSubscription sub = ctx.OnDone([op] {
    if (op->Claim()) op->Finish(WaitStatus::kReady);
  });
  WaitStatus s = co_await op->Wait();
  sub.Stop();
  if (s == WaitStatus::kCanceled) runtime::detail::ThrowAborted();
}
}  // namespace

runtime::awaitable<void> Context::Done() const { return AwaitDone(*this); }

Context Background() { return Context(); }

namespace {

// Makes n a child of parentNode: same nearest state and deadline.
void InitChild(Node& n, std::shared_ptr<Node> parentNode) {
  if (parentNode) {
    n.state = parentNode->state;
    n.deadline = parentNode->deadline;
  }
  n.parent = std::move(parentNode);
}

std::shared_ptr<Node> ChildNode(std::shared_ptr<Node> parentNode) {
  auto n = std::make_shared<Node>();
  InitChild(*n, std::move(parentNode));
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(Context parent) {
  auto block = std::make_shared<ctxdetail::CancelNode>();
  std::shared_ptr<Node> n(block, &block->node);
  std::shared_ptr<CancelState> st(block, &block->state);
  InitChild(*n, parent.node_);
  if (n->state) st->Attach(st, ctxdetail::StateOf(parent.node_));
  n->state = st.get();
  return {Context(std::move(n)), [st] { st->Cancel(ErrCanceled, Error()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(Context parent) {
  auto [ctx, cancel] = WithCancel(std::move(parent));
  std::shared_ptr<CancelState> st = ctxdetail::StateOf(ctx.node_);
  return {std::move(ctx), [st](Error cause) { st->Cancel(ErrCanceled, std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(Context parent, clock::MonoTime deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(std::move(parent));
  auto [ctx, cancel] = WithCancel(std::move(parent));
  ctx.node_->deadline = deadline;
  std::shared_ptr<CancelState> st = ctxdetail::StateOf(ctx.node_);
  const clock::Clock& clk = clock::Default();
  if (deadline <= clk.Mono()) {
    st->Cancel(ErrContextDeadline, Error());
  } else {
    // SetTimer stops the timer again when the state ended meanwhile (with its parent).
    std::weak_ptr<CancelState> weak = st;
    st->SetTimer(clk.Schedule(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrContextDeadline, Error());
    }));
  }
  // Moved out: a copy of the cancel function would be an allocation of its own.
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(Context parent, clock::Duration timeout) {
  const clock::MonoTime now = clock::Default().Mono();
  // A timeout beyond the clock's range is a deadline that never comes, not an overflow.
  const clock::Duration room = clock::MonoTime::max() - now;
  return WithDeadline(std::move(parent), timeout >= room ? clock::MonoTime::max() : now + timeout);
}

Context WithoutCancel(Context parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

Error Cause(const Context& ctx) {
  if (!ctx.node_ || !ctx.node_->state) return Error();
  return ctx.node_->state->CauseErr();
}

Context WithValueErased(Context parent, const void* key, std::shared_ptr<const void> v) {
  auto n = ChildNode(parent.node_);
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  if (!ctx.CanEnd()) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    return [first] { return first->exchange(false); };
  }
  ContextSubscription sub = ctx.OnDone([fn = std::move(fn)]() mutable {
    boost::asio::post(runtime::GetExecutor(), [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        runtime::detail::ReportTaskException(std::current_exception());
      }
    });
  });
  return [sub]() mutable { return sub.Stop(); };
}

}  // namespace core

namespace core::runtime {

struct CancelOnDone::Shared {
  explicit Shared(Executor e) : ex(std::move(e)) {}
  Executor ex;
  asio::cancellation_signal signal;
  std::atomic<bool> gone{false};
};

CancelOnDone::CancelOnDone(Context ctx, Executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {
  std::weak_ptr<Shared> weak = shared_;
  sub_ = ctx.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    asio::post(s->ex, [s] {
      if (!s->gone.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

CancelOnDone::~CancelOnDone() {
  shared_->gone.store(true, std::memory_order_release);
  sub_.Stop();
}

asio::cancellation_slot CancelOnDone::Slot() { return shared_->signal.slot(); }

}  // namespace core::runtime
