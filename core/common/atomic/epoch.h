// Epoch-based reclamation for memory that lock-free readers may still follow: the one
// scheme of the core, used by the concurrent map (core/common/xsync) and by
// atomic::TypedValue.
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
// remaining threads and the reclaimer free. A thread whose own state has already ended
// (a destructor run at its end) still pins and retires: it borrows a record for the
// pin, and what it retires goes straight to the shared list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace core::atomic::epoch {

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
  bool gone = false;     // the thread's state has ended (its last destructors run)
  bool freeing = false;  // deleters of retired records are running on this thread
};

inline thread_local Local tls;
extern std::atomic<uint64_t> globalEpoch;

Record* Register();
void Collect();
void ReleaseLate();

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

// Leaves the pinned region; the outermost exit frees what is due when enough waits.
inline void Exit() {
  detail::Local& l = detail::tls;
  if (--l.depth != 0) return;
  l.rec->state.store(0, std::memory_order_release);
  if (l.gone) {
    detail::ReleaseLate();
  } else if (l.retired >= l.collectAt && l.retired != 0) {
    detail::Collect();
  }
}

// Leaves the pinned region and frees nothing, so that no deleter runs where the reader
// is (a value read under a lock of the caller's).
inline void ExitQuiet() {
  detail::Local& l = detail::tls;
  if (--l.depth != 0) return;
  l.rec->state.store(0, std::memory_order_release);
  if (l.gone) detail::ReleaseLate();
}

class Guard {
 public:
  Guard() { Enter(); }
  ~Guard() { Exit(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// A pin for a short read that must not run deleters (see ExitQuiet).
class ReadGuard {
 public:
  ReadGuard() { Enter(); }
  ~ReadGuard() { ExitQuiet(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
};

// Frees `p` with `deleter` once no pinned reader can reach it. The caller has already
// made `p` unreachable for new readers.
void Retire(void* p, void (*deleter)(void*));

// Retires `p` and frees it at once, with whatever else of this thread's is due, unless
// a reader pinned this moment holds it back, or the caller is pinned itself; then it
// goes by age like any other. For
// values whose end must come with the store that replaced them (a configuration's
// tables). The deleter runs on the caller's thread.
void RetireNow(void* p, void (*deleter)(void*));

template <class T>
void RetireObject(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Advances the epoch as far as the pinned threads allow and frees what can be freed,
// from this thread's list and the shared list, again while the deleters retire more.
// With no other thread pinned, everything retired before the call (and by the deleters
// it ran) is freed; what a pinned reader holds back is freed by age. Must not be called
// under a map lock. Called while pinned, or from a deleter, it does nothing: the records
// wait for the pass under way or for the reclaimer.
void Synchronize();

// Records retired and not yet freed, over all threads (for tests and statistics).
size_t Pending();

}  // namespace core::atomic::epoch
