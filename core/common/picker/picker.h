// Picker: races several attempts at the same answer under one context with a deadline
// and keeps the first success; the first success cancels the context so that the other
// attempts can stop early. Wait returns once every attempt has ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using Fn = std::function<runtime::awaitable<std::pair<T, core::Error>>()>;

  // A picker and its context, which ends after `timeout`, with the parent, or when the
  // picker cancels it.
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(Context parent, clock::Duration timeout) {
    auto [ctx, cancel] = core::WithTimeout(std::move(parent), timeout);
    auto p = std::shared_ptr<Picker>(new Picker(ctx, std::move(cancel)));
    return {p, ctx};
  }

  // Starts fn in a new task.
  void Go(Fn fn) {
    wg_.Add(1);
    runtime::Spawn([self = this->shared_from_this(), fn = std::move(fn)]() -> runtime::awaitable<void> {
      struct Done {
        Picker* p;
        ~Done() { p->wg_.Done(); }
      } done{self.get()};
      auto [v, err] = co_await fn();
      std::lock_guard lk(self->mu_);
      if (err.IsNil()) {
        if (!self->won_) {
          self->won_ = true;
          self->result_ = std::move(v);
          self->cancel_();
        }
      } else if (self->err_.IsNil()) {
        self->err_ = err;
      }
    });
  }

  // Waits for every attempt, cancels the context, returns the first success (or T{}).
  runtime::awaitable<T> Wait() {
    co_await wg_.Wait();
    cancel_();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first failure, or nil.
  core::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  void Close() { cancel_(); }

 private:
  Picker(Context ctx, CancelFunc cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  Context ctx_;
  CancelFunc cancel_;
  runtime::WaitGroup wg_;
  std::mutex mu_;
  bool won_ = false;
  T result_{};
  core::Error err_;
};

template <class T>
std::pair<std::shared_ptr<Picker<T>>, Context> WithTimeout(Context parent, clock::Duration timeout) {
  return Picker<T>::WithTimeout(std::move(parent), timeout);
}

}  // namespace core::picker
