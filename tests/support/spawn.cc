/*
 * Wraps each task in a coroutine that settles a promise, so the detached spawn never sees the
 * task's exception and the caller gets the outcome through a future. The blocking form only waits
 * on that future.
 */
#include "tests/support/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace core::testsupport {
namespace {
boost::asio::awaitable<void> FulfilVoid(boost::asio::awaitable<void> task, std::shared_ptr<std::promise<void>> p) {
  try {
    co_await std::move(task);
    p->set_value();
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
}  // namespace

namespace detail {
void SpawnQuiet(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}
}  // namespace detail

std::future<void> StartOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  detail::SpawnQuiet(ex, FulfilVoid(std::move(task), std::move(p)));
  return f;
}

void RunOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  // Blocks the calling thread, so ex must be run by another one.
  StartOn(ex, std::move(task)).get();
}

}  // namespace core::testsupport
