// Test helpers: run coroutines on a small io_context pool until they finish.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <boost/asio/detached.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace core::network::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < n; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs the coroutine on the pool and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(std::move(a)).get();
  }
  void Run(boost::asio::awaitable<void> a) {
    auto f = boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
    f.get();
  }
  // A started coroutine; get() waits for its result.
  template <class T>
  struct Pending {
    std::future<std::optional<T>> f;
    T get() { return std::move(*f.get()); }
  };
  template <class T>
  Pending<T> Start(boost::asio::awaitable<T> a) {
    return {boost::asio::co_spawn(io_, Wrap(std::move(a)), boost::asio::use_future)};
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> Wrap(boost::asio::awaitable<T> a) {
    co_return co_await std::move(a);
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace core::network::testing
