// A mutex for short critical sections that many threads meet at (a process-wide
// timer queue, a registry every connection enters): a thread that finds it held
// tries again a few times, pausing a little longer each time, before it blocks.
//
// A plain std::mutex puts a thread that finds it held to sleep in the kernel at
// once, and the thread that releases it then makes a second system call to wake
// it: two calls and a context switch for a section a few hundred nanoseconds
// long. Here the holder has mostly left by the next try, and a lock taken by
// trying never makes its release wake anyone. Past the tries it is that mutex.
// Meets Lockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any work with it.
#pragma once

#include <mutex>

namespace core::spinmutex {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (mu_.try_lock()) return;
    // 1 + 2 + ... + 64 pauses between the tries: about a microsecond in all.
    for (int pauses = 1; pauses <= kLongestPause; pauses *= 2) {
      for (int i = 0; i < pauses; ++i) Pause();
      if (mu_.try_lock()) return;
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kLongestPause = 64;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::mutex mu_;
};

}  // namespace core::spinmutex
