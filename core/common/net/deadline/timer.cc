/*
 * Runs callbacks after a delay on one detached thread, which serves a queue ordered by due time.
 * AfterFunc queues a shared state; the thread and Stop then compete to move its phase away from 0,
 * so a callback is either run or stopped, not both.
 */
#include "core/common/net/deadline/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core::deadline {

struct AfterTimer::State {
  std::atomic<int> phase{0};  // 0 waiting, 1 fired, 2 stopped
  std::function<void()> fn;
};

namespace {

class Queue {
 public:
  Queue() {
    std::thread([this] { Run(); }).detach();
  }
  void Add(clock::MonoTime at, std::shared_ptr<AfterTimer::State> s) {
    std::lock_guard<std::mutex> g(mu_);
    q_.emplace(at, std::move(s));
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(g);
        continue;
      }
      auto now = clock::Mono();
      auto it = q_.begin();
      if (it->first > now) {
        // Sleeps at most 5 ms at a time, so a clock that jumps ahead without notifying is still
        // noticed.
        cv_.wait_for(g, std::min<clock::Duration>(it->first - now, std::chrono::milliseconds(5)));
        continue;
      }
      auto s = std::move(it->second);
      q_.erase(it);
      // The callback runs unlocked, so it may call Add, which takes the same mutex.
      g.unlock();
      int expected = 0;
      if (s->phase.compare_exchange_strong(expected, 1)) s->fn();
      g.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<clock::MonoTime, std::shared_ptr<AfterTimer::State>> q_;
};

Queue& TheQueue() {
  // Never deleted, because the detached thread goes on using it.
  static Queue* q = new Queue();
  return *q;
}

}  // namespace

bool AfterTimer::Stop() {
  if (!state_) return false;
  int expected = 0;
  return state_->phase.compare_exchange_strong(expected, 2);
}

AfterTimer AfterFunc(clock::Duration d, std::function<void()> fn) {
  AfterTimer t;
  t.state_ = std::make_shared<AfterTimer::State>();
  t.state_->fn = std::move(fn);
  TheQueue().Add(clock::Mono() + d, t.state_);
  return t;
}

}  // namespace core::deadline
