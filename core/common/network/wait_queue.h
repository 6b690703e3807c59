// Tasks waiting for a condition that another task or thread changes. The
// condition and the queue are guarded by the owner's std::mutex; the lock is
// held only while checking and registering, never across the wait itself.
//
//   co_await q.Wait(mu, [&] { return ready || closed; });   // re-check after
//   { std::lock_guard g(mu); ready = true; q.WakeAll(); }
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>
#include <vector>

namespace core::network {

class WaitQueue {
 public:
  // Returns at once when ready() holds (checked under mu); otherwise after the
  // next WakeAll. Callers re-check their condition afterwards.
  template <class Ready>
  boost::asio::awaitable<void> Wait(std::mutex& mu, Ready ready) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    // Leaves the queue under the owner's lock before the timer goes away: a
    // WakeAll on another thread may still be inside timer.cancel() after our
    // handler already ran, and a frame destroyed unwoken must not stay listed.
    struct Leave {
      WaitQueue* q;
      std::mutex& mu;
      asio::steady_timer* t;
      ~Leave() {
        std::lock_guard<std::mutex> g(mu);
        std::erase(q->waiters_, t);
      }
    } leave{this, mu, &timer};
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [&](auto handler) {
          std::unique_lock<std::mutex> g(mu);
          if (ready()) {
            g.unlock();
            auto hex = asio::get_associated_executor(handler, ex);
            asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); });
            return;
          }
          waiters_.push_back(&timer);
          timer.async_wait(std::move(handler));
        },
        token);
  }
  // Wakes every waiter. Call with the owner's mutex held.
  void WakeAll() {
    for (auto* t : waiters_) t->cancel();
    waiters_.clear();
  }

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace core::network
