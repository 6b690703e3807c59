#include "core/common/atomic/hazard.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace core::atomic::hazard {
namespace {

// One thread's slots. Records are never freed: a thread that ends gives its record
// back for the next thread to claim.
struct Record {
  std::atomic<const void*> slots[kSlotsPerThread] = {};
  std::atomic<bool> inUse{false};
  Record* next = nullptr;
};

std::atomic<Record*> records{nullptr};
std::atomic<size_t> recordCount{0};

struct Retired {
  void* p;
  void (*del)(void*);
};

// Retired pointers of ended threads that were still protected then.
struct Orphan {
  Retired r;
  Orphan* next;
};
std::atomic<Orphan*> orphans{nullptr};
std::atomic<size_t> pending{0};

Record* ClaimRecord() {
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* r = new Record();
  r->inUse.store(true, std::memory_order_relaxed);
  Record* head = records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!records.compare_exchange_weak(head, r, std::memory_order_acq_rel, std::memory_order_relaxed));
  recordCount.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void PushOrphans(std::vector<Retired>& list) {
  for (const Retired& r : list) {
    auto* o = new Orphan{r, nullptr};
    Orphan* head = orphans.load(std::memory_order_relaxed);
    do {
      o->next = head;
    } while (!orphans.compare_exchange_weak(head, o, std::memory_order_release, std::memory_order_relaxed));
  }
  list.clear();
}

// Frees every entry of `list` that no slot holds; keeps the others. A deleter may
// retire more (a destroyed value that stores into another) and so scan again: the
// entries under way are taken out of `list` first, and what is kept goes back after
// whatever the deleters added.
void Scan(std::vector<Retired>& list) {
  // Adopt what ended threads left behind.
  for (Orphan* o = orphans.exchange(nullptr, std::memory_order_acquire); o != nullptr;) {
    Orphan* next = o->next;
    list.push_back(o->r);
    delete o;
    o = next;
  }
  std::vector<const void*> held;
  for (Record* r = records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    for (auto& s : r->slots) {
      if (const void* p = s.load(std::memory_order_seq_cst)) held.push_back(p);
    }
  }
  std::sort(held.begin(), held.end());
  std::vector<Retired> work;
  work.swap(list);
  std::vector<Retired> keep;
  for (const Retired& r : work) {
    if (std::binary_search(held.begin(), held.end(), r.p)) {
      keep.push_back(r);
    } else {
      r.del(r.p);
      pending.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  list.insert(list.end(), keep.begin(), keep.end());
}

// Set once the thread's state is destroyed (thread-local destructors of its end, or
// of the process's end): later guards and retirements take the slow paths below.
thread_local bool stateGone = false;

struct ThreadState {
  Record* record = nullptr;
  size_t depth = 0;
  std::vector<Retired> retired;

  Record* Get() {
    if (record == nullptr) record = ClaimRecord();
    return record;
  }
  ~ThreadState() {
    stateGone = true;
    Scan(retired);
    PushOrphans(retired);
    if (record != nullptr) {
      for (auto& s : record->slots) s.store(nullptr, std::memory_order_release);
      record->inUse.store(false, std::memory_order_release);
    }
  }
};

ThreadState& State() {
  thread_local ThreadState st;
  return st;
}

}  // namespace

Guard::Guard() {
  if (stateGone) {
    // Late readers (destructors at a thread's end) each take a record of their own.
    Record* rec = ClaimRecord();
    slot_ = &rec->slots[0];
    late_ = rec;
    return;
  }
  ThreadState& st = State();
  if (st.depth >= kSlotsPerThread) std::abort();  // nesting deeper than any value copy needs
  slot_ = &st.Get()->slots[st.depth++];
}

Guard::~Guard() {
  slot_->store(nullptr, std::memory_order_release);
  if (late_ != nullptr) {
    static_cast<Record*>(late_)->inUse.store(false, std::memory_order_release);
    return;
  }
  State().depth--;
}

void Retire(void* p, void (*del)(void*)) {
  pending.fetch_add(1, std::memory_order_relaxed);
  if (stateGone) {
    std::vector<Retired> one{Retired{p, del}};
    PushOrphans(one);
    return;
  }
  ThreadState& st = State();
  st.retired.push_back(Retired{p, del});
  const size_t threshold = std::max<size_t>(64, 2 * kSlotsPerThread * recordCount.load(std::memory_order_relaxed));
  if (st.retired.size() >= threshold) Scan(st.retired);
}

void Collect() { Scan(State().retired); }

size_t PendingForTest() { return pending.load(); }

}  // namespace core::atomic::hazard
