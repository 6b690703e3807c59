// A file-change watcher: calls a function with the path whenever one of the watched
// files is written and closed, created, or replaced by a rename. It watches the
// files' folders (inotify), so a file swapped in by rename is seen like one written
// in place.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::fswatch {

class Watcher {
 public:
  using Callback = std::function<void(const std::string& path)>;

  // Starts watching `paths` (each as given, made absolute); `onChange` runs for the
  // watcher's task on the blocking pool, one call at a time, with the path as given.
  // `executor` must not run two handlers at once (a strand).
  static Result<std::shared_ptr<Watcher>> Start(std::vector<std::string> paths, Callback onChange,
                                                boost::asio::any_io_executor executor);
  static Result<std::shared_ptr<Watcher>> Start(std::vector<std::string> paths, Callback onChange);

  // Stops watching; no call of the function starts after Close returns, except one
  // already running in the watcher's task. Idempotent; the destructor closes too.
  void Close();
  ~Watcher();

  struct Impl;

 private:
  explicit Watcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A change callback that its owner can withdraw: Withdraw waits for a call that is
// running, and no call starts after it. A watcher's task may still hold the watched
// state when its owner is gone; this keeps it from calling into what the owner tore down.
template <class... Args>
class WithdrawableHook {
 public:
  WithdrawableHook() = default;
  explicit WithdrawableHook(std::function<void(Args...)> fn) : fn_(std::move(fn)) {}
  void operator()(Args... args) {
    std::lock_guard lock(mu_);
    if (fn_) fn_(args...);
  }
  void Withdraw() {
    std::lock_guard lock(mu_);
    fn_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void(Args...)> fn_;
};

// The executor that watchers run on when none is given: a new strand of the runtime.
boost::asio::any_io_executor DefaultExecutor();

}  // namespace core::fswatch
