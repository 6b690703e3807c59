// Coroutine frames of the runtime's tasks (asio::awaitable on the pool's
// executor) come from a per-thread pool of size classes.
//
// A connection makes and ends some seventy frames; asio's own recycling keeps
// a few freed frames per thread and hands any of them to the next frame that
// fits, however much larger, so the long-lived frames of an idle tunnel would
// sit in big blocks unless the cache is emptied first. Here a frame takes a
// block of its own size class (16-byte steps, as the heap rounds anyway), so a
// frame that waits for hours holds no more than a fresh allocation would, and
// short-lived frames are reused without a trip to the heap.
//
// Bounds: each thread keeps at most kMaxPerClass blocks of a class and
// kMaxBytes in all; beyond that a freed frame goes back to the heap. A frame
// freed on another thread than the one that made it joins the freeing
// thread's pool (a block is only memory, any thread may hand it out again).
// A thread's blocks go back to the heap when the thread ends. Under
// AddressSanitizer there is no pooling: every frame is its own allocation, so
// a use after the frame's end is still reported.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <new>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define CORE_FRAME_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_FRAME_POOL_OFF 1
#endif
#endif

namespace core::runtime::frames {

#if defined(CORE_FRAME_POOL_OFF) || defined(CORE_NO_FRAME_POOL)
inline constexpr bool kPooling = false;
#else
inline constexpr bool kPooling = true;
#endif

inline constexpr std::size_t kGrain = 16;
inline constexpr std::size_t kClasses = 128;  // frames up to 2 KiB
inline constexpr std::size_t kMaxPerClass = 16;
inline constexpr std::size_t kMaxBytes = 32 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadPool {
  enum : std::uint8_t { kFresh, kRegistered, kEnded };
  FreeBlock* head[kClasses];
  std::uint8_t count[kClasses];
  std::size_t bytes;
  std::uint8_t state;
};

// Trivial and constant-initialised: reading it needs no guard, and it stays
// usable while the thread's other thread_local objects are destroyed.
inline constinit thread_local ThreadPool tls{};

// Returns every kept block of the calling thread to the heap; with `ending`,
// later frees of this thread go straight to the heap.
inline void Drain(bool ending) noexcept {
  ThreadPool& p = tls;
  for (std::size_t c = 0; c < kClasses; ++c) {
    FreeBlock* b = p.head[c];
    while (b != nullptr) {
      FreeBlock* next = b->next;
      ::operator delete(static_cast<void*>(b));
      b = next;
    }
    p.head[c] = nullptr;
    p.count[c] = 0;
  }
  p.bytes = 0;
  if (ending) p.state = ThreadPool::kEnded;
}

struct ThreadEnd {
  ~ThreadEnd() { Drain(true); }
};

// The first kept block of a thread arranges for the thread's end to drain it.
[[gnu::noinline]] inline void RegisterThreadEnd() noexcept {
  static thread_local ThreadEnd end;
  (void)&end;
  tls.state = ThreadPool::kRegistered;
}

inline void* Allocate(std::size_t size) {
  if constexpr (kPooling) {
    const std::size_t c = (size - 1) / kGrain;
    if (c < kClasses) {
      ThreadPool& p = tls;
      if (FreeBlock* b = p.head[c]) {
        p.head[c] = b->next;
        --p.count[c];
        p.bytes -= (c + 1) * kGrain;
        return b;
      }
      return ::operator new((c + 1) * kGrain);
    }
  }
  return ::operator new(size);
}

inline void Free(void* ptr, std::size_t size) noexcept {
  if constexpr (kPooling) {
    const std::size_t c = (size - 1) / kGrain;
    if (c < kClasses) {
      ThreadPool& p = tls;
      const std::size_t bytes = (c + 1) * kGrain;
      if (p.state != ThreadPool::kEnded && p.count[c] < kMaxPerClass && p.bytes + bytes <= kMaxBytes) {
        if (p.state == ThreadPool::kFresh) RegisterThreadEnd();
        auto* b = static_cast<FreeBlock*>(ptr);
        b->next = p.head[c];
        p.head[c] = b;
        ++p.count[c];
        p.bytes += bytes;
        return;
      }
      ::operator delete(ptr);
      return;
    }
  }
  ::operator delete(ptr);
}

// Bytes the calling thread keeps for later frames.
inline std::size_t KeptBytes() noexcept { return tls.bytes; }

// asio's frame with the pool's allocation. Adds no members, so the frame's
// layout, and the handles asio makes from its own frame type, are unchanged.
template <class T, class Executor>
class PooledFrame : public boost::asio::detail::awaitable_frame<T, Executor> {
  using Base = boost::asio::detail::awaitable_frame<T, Executor>;

 public:
  static void* operator new(std::size_t size) { return Allocate(size); }
  static void operator delete(void* ptr, std::size_t size) noexcept { Free(ptr, size); }

  // An awaited awaitable takes its caller's handle as asio's frame type: the
  // same frame, seen through the base the promise adds nothing to.
  template <class U>
  struct Awaiter {
    boost::asio::awaitable<U, Executor> inner;
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<PooledFrame<P, Executor>> h) {
      inner.await_suspend(
          std::coroutine_handle<boost::asio::detail::awaitable_frame<P, Executor>>::from_address(h.address()));
    }
    U await_resume() { return inner.await_resume(); }
  };

  using Base::await_transform;
  template <class U>
  Awaiter<U> await_transform(boost::asio::awaitable<U, Executor> a) const {
    return Awaiter<U>{Base::await_transform(std::move(a))};
  }
};

}  // namespace core::runtime::frames

// Every coroutine returning an awaitable on the pool's executor (the runtime's
// awaitable<T>) takes the pooled frame as its promise. More specialised than asio's
// own traits for awaitables, which stay in force for other executors.
template <class T, class... Args>
struct std::coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>, Args...> {
  using promise_type = core::runtime::frames::PooledFrame<T, boost::asio::any_io_executor>;
};
