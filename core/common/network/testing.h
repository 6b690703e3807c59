// Test helpers: run coroutines on a small io_context pool until they finish.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace core::network::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : io_(std::make_unique<Context>()), guard_(io_->get_executor()) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { io_->run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    Retire(std::move(io_));
  }
  boost::asio::io_context& io() { return *io_; }
  boost::asio::any_io_executor ex() { return io_->get_executor(); }

  // Runs the coroutine on the pool and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return core::testsupport::RunOn(ex(), std::move(a));
  }
  // A started coroutine; get() waits for its result (f.wait_for for its end).
  template <class T>
  using Pending = core::testsupport::Started<T>;
  template <class T>
  Pending<T> Start(boost::asio::awaitable<T> a) {
    return core::testsupport::StartKept(ex(), std::move(a));
  }

 private:
  // An io_context whose handlers can be destroyed before the context itself.
  class Context : public boost::asio::io_context {
   public:
    void Shutdown() { shutdown(); }
  };

  // A runtime thread that woke one of our tasks may still be inside its post to
  // this context when the test ends (asio signals the condition variable after
  // releasing the lock), so destroying the context now would race with it. Its
  // pending handlers are destroyed at once; the context itself a few pools later.
  static void Retire(std::unique_ptr<Context> io) {
    io->Shutdown();
    static std::mutex mu;
    static auto* kept = new std::deque<std::unique_ptr<Context>>;  // reachable until exit
    std::unique_ptr<Context> oldest;
    std::lock_guard lk(mu);
    kept->push_back(std::move(io));
    if (kept->size() > 4) {
      oldest = std::move(kept->front());
      kept->pop_front();
    }
  }

  std::unique_ptr<Context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace core::network::testing
