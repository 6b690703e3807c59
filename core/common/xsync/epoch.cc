#include "core/common/xsync/epoch.h"

#include <mutex>
#include <thread>
#include <vector>

namespace core::xsync::epoch {
namespace detail {

std::atomic<uint64_t> globalEpoch{2};

namespace {

constexpr size_t kCollectEvery = 128;

struct Garbage {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

std::atomic<Record*> records{nullptr};
std::atomic<size_t> pending{0};

struct Orphans {
  std::mutex mu;
  std::vector<Garbage> list;
};
// Never destroyed: threads may end after static destruction began.
Orphans& SharedOrphans() {
  static Orphans* o = new Orphans;
  return *o;
}

// Frees the entries of `list` retired at or before `upTo` (lists are in epoch order).
void FreeUpTo(std::vector<Garbage>& list, uint64_t upTo) {
  size_t n = 0;
  while (n < list.size() && list[n].epoch <= upTo) ++n;
  if (n == 0) return;
  // Move them out first: a deleter may retire more records into this same list.
  std::vector<Garbage> done(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  pending.fetch_sub(n, std::memory_order_relaxed);
  for (const Garbage& g : done) g.deleter(g.p);
}

bool TryAdvance() {
  uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const uint64_t st = r->state.load(std::memory_order_acquire);
    if ((st & 1) != 0 && (st >> 1) != e) return false;
  }
  globalEpoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  return true;
}

struct ThreadState {
  std::vector<Garbage> garbage;
  ~ThreadState() {
    if (!garbage.empty()) {
      Orphans& o = SharedOrphans();
      std::lock_guard lk(o.mu);
      o.list.insert(o.list.end(), garbage.begin(), garbage.end());
    }
    Local& l = tls;
    if (l.rec != nullptr) {
      l.rec->state.store(0, std::memory_order_release);
      l.rec->inUse.store(false, std::memory_order_release);
      l.rec = nullptr;
    }
    l.retired = 0;
    l.collectAt = 0;
  }
};

ThreadState& State() {
  thread_local ThreadState s;
  return s;
}

void CollectOrphans(uint64_t upTo) {
  Orphans& o = SharedOrphans();
  std::vector<Garbage> done;
  {
    std::unique_lock lk(o.mu, std::try_to_lock);
    if (!lk.owns_lock() || o.list.empty()) return;
    size_t n = 0;
    while (n < o.list.size() && o.list[n].epoch <= upTo) ++n;
    done.assign(o.list.begin(), o.list.begin() + static_cast<std::ptrdiff_t>(n));
    o.list.erase(o.list.begin(), o.list.begin() + static_cast<std::ptrdiff_t>(n));
  }
  pending.fetch_sub(done.size(), std::memory_order_relaxed);
  for (const Garbage& g : done) g.deleter(g.p);
}

void CollectOnce() {
  TryAdvance();
  const uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
  if (e < 2) return;
  ThreadState& s = State();
  FreeUpTo(s.garbage, e - 2);
  CollectOrphans(e - 2);
  tls.retired = s.garbage.size();
}

}  // namespace

Record* Register() {
  State();  // makes sure the thread's record is released when the thread ends
  Local& l = tls;
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      l.rec = r;
      return r;
    }
  }
  auto* r = new Record;
  r->inUse.store(true, std::memory_order_relaxed);
  Record* head = records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!records.compare_exchange_weak(head, r, std::memory_order_acq_rel, std::memory_order_relaxed));
  l.rec = r;
  return r;
}

void Collect() {
  CollectOnce();
  // Try again after another batch when readers held this one back.
  tls.collectAt = tls.retired + kCollectEvery;
}

}  // namespace detail

void Retire(void* p, void (*deleter)(void*)) {
  detail::ThreadState& s = detail::State();
  s.garbage.push_back({p, deleter, detail::globalEpoch.load(std::memory_order_seq_cst)});
  detail::pending.fetch_add(1, std::memory_order_relaxed);
  detail::Local& l = detail::tls;
  l.retired = s.garbage.size();
  if (l.collectAt == 0) l.collectAt = detail::kCollectEvery;
  // A thread that retires outside any pinned region collects here.
  if (l.depth == 0 && l.retired >= l.collectAt) detail::Collect();
}

void Synchronize() {
  for (int i = 0; i < 3; ++i) detail::CollectOnce();
  detail::tls.collectAt = detail::tls.retired + detail::kCollectEvery;
}

size_t Pending() { return detail::pending.load(std::memory_order_relaxed); }

}  // namespace core::xsync::epoch
