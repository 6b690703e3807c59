#include "core/common/xsync/epoch.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace core::xsync::epoch {
namespace detail {

std::atomic<uint64_t> globalEpoch{2};

namespace {

constexpr size_t kCollectEvery = 128;
// How often the reclaimer looks while records are waiting: a retired record is
// freed within a few of these once no reader holds it back, map traffic or not.
constexpr auto kReclaimEvery = std::chrono::milliseconds(10);

struct Garbage {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

std::atomic<Record*> records{nullptr};
std::atomic<size_t> pending{0};

// A list of retired records, in epoch order. Its owner appends and frees; the
// reclaimer frees too, so it has a lock (almost never contended).
struct GarbageList {
  std::mutex mu;
  std::vector<Garbage> list;
  GarbageList* nextList = nullptr;  // in the registry
  GarbageList* prevList = nullptr;
};

// Every thread's list, and the list of threads that have ended. Never destroyed:
// threads may end after static destruction began.
struct Registry {
  std::mutex mu;
  GarbageList* head = nullptr;
  GarbageList orphans;
  std::mutex wakeMu;
  std::condition_variable wake;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};  // set under wakeMu; also read under passMu alone
  std::mutex passMu;  // held for a reclaimer pass; taken at exit to end them
};
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// Frees the entries of `g` retired at or before `upTo`. `wait`: take the lock even
// when it is busy.
size_t FreeUpTo(GarbageList& g, uint64_t upTo, bool wait) {
  std::vector<Garbage> done;
  {
    std::unique_lock lk(g.mu, std::defer_lock);
    if (wait) {
      lk.lock();
    } else if (!lk.try_lock()) {
      return 0;
    }
    size_t n = 0;
    while (n < g.list.size() && g.list[n].epoch <= upTo) ++n;
    if (n == 0) return 0;
    // Moved out first: a deleter may retire more records into this same list.
    done.assign(g.list.begin(), g.list.begin() + static_cast<std::ptrdiff_t>(n));
    g.list.erase(g.list.begin(), g.list.begin() + static_cast<std::ptrdiff_t>(n));
  }
  pending.fetch_sub(done.size(), std::memory_order_relaxed);
  for (const Garbage& x : done) x.deleter(x.p);
  return done.size();
}

size_t ListSize(GarbageList& g) {
  std::lock_guard lk(g.mu);
  return g.list.size();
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
  GarbageList garbage;
  ThreadState() {
    Registry& r = Reg();
    std::lock_guard lk(r.mu);
    garbage.nextList = r.head;
    if (r.head != nullptr) r.head->prevList = &garbage;
    r.head = &garbage;
  }
  ~ThreadState() {
    Registry& r = Reg();
    {
      std::lock_guard lk(r.mu);
      if (garbage.prevList != nullptr) {
        garbage.prevList->nextList = garbage.nextList;
      } else {
        r.head = garbage.nextList;
      }
      if (garbage.nextList != nullptr) garbage.nextList->prevList = garbage.prevList;
      std::scoped_lock both(garbage.mu, r.orphans.mu);
      r.orphans.list.insert(r.orphans.list.end(), garbage.list.begin(), garbage.list.end());
      garbage.list.clear();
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

void CollectOnce() {
  TryAdvance();
  const uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
  if (e < 2) return;
  ThreadState& s = State();
  FreeUpTo(s.garbage, e - 2, true);
  FreeUpTo(Reg().orphans, e - 2, false);
  tls.retired = ListSize(s.garbage);
}

// One pass of the reclaimer over every list. Runs unpinned, under no map lock.
void ReclaimPass() {
  Registry& r = Reg();
  for (int i = 0; i < 3; ++i) TryAdvance();
  const uint64_t e = globalEpoch.load(std::memory_order_seq_cst);
  if (e < 2) return;
  // The registry lock is not held while deleters run: collect the lists first.
  // A list stays valid while its thread lives; a thread that ends unregisters
  // under the registry lock, so the walk takes each list's lock inside it.
  std::vector<Garbage> done;
  {
    std::lock_guard lk(r.mu);
    for (GarbageList* g = r.head; g != nullptr; g = g->nextList) {
      std::unique_lock gl(g->mu, std::try_to_lock);
      if (!gl.owns_lock()) continue;
      size_t n = 0;
      while (n < g->list.size() && g->list[n].epoch <= e - 2) ++n;
      done.insert(done.end(), g->list.begin(), g->list.begin() + static_cast<std::ptrdiff_t>(n));
      g->list.erase(g->list.begin(), g->list.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  pending.fetch_sub(done.size(), std::memory_order_relaxed);
  for (const Garbage& x : done) x.deleter(x.p);
  FreeUpTo(r.orphans, e - 2, true);
}

void ReclaimerLoop() {
  Registry& r = Reg();
  for (;;) {
    {
      std::unique_lock lk(r.wakeMu);
      r.wake.wait(lk, [&] { return r.stopped || pending.load(std::memory_order_relaxed) != 0; });
      if (r.stopped) return;
      r.wake.wait_for(lk, kReclaimEvery, [&] { return r.stopped.load(); });
      if (r.stopped) return;
    }
    std::lock_guard pass(r.passMu);
    if (r.stopped) return;
    ReclaimPass();
  }
}

void StopReclaimer() {
  Registry& r = Reg();
  {
    std::lock_guard lk(r.wakeMu);
    r.stopped = true;
  }
  r.wake.notify_all();
  std::lock_guard pass(r.passMu);  // the pass under way, if any, has finished
}

void StartReclaimer() {
  Registry& r = Reg();
  if (r.started.exchange(true)) return;
  try {
    std::thread(ReclaimerLoop).detach();
    std::atexit(StopReclaimer);
  } catch (const std::system_error&) {
    // No reclaimer: records are still freed by the threads that leave map operations.
  }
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
  size_t size;
  {
    std::lock_guard lk(s.garbage.mu);
    s.garbage.list.push_back({p, deleter, detail::globalEpoch.load(std::memory_order_seq_cst)});
    size = s.garbage.list.size();
  }
  if (detail::pending.fetch_add(1, std::memory_order_relaxed) == 0) {
    // The first record to wait wakes the reclaimer, which frees it by age.
    detail::Registry& r = detail::Reg();
    if (!r.started.load(std::memory_order_acquire)) detail::StartReclaimer();
    { std::lock_guard lk(r.wakeMu); }
    r.wake.notify_one();
  }
  detail::Local& l = detail::tls;
  l.retired = size;
  if (l.collectAt == 0) l.collectAt = detail::kCollectEvery;
  // A thread that retires outside any pinned region collects here.
  if (l.depth == 0 && l.retired >= l.collectAt) detail::Collect();
}

void Synchronize() {
  // A reclaimer pass under way may hold records it has taken out: let it finish.
  std::lock_guard pass(detail::Reg().passMu);
  for (int i = 0; i < 3; ++i) detail::CollectOnce();
  detail::tls.collectAt = detail::tls.retired + detail::kCollectEvery;
}

size_t Pending() { return detail::pending.load(std::memory_order_relaxed); }

}  // namespace core::xsync::epoch
