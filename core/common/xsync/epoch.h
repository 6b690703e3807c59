// Epoch-based reclamation for memory that lock-free readers may still follow.
//
// A thread that reads shared structures without a lock pins itself first (Guard): it
// announces the global epoch it saw with a plain store and a full fence; no lock and no
// read-modify-write. A writer that unlinks a record hands it to Retire, which tags it
// with the current epoch and keeps it in the calling thread's list. The global epoch
// only moves from e to e + 1 when every pinned thread has announced e, so a record
// retired in epoch r is unreachable for every reader once the epoch stands at r + 2,
// and only then is it freed.
//
// Freeing happens when a thread leaves its outermost pinned region with enough retired
// records waiting, so never while a map lock is held and never inside a visitor that a
// pinned walk calls. Records are also freed by age: while any are waiting, a reclaimer
// thread advances the epoch every few milliseconds and frees what no reader can reach,
// so a retired value (a socket, say) goes within a bounded time even when no further
// map traffic comes. Retired records of threads that end go to a shared list that the
// remaining threads and the reclaimer free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace core::xsync::epoch {

namespace detail {

struct alignas(64) Record {
  // 0 while the owner is outside any pinned region, else (epoch << 1) | 1.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> inUse{false};
  Record* next = nullptr;  // fixed once the record is published
};

struct Local {
  Record* rec = nullptr;
  uint32_t depth = 0;
  size_t retired = 0;    // records waiting in this thread's list
  size_t collectAt = 0;  // try to free when `retired` reaches this
};

inline thread_local Local tls;
extern std::atomic<uint64_t> globalEpoch;

Record* Register();
void Collect();

}  // namespace detail

// Pins the calling thread; nests.
inline void Enter() {
  detail::Local& l = detail::tls;
  if (l.depth++ != 0) return;
  detail::Record* r = l.rec != nullptr ? l.rec : detail::Register();
  const uint64_t e = detail::globalEpoch.load(std::memory_order_relaxed);
  r->state.store((e << 1) | 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline void Exit() {
  detail::Local& l = detail::tls;
  if (--l.depth != 0) return;
  l.rec->state.store(0, std::memory_order_release);
  if (l.retired >= l.collectAt && l.retired != 0) detail::Collect();
}

class Guard {
 public:
  Guard() { Enter(); }
  ~Guard() { Exit(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Frees `p` with `deleter` once no pinned reader can reach it. The caller has already
// made `p` unreachable for new readers.
void Retire(void* p, void (*deleter)(void*));

template <class T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Advances the epoch as far as the pinned threads allow and frees what can be freed,
// from this thread's list and the shared list. With no other thread pinned, everything
// retired before the call is freed. Must not be called while pinned or under a map lock.
void Synchronize();

// Records retired and not yet freed, over all threads (for tests and statistics).
size_t Pending();

}  // namespace core::xsync::epoch
