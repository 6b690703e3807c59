// Test support: starting coroutines on an executor without instantiating asio's
// co_spawn in every test unit. The spawning is compiled once, in spawn.cc; a unit
// only instantiates the small coroutine that hands a result to its future.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace core::testsupport {

// Starts the task on ex; the future reports its end or rethrows its exception
// (a task destroyed unrun leaves it broken_promise, as asio's use_future does).
std::future<void> StartOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

namespace detail {
// Starts a task that does not throw (its exception would end the process).
void SpawnQuiet(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

template <class T>
boost::asio::awaitable<void> Fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<std::optional<T>>> p) {
  try {
    T v = co_await std::move(task);
    p->set_value(std::optional<T>(std::move(v)));
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs the task on ex and blocks until it ends; rethrows its exception (future_error
// if the task was destroyed unrun). Compiled once, in spawn.cc.
void RunOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

namespace detail {
// Awaits the task and keeps its result in *out, which lives as long as the task.
template <class T>
boost::asio::awaitable<void> StoreInto(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// A task with a result started through the one non-template StartOn: get() waits
// for its end and returns its result or rethrows its exception. A unit using it
// instantiates no std::promise<T>.
template <class T>
struct Started {
  std::future<void> f;
  std::shared_ptr<std::optional<T>> out;
  T get() {
    f.get();
    return std::move(**out);
  }
};
template <class T>
Started<T> StartKept(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  auto f = StartOn(ex, detail::StoreInto(std::move(task), out));
  return {std::move(f), std::move(out)};
}

// RunOn for a task with a result.
template <class T>
T RunOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return StartKept(ex, std::move(task)).get();
}

// Starts the task on ex; the future holds its result (always engaged) or its exception.
template <class T>
std::future<std::optional<T>> StartOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto f = p->get_future();
  detail::SpawnQuiet(ex, detail::Fulfil(std::move(task), std::move(p)));
  return f;
}

}  // namespace core::testsupport
