// Pool: a bounded set of idle, reusable objects (protocol connections). GetContext hands
// out the oldest idle object that has not stayed idle too long, or builds a new one with
// the factory at once; it never waits for an object to come back. Put gives an object
// back; one that does not fit, is too old, or is still idle when the pool goes away is
// passed to the evict function.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

namespace core::pool {

struct PoolSettings {
  int size = 10;
  int64_t maxAgeMs = 0;  // 0: no limit
};
using PoolOption = std::function<void(PoolSettings&)>;

inline PoolOption WithSize(int n) {
  return [n](PoolSettings& s) { s.size = n; };
}
// The longest idle time, in milliseconds.
inline PoolOption WithAge(int64_t maxAgeMs) {
  return [maxAgeMs](PoolSettings& s) { s.maxAgeMs = maxAgeMs; };
}
template <class F>
struct EvictOption {
  F fn;
};
template <class F>
EvictOption<std::decay_t<F>> WithEvict(F&& fn) {
  return {std::forward<F>(fn)};
}

template <class T>
class Pool {
 public:
  using Factory = std::function<runtime::awaitable<Result<T>>(Context)>;

  template <class... Opts>
  explicit Pool(Factory factory, Opts&&... opts) : factory_(std::move(factory)) {
    (Apply(std::forward<Opts>(opts)), ...);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Every object still idle goes to evict, oldest first.
  ~Pool() {
    std::deque<Entry> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    if (evict_) {
      for (auto& e : idle) evict_(std::move(e.elm));
    }
  }

  runtime::awaitable<Result<T>> Get() { return GetContext(Context()); }

  runtime::awaitable<Result<T>> GetContext(Context ctx) {
    const clock::MonoTime now = clock::Mono();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lk(mu_);
        if (!idle_.empty()) {
          e.emplace(std::move(idle_.front()));
          idle_.pop_front();
        }
      }
      if (!e) break;
      const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (settings_.maxAgeMs != 0 && idleMs > settings_.maxAgeMs) {
        if (evict_) evict_(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
    co_return co_await factory_(std::move(ctx));
  }

  void Put(T item) {
    {
      std::lock_guard lk(mu_);
      if (static_cast<int>(idle_.size()) < settings_.size) {
        idle_.push_back(Entry{std::move(item), clock::Mono()});
        return;
      }
    }
    if (evict_) evict_(std::move(item));
  }

 private:
  struct Entry {
    T elm;
    clock::MonoTime time;
  };
  void Apply(const PoolOption& o) { o(settings_); }
  template <class F>
  void Apply(EvictOption<F> o) {
    evict_ = std::move(o.fn);
  }

  Factory factory_;
  std::function<void(T)> evict_;
  PoolSettings settings_;
  std::mutex mu_;
  std::deque<Entry> idle_;  // oldest first
};

template <class T, class... Opts>
std::unique_ptr<Pool<T>> New(typename Pool<T>::Factory factory, Opts&&... opts) {
  return std::make_unique<Pool<T>>(std::move(factory), std::forward<Opts>(opts)...);
}

}  // namespace core::pool
