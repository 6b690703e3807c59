// Context: cancellation, deadlines and request-scoped values that travel down a
// call tree (Go's context, as the core uses it).
//
//   auto [ctx, cancel] = core::WithTimeout(parent, std::chrono::seconds(5));
//   Error err = co_await rt::Sleep(ctx, std::chrono::minutes(1));  // ends early
//   if (core::Is(err, core::ErrContextDeadline)) ...
//   co_await ctx.Done();                       // resumes once ctx ended
//   auto stop = core::AfterFunc(ctx, [] { ... });   // runs on the pool once ctx ends
//   static const core::ContextKey<std::string> kUser("user");
//   Context c2 = core::WithValue(ctx, kUser, std::string("bob"));
//   const std::string* u = c2.Value(kUser);
//
//   // Cancel a pending socket operation when ctx ends (on the socket's strand):
//   rt::CancelOnDone guard(ctx, strand);
//   co_await sock.async_read_some(buf, guard.Token());
//
// A Context is a cheap handle (one shared pointer); copy it freely, pass it by
// value into coroutines. Cancel functions are idempotent and thread-safe; ending
// a context ends all of its descendants at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/runtime.h"

namespace core {

namespace ctxdetail {
class Node;
class CancelState;
}  // namespace ctxdetail

// A typed key of a context value. Keys are compared by identity: define each
// one once (a static or a global) and use that object.
template <class T>
class ContextKey {
 public:
  using ValueType = T;
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

// A registration made by Context::OnDone.
class ContextSubscription {
 public:
  ContextSubscription() = default;
  // Removes the registration. True when this prevented the call.
  bool Stop();

 private:
  friend class Context;
  ContextSubscription(std::shared_ptr<ctxdetail::CancelState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<ctxdetail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, no deadline, no values.
  Context();

  // Nil while the context lives; ErrCanceled or ErrContextDeadline (identity,
  // compare with Is) once it ended.
  Error Err() const;
  bool IsDone() const { return !Err().IsNil(); }
  // The time at which the context ends by itself, if any.
  std::optional<clock::MonoTime> Deadline() const;
  // Whether the context can end at all (Background and WithoutCancel cannot).
  bool CanEnd() const;
  // Resumes the awaiting task once the context ended (at once if it has).
  // Throws operation_aborted when the task is cancelled meanwhile.
  runtime::awaitable<void> Done() const;

  // The value stored under key by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueOf(&key));
  }

  // Calls fn once the context ends (at once, on this thread, if it has), on
  // the thread that ends it, with no lock held. fn must be short and must not
  // block: it is meant for waking waiters. A context that cannot end never
  // calls it. Use AfterFunc for work.
  ContextSubscription OnDone(std::function<void()> fn) const;

 private:
  friend Context Background();
  friend std::pair<Context, std::function<void()>> WithCancel(Context parent);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(Context parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(Context parent,
                                                                clock::MonoTime deadline);
  friend Context WithoutCancel(Context parent);
  friend Error Cause(const Context& ctx);
  template <class T>
  friend Context WithValue(Context parent, const ContextKey<T>& key, T value);
  friend Context WithValueErased(Context parent, const void* key, std::shared_ptr<const void> v);

  explicit Context(std::shared_ptr<ctxdetail::Node> n) : node_(std::move(n)) {}
  const void* ValueOf(const void* key) const;
  std::shared_ptr<ctxdetail::Node> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

Context Background();
inline Context TODO() { return Background(); }

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(Context parent);
// Like WithCancel; cancel(cause) records cause (nil: ErrCanceled) for Cause().
std::pair<Context, CancelCauseFunc> WithCancelCause(Context parent);
// A child that also ends, with ErrContextDeadline, at `deadline` (monotonic
// time of the process clock). A parent deadline that comes first wins.
std::pair<Context, CancelFunc> WithDeadline(Context parent, clock::MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(Context parent, clock::Duration timeout);
// Keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(Context parent);
// Why ctx ended: the cause given to a CancelCauseFunc, else Err().
Error Cause(const Context& ctx);

Context WithValueErased(Context parent, const void* key, std::shared_ptr<const void> v);
template <class T>
Context WithValue(Context parent, const ContextKey<T>& key, T value) {
  return WithValueErased(std::move(parent), &key, std::make_shared<const T>(std::move(value)));
}

// Runs fn on the runtime's pool once ctx ends (at once if it has). The returned
// stop function unregisters it and reports whether that prevented the call.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace core

namespace core::runtime {

// Emits a terminal cancellation on Slot(), on `ex`, when ctx ends while the
// guard lives. Bind the slot to operations that run on `ex` (normally the
// strand of the object that owns them); destroy the guard on `ex` too.
class CancelOnDone {
 public:
  CancelOnDone(Context ctx, Executor ex);
  ~CancelOnDone();
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

  asio::cancellation_slot Slot();
  auto Token() { return asio::bind_cancellation_slot(Slot(), asio::use_awaitable); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  ContextSubscription sub_;
};

}  // namespace core::runtime
