// A small publish-subscribe list: parts of the core register functions that want
// to hear about a change, and whoever makes the change emits a value to all of
// them. Each Emit starts one task per registered function and does not wait for
// them; each registration returns a closer that removes it again.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/runtime/runtime.h"

namespace core::utils {

// Something that can be closed once; later calls do nothing.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

template <class T>
class CallbackCloser;

namespace detail {
// One emitted call: a task that runs the function on the blocking pool. A plain
// coroutine with by-value parameters, not a capturing lambda, so the function
// and value live in the task's own frame.
template <class T>
struct EmittedCall {
  std::shared_ptr<const std::function<void(T)>> fn;
  T value;
  void operator()() const { (*fn)(value); }
};
template <class T>
runtime::awaitable<> CallOnBlockingPool(EmittedCall<T> call) {
  co_await runtime::Blocking(std::move(call));
}
}  // namespace detail

template <class T>
class Callback {
 public:
  using Func = std::function<void(T)>;

  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends fn; the same function may be registered several times, each
  // registration separate.
  std::shared_ptr<CallbackCloser<T>> Register(Func fn);

  // Starts, for each function registered now, a task that calls it with value;
  // returns once all are started. The functions run concurrently, in no set
  // order, on the blocking pool (so one that blocks delays no other), and may
  // still run after Emit returns.
  void Emit(T value) const;

  struct State {
    mutable std::shared_mutex mu;
    std::list<std::shared_ptr<const Func>> list;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
class CallbackCloser final : public Closer {
 public:
  using State = typename Callback<T>::State;
  CallbackCloser(std::weak_ptr<State> state, typename std::list<std::shared_ptr<const typename Callback<T>::Func>>::iterator it)
      : state_(std::move(state)), element_(it) {}

  // Removes the registration; always gives no error.
  Error Close() override {
    if (closed_.exchange(true)) return Error();
    if (auto s = state_.lock()) {
      std::unique_lock lock(s->mu);
      s->list.erase(element_);
    }
    return Error();
  }

 private:
  std::weak_ptr<State> state_;
  typename std::list<std::shared_ptr<const typename Callback<T>::Func>>::iterator element_;
  std::atomic<bool> closed_{false};
};

template <class T>
std::shared_ptr<CallbackCloser<T>> Callback<T>::Register(Func fn) {
  std::unique_lock lock(state_->mu);
  state_->list.push_back(std::make_shared<const Func>(std::move(fn)));
  return std::make_shared<CallbackCloser<T>>(state_, std::prev(state_->list.end()));
}

template <class T>
void Callback<T>::Emit(T value) const {
  std::shared_lock lock(state_->mu);
  for (const auto& fn : state_->list) {
    runtime::Spawn(detail::CallOnBlockingPool<T>(detail::EmittedCall<T>{fn, value}));
  }
}

}  // namespace core::utils
