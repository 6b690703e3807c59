// Run-once guards that can be re-armed, and functions that run at most once.
//
// Once::Do runs its function the first time only; the guard counts as done also when
// the function ends with an exception. Reset re-arms a guard (a reload makes the next
// use set up again); Done asks whether the set-up has run since the last Reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace core::once {

class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire) == 1) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    struct MarkDone {
      std::atomic<uint32_t>& done;
      ~MarkDone() { done.store(1, std::memory_order_release); }
    } mark{done_};
    std::forward<F>(f)();
  }

 private:
  friend void Reset(Once& o);
  friend bool Done(const Once& o);
  std::atomic<uint32_t> done_{0};
  std::mutex mu_;
};

// Re-arms the guard: the next Do runs its function again. Waits for a running Do.
inline void Reset(Once& o) {
  std::lock_guard lk(o.mu_);
  o.done_.store(0, std::memory_order_release);
}

// Whether the guard's function has run (to its end or to an exception) since the last Reset.
inline bool Done(const Once& o) { return o.done_.load(std::memory_order_acquire) == 1; }

namespace detail {
template <class T>
struct OnceState {
  Once once;
  bool valid = false;
  std::exception_ptr failure;
  std::function<T()> f;
  std::optional<T> result;
};
template <>
struct OnceState<void> {
  Once once;
  bool valid = false;
  std::exception_ptr failure;
  std::function<void()> f;
};
}  // namespace detail

// A function that runs f on its first call only. When f threw, that call rethrows, and
// every later call throws the same exception without running anything.
inline std::function<void()> OnceFunc(std::function<void()> f) {
  auto st = std::make_shared<detail::OnceState<void>>();
  st->f = std::move(f);
  return [st] {
    st->once.Do([&] {
      try {
        st->f();
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
      st->f = nullptr;  // let go of whatever f holds
      st->valid = true;
    });
    if (!st->valid) std::rethrow_exception(st->failure);
  };
}

// A function that runs f on its first call and returns the same value on every call.
// A throwing f is treated as in OnceFunc.
template <class F, class T = std::invoke_result_t<F&>>
std::function<T()> OnceValue(F f) {
  static_assert(!std::is_void_v<T>, "use OnceFunc for functions without a result");
  auto st = std::make_shared<detail::OnceState<T>>();
  st->f = std::move(f);
  return [st]() -> T {
    st->once.Do([&] {
      try {
        st->result.emplace(st->f());
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
      st->f = nullptr;
      st->valid = true;
    });
    if (!st->valid) std::rethrow_exception(st->failure);
    return *st->result;
  };
}

}  // namespace core::once
