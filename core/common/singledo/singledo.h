// Single: many callers share one execution of an expensive function and reuse its
// result (value and error alike) for a fixed window measured on the monotonic clock.
// A call that arrives while an execution runs waits for it; one that arrives within the
// window after it ended gets the kept result without running anything.
//
// Do runs a plain function in the caller's thread (joined callers block on a latch);
// DoAsync runs a coroutine function in the caller's task (joined tasks await an event).
// An exception from the function reaches the starting caller and every joined caller
// and keeps no result.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::singledo {

template <class V>
struct Result {
  V Val{};
  Error Err;
  clock::MonoTime Time;
};

template <class V>
class Single {
 public:
  explicit Single(clock::Duration wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // (value, error, shared).
  std::tuple<V, Error, bool> Do(const std::function<std::pair<V, Error>()>& fn) {
    Start st = Begin();
    if (st.kept) return *st.kept;
    if (!st.starter) {
      st.call->done.wait();
      return Joined(*st.call);
    }
    std::pair<V, Error> r;
    try {
      r = fn();
    } catch (...) {
      End(st.call, nullptr, std::current_exception());
      throw;
    }
    End(st.call, &r, nullptr);
    return {std::move(r.first), std::move(r.second), false};
  }

  runtime::awaitable<std::tuple<V, Error, bool>> DoAsync(std::function<runtime::awaitable<std::pair<V, Error>>()> fn) {
    Start st = Begin();
    if (st.kept) co_return *st.kept;
    if (!st.starter) {
      co_await st.call->event.Wait();
      co_return Joined(*st.call);
    }
    std::pair<V, Error> r;
    std::exception_ptr ex;
    try {
      r = co_await fn();
    } catch (...) {
      ex = std::current_exception();
    }
    End(st.call, ex ? nullptr : &r, ex);
    if (ex) std::rethrow_exception(ex);
    co_return std::tuple<V, Error, bool>{std::move(r.first), std::move(r.second), false};
  }

  // Forgets the execution in flight and the kept result.
  void Reset() {
    std::lock_guard lk(mu_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    std::promise<void> latch;
    std::shared_future<void> done = latch.get_future().share();
    runtime::Event event;
    V val{};
    Error err;
    std::exception_ptr ex;
  };
  struct Start {
    std::optional<std::tuple<V, Error, bool>> kept;
    std::shared_ptr<Call> call;
    bool starter = false;
  };

  Start Begin() {
    std::lock_guard lk(mu_);
    if (result_ && clock::Mono() - result_->Time < wait_) {
      return {std::tuple<V, Error, bool>{result_->Val, result_->Err, true}, nullptr, false};
    }
    result_.reset();
    if (call_) return {std::nullopt, call_, false};
    call_ = std::make_shared<Call>();
    return {std::nullopt, call_, true};
  }

  static std::tuple<V, Error, bool> Joined(Call& c) {
    if (c.ex) std::rethrow_exception(c.ex);
    return {c.val, c.err, true};
  }

  void End(const std::shared_ptr<Call>& c, std::pair<V, Error>* r, std::exception_ptr ex) {
    if (r != nullptr) {
      c->val = r->first;
      c->err = r->second;
    }
    c->ex = ex;
    c->latch.set_value();
    c->event.Set();
    std::lock_guard lk(mu_);
    if (call_ == c) {
      call_.reset();
      if (!ex) result_ = Result<V>{c->val, c->err, clock::Mono()};
    }
  }

  std::mutex mu_;
  clock::Duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Result<V>> result_;
};

template <class V>
std::unique_ptr<Single<V>> NewSingle(clock::Duration wait) {
  return std::make_unique<Single<V>>(wait);
}

}  // namespace core::singledo
