// Queue: a first-in, first-out list behind a read-write lock, shared by the tasks that
// record results and those that report them. It has no size limit of its own; its user
// bounds it by popping after each put. Only short critical sections, never a wait.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace core::queue {

template <class T>
class Queue {
 public:
  // `hint`: how many elements to make room for (the list grows past it as needed).
  explicit Queue(int64_t hint = 0) { (void)hint; }

  template <class... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(Ts) > 0) {
      std::unique_lock lk(lock_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }

  // The oldest element, removed; the zero value when empty.
  T Pop() {
    std::unique_lock lk(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.pop_front();
    return head;
  }

  // The newest element, kept; the zero value when empty.
  T Last() {
    std::shared_lock lk(lock_);
    if (items_.empty()) return T{};
    return items_.back();
  }

  // Every element, oldest first; later changes of the queue do not show in it.
  std::vector<T> Copy() {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  int64_t Len() {
    std::shared_lock lk(lock_);
    return static_cast<int64_t>(items_.size());
  }

 private:
  std::deque<T> items_;
  std::shared_mutex lock_;
};

template <class T>
std::unique_ptr<Queue<T>> New(int64_t hint) {
  return std::make_unique<Queue<T>>(hint);
}

}  // namespace core::queue
