#include "core/common/atomic/epoch.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace core::atomic::epoch {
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

// Runs the deleters of records taken out of their lists. A deleter may retire more
// (a destroyed value that stores into another); `freeing` keeps it from waiting for a
// pass that is this very one.
void RunDeleters(const std::vector<Garbage>& done) {
  if (done.empty()) return;
  Local& l = tls;
  const bool outer = !l.freeing;
  l.freeing = true;
  for (const Garbage& x : done) x.deleter(x.p);
  if (outer) l.freeing = false;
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
  RunDeleters(done);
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
    l.gone = true;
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
  RunDeleters(done);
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
  Local& l = tls;
  // A thread past its state's end borrows a record for one pin (ReleaseLate gives it
  // back); any other thread keeps its record until it ends.
  if (!l.gone) State();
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

void ReleaseLate() {
  Local& l = tls;
  if (l.rec == nullptr) return;
  l.rec->inUse.store(false, std::memory_order_release);
  l.rec = nullptr;
}

void Collect() {
  CollectOnce();
  // Try again after another batch when readers held this one back.
  tls.collectAt = tls.retired + kCollectEvery;
}

}  // namespace detail

namespace {

// Counts one more waiting record; the first to wait wakes the reclaimer, which frees it
// by age.
void WakeReclaimer() {
  detail::Registry& r = detail::Reg();
  if (!r.started.load(std::memory_order_acquire)) detail::StartReclaimer();
  { std::lock_guard lk(r.wakeMu); }
  r.wake.notify_one();
}

void CountWaiting() {
  if (detail::pending.fetch_add(1, std::memory_order_relaxed) == 0) WakeReclaimer();
}

// A thread past its state's end hands its records to the shared list.
void RetireLate(void* p, void (*deleter)(void*)) {
  detail::Registry& r = detail::Reg();
  {
    std::lock_guard lk(r.orphans.mu);
    r.orphans.list.push_back({p, deleter, detail::globalEpoch.load(std::memory_order_seq_cst)});
  }
  CountWaiting();
}

}  // namespace

void Retire(void* p, void (*deleter)(void*)) {
  detail::Local& l = detail::tls;
  if (l.gone) return RetireLate(p, deleter);
  detail::ThreadState& s = detail::State();
  size_t size;
  {
    std::lock_guard lk(s.garbage.mu);
    s.garbage.list.push_back({p, deleter, detail::globalEpoch.load(std::memory_order_seq_cst)});
    size = s.garbage.list.size();
  }
  CountWaiting();
  l.retired = size;
  if (l.collectAt == 0) l.collectAt = detail::kCollectEvery;
  // A thread that retires outside any pinned region collects here.
  if (l.depth == 0 && !l.freeing && l.retired >= l.collectAt) detail::Collect();
}

void RetireNow(void* p, void (*deleter)(void*)) {
  detail::Local& l = detail::tls;
  if (l.gone) return RetireLate(p, deleter);
  // Pinned (inside a map operation or a visitor it calls): nothing is freed here.
  if (l.depth != 0) return Retire(p, deleter);
  detail::ThreadState& s = detail::State();
  std::vector<detail::Garbage> done;
  {
    // The list stays locked from the push to the take-out, so the reclaimer cannot
    // take the record in between: it is freed here unless a reader holds it back.
    std::lock_guard lk(s.garbage.mu);
    s.garbage.list.push_back({p, deleter, detail::globalEpoch.load(std::memory_order_seq_cst)});
    detail::pending.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) detail::TryAdvance();
    const uint64_t e = detail::globalEpoch.load(std::memory_order_seq_cst);
    size_t n = 0;
    while (n < s.garbage.list.size() && s.garbage.list[n].epoch <= e - 2) ++n;
    done.assign(s.garbage.list.begin(), s.garbage.list.begin() + static_cast<std::ptrdiff_t>(n));
    s.garbage.list.erase(s.garbage.list.begin(), s.garbage.list.begin() + static_cast<std::ptrdiff_t>(n));
    l.retired = s.garbage.list.size();
  }
  detail::pending.fetch_sub(done.size(), std::memory_order_relaxed);
  if (l.retired != 0) WakeReclaimer();  // held back by a reader: freed by age
  detail::RunDeleters(done);
}

void Synchronize() {
  detail::Local& l = detail::tls;
  if (l.depth != 0 || l.freeing || l.gone) return;
  // A reclaimer pass under way may hold records it has taken out: let it finish.
  std::lock_guard pass(detail::Reg().passMu);
  for (int i = 0; i < 3; ++i) detail::CollectOnce();
  detail::tls.collectAt = detail::tls.retired + detail::kCollectEvery;
}

size_t Pending() { return detail::pending.load(std::memory_order_relaxed); }

}  // namespace core::atomic::epoch
