// Batch: keyed jobs in parallel tasks under one cancellable context, with an optional
// limit on how many run at once. Every job's result is kept under its key (the latest
// per key) and the first failure is recorded, which also cancels the context.
//
// A batch that lives for the whole process and whose results nobody reads should be
// made WithoutResults(): it then keeps no result at all, only the first failure, so its
// memory does not grow with every key it ever ran.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace core::batch {

template <class T>
struct Result {
  T Value{};
  core::Error Err;
};

// The first failed job: its key and its failure.
struct Error {
  std::string Key;
  core::Error Err;
};

struct Settings {
  int concurrency = 0;  // 0: no limit
  bool keepResults = true;
};
using Option = std::function<void(Settings&)>;

// At most n jobs run their function at once.
inline Option WithConcurrencyNum(int n) {
  return [n](Settings& s) { s.concurrency = n; };
}
// Keep no results (only the first failure).
inline Option WithoutResults() {
  return [](Settings& s) { s.keepResults = false; };
}

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  using Fn = std::function<runtime::awaitable<std::pair<T, core::Error>>()>;

  template <class... Opts>
  static std::pair<std::shared_ptr<Batch>, Context> New(Context parent, Opts&&... opts) {
    Settings s;
    (opts(s), ...);
    auto [ctx, cancel] = WithCancel(std::move(parent));
    auto b = std::shared_ptr<Batch>(new Batch(s, std::move(cancel)));
    return {b, ctx};
  }

  void Go(std::string key, Fn fn) {
    wg_.Add(1);
    runtime::Spawn([self = this->shared_from_this(), key = std::move(key), fn = std::move(fn)]() -> runtime::awaitable<void> {
      struct Done {
        Batch* b;
        ~Done() { b->wg_.Done(); }
      } done{self.get()};
      if (self->queue_) (void)co_await self->queue_->Receive();  // take a token
      struct Token {
        Batch* b;
        ~Token() {
          if (b->queue_) b->queue_->TrySend(true);
        }
      } token{self.get()};
      auto [v, err] = co_await fn();
      std::lock_guard lk(self->mux_);
      if (!err.IsNil() && !self->err_) {
        self->err_ = Error{key, err};
        self->cancel_();
      }
      if (self->keepResults_) self->result_[key] = batch::Result<T>{std::move(v), err};
    });
  }

  // Waits for every job, cancels the context, returns the first failure.
  runtime::awaitable<std::optional<Error>> Wait() {
    co_await wg_.Wait();
    cancel_();
    std::lock_guard lk(mux_);
    co_return err_;
  }

  std::unordered_map<std::string, batch::Result<T>> Result() {
    std::lock_guard lk(mux_);
    return result_;
  }

  runtime::awaitable<std::pair<std::unordered_map<std::string, batch::Result<T>>, std::optional<Error>>>
  WaitAndGetResult() {
    auto err = co_await Wait();
    co_return std::make_pair(Result(), std::move(err));
  }

 private:
  Batch(const Settings& s, CancelFunc cancel) : keepResults_(s.keepResults), cancel_(std::move(cancel)) {
    if (s.concurrency > 0) {
      queue_ = std::make_shared<runtime::Channel<bool>>(static_cast<size_t>(s.concurrency));
      for (int i = 0; i < s.concurrency; ++i) queue_->TrySend(true);
    }
  }

  std::unordered_map<std::string, batch::Result<T>> result_;
  std::shared_ptr<runtime::Channel<bool>> queue_;
  runtime::WaitGroup wg_;
  std::mutex mux_;
  std::optional<Error> err_;
  bool keepResults_;
  CancelFunc cancel_;
};

template <class T, class... Opts>
std::pair<std::shared_ptr<Batch<T>>, Context> New(Context parent, Opts&&... opts) {
  return Batch<T>::New(std::move(parent), std::forward<Opts>(opts)...);
}

}  // namespace core::batch
