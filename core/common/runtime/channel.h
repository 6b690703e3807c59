// A bounded channel between tasks (Go's chan T). Capacity 0 is a rendezvous:
// a send waits until a receiver takes the value.
//
//   auto ch = std::make_shared<rt::Channel<int>>(16);
//   rt::Spawn([ch]() -> rt::awaitable<> {
//     for (int i = 0; i < 3; ++i) co_await ch->Send(i);
//     ch->Close();
//   });
//   while (auto v = co_await ch->Receive()) use(*v);     // nullopt: closed and drained
//
//   Result<int> r = co_await ch->Receive(ctx);  // ErrChannelClosed or ctx.Err()
//   Error e = co_await ch->Send(ctx, 7);         // nil, ErrChannelClosed or ctx.Err()
//
// After Close, receivers drain the buffered values, then see the channel closed;
// a send to a closed channel fails (the value is dropped). Waiting senders and
// receivers are served in arrival order. The channel must outlive every wait on
// it: share it by shared_ptr between the tasks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/wait.h"

namespace core::runtime {

// "channel closed": the error of Send/Receive with a Context on a closed channel.
extern const Error ErrChannelClosed;

namespace detail {

// The values a channel buffers: a ring that grows (doubling, up to the
// channel's capacity) and never shrinks, so a busy channel in its steady
// state takes no heap memory per value.
template <class T>
class Ring {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  // Room for one more, up to limit slots; the caller checked the limit.
  void push_back(T v, size_t limit) {
    if (count_ == slots_.size()) Grow(limit);
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }

 private:
  void Grow(size_t limit) {
    size_t n = slots_.empty() ? 4 : slots_.size() * 2;
    n = std::max<size_t>(std::min(n, limit), count_ + 1);
    std::vector<std::optional<T>> next(n);
    for (size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace detail

template <class T>
class Channel final : private detail::WaitOwner {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True once the value was delivered or buffered; false when the channel is
  // (or gets, while waiting) closed.
  awaitable<bool> Send(T v) {
    Op op(this, &sendq_);
    if (auto r = Offer(v, op)) co_return *r;
    detail::WaitStatus s = co_await detail::Suspend(op, nullptr);
    if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
    co_return !op.closed;
  }
  awaitable<Error> Send(Context ctx, T v) {
    if (Error e = ctx.Err()) co_return e;
    Op op(this, &sendq_);
    std::optional<bool> r = Offer(v, op);
    if (r) co_return *r ? Error() : ErrChannelClosed;
    detail::WaitStatus s = co_await detail::Suspend(op, &ctx);
    if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
    if (s == detail::WaitStatus::kContextDone) co_return ctx.Err();
    co_return op.closed ? ErrChannelClosed : Error();
  }
  // Sends without waiting; moves from v only when it returns true.
  bool TrySend(T&& v) { return TryOffer(v); }
  bool TrySend(const T& v) {
    T copy(v);
    return TryOffer(copy);
  }

  // The next value, or nullopt once the channel is closed and drained.
  awaitable<std::optional<T>> Receive() {
    Op op(this, &recvq_);
    if (auto r = Take(op)) co_return std::move(*r);
    detail::WaitStatus s = co_await detail::Suspend(op, nullptr);
    if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
    co_return std::move(op.value);
  }
  awaitable<Result<T>> Receive(Context ctx) {
    if (Error e = ctx.Err()) co_return e;
    Op op(this, &recvq_);
    if (auto r = Take(op)) {
      if (*r) co_return std::move(**r);
      co_return ErrChannelClosed;
    }
    detail::WaitStatus s = co_await detail::Suspend(op, &ctx);
    if (s == detail::WaitStatus::kCanceled) detail::ThrowAborted();
    if (s == detail::WaitStatus::kContextDone) co_return ctx.Err();
    if (!op.value) co_return ErrChannelClosed;
    co_return std::move(*op.value);
  }
  // A value if one is ready now.
  std::optional<T> TryReceive() {
    detail::WakeList wake;
    std::optional<T> v;
    {
      std::lock_guard lk(mu_);
      v = TakeLocked(wake);
    }
    detail::FinishAll(wake);
    return v;
  }

  // Wakes every waiter: receivers see the channel closed once it is drained,
  // waiting senders fail. Closing twice is harmless.
  void Close() {
    detail::WakeList wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      while (Op* r = recvq_.PopClaimedAs<Op>()) {
        r->closed = true;
        wake.push_back(r);
      }
      while (Op* s = sendq_.PopClaimedAs<Op>()) {
        s->closed = true;
        wake.push_back(s);
      }
    }
    detail::FinishAll(wake);
  }

  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Values buffered now.
  size_t Size() {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  // A waiting sender or receiver; lives in the waiting call's frame.
  struct Op final : detail::QueuedOp {
    Op(Channel* ch, detail::WaitList* list) : QueuedOp(static_cast<detail::WaitOwner*>(ch), list) {}
    std::optional<T> value;  // the value a sender offers / a receiver gets
    bool closed = false;
  };

  std::mutex& OwnerMutex() override { return mu_; }

  // Under mu_: hands v to a waiting receiver or the buffer. Moves from v only
  // when it returns true.
  bool PlaceLocked(T& v, detail::WakeList& wake) {
    if (Op* r = recvq_.PopClaimedAs<Op>()) {
      r->value.emplace(std::move(v));
      wake.push_back(r);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v), cap_);
      return true;
    }
    return false;
  }

  bool TryOffer(T& v) {
    detail::WakeList wake;
    bool ok;
    {
      std::lock_guard lk(mu_);
      ok = !closed_ && PlaceLocked(v, wake);
    }
    detail::FinishAll(wake);
    return ok;
  }

  // Delivers at once (true), fails on a closed channel (false), or links op
  // as a waiting sender holding v (nullopt).
  std::optional<bool> Offer(T& v, Op& op) {
    detail::WakeList wake;
    std::optional<bool> r;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        r = false;
      } else if (PlaceLocked(v, wake)) {
        r = true;
      } else {
        op.value.emplace(std::move(v));
        sendq_.Push(op);
      }
    }
    detail::FinishAll(wake);
    return r;
  }

  // Under mu_: the next value from the buffer (refilled from a waiting sender)
  // or straight from a waiting sender.
  std::optional<T> TakeLocked(detail::WakeList& wake) {
    std::optional<T> v;
    if (!buf_.empty()) {
      v.emplace(std::move(buf_.front()));
      buf_.pop_front();
      if (Op* s = sendq_.PopClaimedAs<Op>()) {
        buf_.push_back(std::move(*s->value), cap_);
        s->value.reset();
        wake.push_back(s);
      }
    } else if (Op* s = sendq_.PopClaimedAs<Op>()) {
      v.emplace(std::move(*s->value));
      s->value.reset();
      wake.push_back(s);
    }
    return v;
  }

  // A value (engaged inner optional), closed (empty inner optional), or op
  // linked as a waiting receiver (nullopt).
  std::optional<std::optional<T>> Take(Op& op) {
    detail::WakeList wake;
    std::optional<std::optional<T>> r;
    {
      std::lock_guard lk(mu_);
      if (auto v = TakeLocked(wake)) {
        r.emplace(std::move(v));
      } else if (closed_) {
        r.emplace(std::nullopt);
      } else {
        recvq_.Push(op);
      }
    }
    detail::FinishAll(wake);
    return r;
  }

  const size_t cap_;
  std::mutex mu_;
  bool closed_ = false;
  detail::Ring<T> buf_;
  detail::WaitList sendq_;
  detail::WaitList recvq_;
};

}  // namespace core::runtime
