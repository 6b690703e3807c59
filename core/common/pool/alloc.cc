#include "core/common/pool/alloc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace core::pool {
namespace {

const Error errIncorrectSize = Error::New("allocator Put() incorrect buffer size");

std::atomic<uint64_t> freshBlocks{0};

// Idle blocks are kept per thread (no locking on the common path) and move to
// and from a shared depot per class in batches. Both are bounded, so memory
// the process stopped using goes back to the heap.
constexpr size_t kLocalBytes = 1 << 20;   // per class and thread
constexpr size_t kDepotBytes = 16 << 20;  // per class, shared

size_t BlockSize(int k) { return kMinSize << k; }
size_t LocalLimit(int k) { return std::max<size_t>(8, kLocalBytes / BlockSize(k)); }
size_t DepotLimit(int k) { return std::max<size_t>(32, kDepotBytes / BlockSize(k)); }

struct Depot {
  std::mutex mu;
  std::vector<void*> blocks;
};

class PoolAllocator final : public Allocator {
 public:
  explicit PoolAllocator(bool threadCached) : threadCached_(threadCached) {}
  // Idle blocks go back to the heap with the allocator. Only allocators
  // without thread caches are ever destroyed (the default one lives forever),
  // so no thread cache can still point here.
  ~PoolAllocator() override {
    for (Depot& d : depots_) {
      for (void* b : d.blocks) ::operator delete(b);
    }
  }
  Slice Get(int64_t size) override;
  Error Put(Slice b) override;

  // Moves up to n blocks from `from` to the depot (freeing those it cannot keep).
  void Spill(int k, std::vector<void*>& from, size_t n);
  // Moves up to half a thread cache's worth from the depot to `to`.
  void Refill(int k, std::vector<void*>& to, size_t want);

 private:
  void* Take(int k);
  void Give(int k, void* block);
  // This thread's cached blocks of class k (the cache is claimed on first use).
  std::vector<void*>& LocalBlocks(int k);

  bool threadCached_;
  Depot depots_[kClasses];
};

struct ThreadCache {
  PoolAllocator* owner = nullptr;
  std::vector<void*> blocks[kClasses];
  ~ThreadCache() {
    if (owner == nullptr) return;
    for (int k = 0; k < kClasses; k++) owner->Spill(k, blocks[k], blocks[k].size());
  }
};

thread_local ThreadCache threadCache;

std::vector<void*>& PoolAllocator::LocalBlocks(int k) {
  ThreadCache& c = threadCache;
  if (c.owner == nullptr) {
    c.owner = this;
    for (int i = 0; i < kClasses; i++) c.blocks[i].reserve(LocalLimit(i) + 1);
  }
  return c.blocks[k];
}

PoolAllocator& DefaultInstance() {
  // Never destroyed: threads may still return blocks while the process exits.
  static PoolAllocator* const instance = new PoolAllocator(true);
  return *instance;
}

void PoolAllocator::Spill(int k, std::vector<void*>& from, size_t n) {
  Depot& d = depots_[k];
  std::lock_guard<std::mutex> g(d.mu);
  size_t limit = DepotLimit(k);
  for (; n > 0 && !from.empty(); n--) {
    void* b = from.back();
    from.pop_back();
    if (d.blocks.size() < limit) {
      d.blocks.push_back(b);
    } else {
      ::operator delete(b);
    }
  }
}

void PoolAllocator::Refill(int k, std::vector<void*>& to, size_t want) {
  Depot& d = depots_[k];
  std::lock_guard<std::mutex> g(d.mu);
  for (; want > 0 && !d.blocks.empty(); want--) {
    to.push_back(d.blocks.back());
    d.blocks.pop_back();
  }
}

void* PoolAllocator::Take(int k) {
  if (threadCached_) {
    auto& v = LocalBlocks(k);
    if (v.empty()) Refill(k, v, LocalLimit(k) / 2);
    if (!v.empty()) {
      void* b = v.back();
      v.pop_back();
      return b;
    }
  } else {
    std::vector<void*> one;
    Refill(k, one, 1);
    if (!one.empty()) return one.back();
  }
  freshBlocks.fetch_add(1, std::memory_order_relaxed);
  return ::operator new(BlockSize(k));
}

void PoolAllocator::Give(int k, void* block) {
  if (threadCached_) {
    auto& v = LocalBlocks(k);
    v.push_back(block);
    if (v.size() > LocalLimit(k)) Spill(k, v, v.size() / 2);
    return;
  }
  std::vector<void*> one{block};
  Spill(k, one, 1);
}

Slice PoolAllocator::Get(int64_t size) {
  if (size < 0) {
    std::fputs("alloc.Get: len out of range\n", stderr);
    std::abort();
  }
  if (size == 0) return {};
  auto n = static_cast<size_t>(size);
  if (n > kMaxSize) {
    freshBlocks.fetch_add(1, std::memory_order_relaxed);
    return {static_cast<uint8_t*>(::operator new(n)), n, n};
  }
  int k = ClassOf(n);
  return {static_cast<uint8_t*>(Take(k)), n, BlockSize(k)};
}

Error PoolAllocator::Put(Slice b) {
  size_t c = b.cap;
  if (c == 0) return {};
  if (c > kMaxSize) {
    // Only Get makes such buffers; nothing pools them.
    ::operator delete(b.data);
    return {};
  }
  if (!std::has_single_bit(c)) return errIncorrectSize;
  if (c < kMinSize) return {};
  Give(std::countr_zero(c) - 6, b.data);
  return {};
}

}  // namespace

int ClassOf(size_t size) {
  if (size <= kMinSize) return 0;
  return std::bit_width(size - 1) - 6;
}

Allocator* NewAllocator() { return new PoolAllocator(false); }

Allocator& Default() { return DefaultInstance(); }

uint64_t FreshBlocks() { return freshBlocks.load(std::memory_order_relaxed); }

}  // namespace core::pool
