// Map: a concurrent hash map from K to V.
//
// Lookups (Load), the relaxed walk, Size and Stats take no lock and make no atomic
// read-modify-write; every change locks one root bucket, which guards that bucket's
// chain of overflow buckets. When the table must grow or shrink, the writers that meet
// the resize help to copy the chains into the new table, or wait for it. A bucket is one
// 64-byte cache line: a word of five tag bytes, five entry references, the link to the
// next bucket and a 4-byte lock. Entry records are immutable: a new value is a new record
// stored into the same slot.
//
// Records, overflow buckets and tables that a writer replaces are reclaimed through the
// epoch scheme of epoch.h: every operation pins its thread while it follows shared
// references, and a retired object is freed only when no pinned thread can reach it. A
// value whose entry was replaced or removed is therefore destroyed a little later, on a
// thread that leaves a map operation, never under a map lock.
//
// A Map is not constructed with arguments: the owner embeds it, and the first operation
// sets up its first table. Callbacks (LoadOrStoreFn, LoadOrCompute, Compute, the
// DeleteMatching predicate) run with the chain lock held and must not update the same
// map or call its Range; Load, RangeRelaxed, Size and Stats are safe there. The visitor
// of Range runs on a copy of the entries, without any lock and unpinned, and may change
// the map.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/atomic/epoch.h"
#include "core/common/maphash/maphash.h"

namespace core::xsync {

// The concurrent map frees what it unlinks through the core's one reclamation scheme.
namespace epoch = core::atomic::epoch;

// The value type of a map that stores keys alone (a set).
struct Empty {
  bool operator==(const Empty&) const = default;
};

// Verdict of a compute function.
enum class ComputeOp : int {
  CancelOp = 0,  // leave the map as it is
  UpdateOp = 1,  // store the returned value
  DeleteOp = 2,  // remove the key
};

struct MapStats {
  int RootBuckets = 0;
  int TotalBuckets = 0;
  int EmptyBuckets = 0;
  int Capacity = 0;
  int Size = 0;
  int Counter = 0;
  int CounterLen = 0;
  int MinEntries = 0;
  int MaxEntries = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;

  std::string ToString() const;
};

// The processors available to the process (runtime::ProcessorCount()).
uint32_t parallelism();
// The most helpers that may join one resize besides its owner, for `p` processors.
int32_t ResizeHelperLimitFor(uint32_t p);
// The process-wide limit, fixed on first use: ResizeHelperLimitFor(parallelism()).
int32_t resizeHelperLimit();

namespace detail {

// Whether K is one of the built-in integer types (not bool, not a character type, not an
// enumeration): those hash with HashUint64.
template <class K>
inline constexpr bool kIsIntKey =
    std::is_integral_v<K> && !std::is_same_v<K, bool> && !std::is_same_v<K, char> &&
    !std::is_same_v<K, wchar_t> && !std::is_same_v<K, char8_t> && !std::is_same_v<K, char16_t> &&
    !std::is_same_v<K, char32_t>;

inline uint64_t HashUint64(uint64_t seed, uint64_t key) {
  uint64_t x = key ^ seed;
  x = maphash::Fold(x, 0x2d358dccaa6c78a5ull);
  return maphash::Fold(x, 0x8bb84b93962eacc9ull);
}

template <class K>
inline uint64_t HashKey(uint64_t seed, const K& key) {
  if constexpr (kIsIntKey<K>) {
    return HashUint64(seed, static_cast<uint64_t>(static_cast<std::make_unsigned_t<K>>(key)));
  } else {
    return maphash::Comparable(seed, key);
  }
}

inline constexpr uint64_t kSlotMask = 0x0000008080808080ull;  // top bit of bytes 0..4
inline constexpr uint64_t kOccupiedMask = 0x8080808080808080ull;
inline constexpr int kEntriesPerBucket = 5;

inline uint64_t H1(uint64_t h) { return h >> 7; }
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }
inline uint64_t Broadcast(uint8_t b) { return 0x0101010101010101ull * b; }
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - 0x0101010101010101ull) & ~w & kSlotMask; }
inline int FirstMarkedByteIndex(uint64_t m) { return std::countr_zero(m) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int i) {
  const int shift = i << 3;
  return (w & ~(0xffull << shift)) | (static_cast<uint64_t>(b) << shift);
}

// A 4-byte lock: uncontended lock and unlock are one atomic each; waiters sleep on the
// word (futex) after a short spin.
static_assert(sizeof(std::atomic<uint32_t>) == 4);
class BucketMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    LockSlow();
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) Wake();
  }

 private:
  void LockSlow() {
    for (int i = 0; i < 64; ++i) {
      uint32_t c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 &&
          s_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    while (s_.exchange(2, std::memory_order_acquire) != 0) Sleep();
  }
  // Sleeps while the word still reads 2 (locked with sleepers); wakes one sleeper.
  void Sleep() { syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0); }
  void Wake() { syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
  std::atomic<uint32_t> s_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

struct alignas(64) CounterStripe {
  std::atomic<int64_t> c{0};
};

inline constexpr int kMinTableLen = 32;

}  // namespace detail

template <class K, class V>
class Map {
 public:
  struct Entry {
    K key;
    [[no_unique_address]] V value;
  };

  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    FreeTable(table_.load(std::memory_order_relaxed), true);
    FreeTable(nextTable_.load(std::memory_order_relaxed), false);
  }

  // ---- reads ----

  std::pair<V, bool> Load(const K& key) {
    epoch::Guard g;
    Table* t = Current();
    const uint64_t h = detail::HashKey(t->seed, key);
    if (Entry* e = Find(&t->buckets[detail::H1(h) & (t->len - 1)], key, detail::H2(h))) {
      return {e->value, true};
    }
    return {V{}, false};
  }

  // Calls f(key, value) for the entries until f returns false. The entries are
  // copied out first (each chain under its lock); f runs afterwards with no lock
  // held and without pinning the epoch, so a slow visitor holds back no reclamation.
  template <class F>
  void Range(F&& f) {
    std::vector<std::pair<K, V>> items;
    {
      epoch::Guard g;
      Table* t = Current();
      items.reserve(SumSize(t));
      for (size_t i = 0; i < t->len; ++i) {
        Bucket* root = &t->buckets[i];
        std::lock_guard lk(root->mu);
        for (Bucket* b = root; b != nullptr; b = b->next.load()) {
          for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
            Entry* e = b->entries[s].load();
            if (e != nullptr) items.emplace_back(e->key, e->value);
          }
        }
      }
    }
    for (const auto& [key, value] : items) {
      if (!f(key, value)) return;
    }
  }

  // Calls f(key, value) without locks and without copying; entries changed during the
  // walk may or may not be seen, an entry present throughout is seen exactly once.
  template <class F>
  void RangeRelaxed(F&& f) {
    epoch::Guard g;
    Table* t = Current();
    for (size_t i = 0; i < t->len; ++i) {
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load()) {
        for (uint64_t m = b->tags.load() & detail::kOccupiedMask; m != 0; m &= m - 1) {
          Entry* e = b->entries[detail::FirstMarkedByteIndex(m)].load();
          if (e != nullptr && !f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        }
      }
    }
  }

  auto All() {
    return [self = this](auto&& f) { self->Range(f); };
  }
  auto AllRelaxed() {
    return [self = this](auto&& f) { self->RangeRelaxed(f); };
  }

  int Size() {
    epoch::Guard g;
    return static_cast<int>(SumSize(Current()));
  }

  MapStats Stats() {
    epoch::Guard g;
    Table* t = Current();
    MapStats st;
    st.TotalGrowths = totalGrowths_.load();
    st.TotalShrinks = totalShrinks_.load();
    st.RootBuckets = static_cast<int>(t->len);
    st.Counter = static_cast<int>(SumSize(t));
    st.CounterLen = static_cast<int>(t->nstripes);
    st.MinEntries = std::numeric_limits<int>::max();
    for (size_t i = 0; i < t->len; ++i) {
      int chain = 0;
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load()) {
        st.TotalBuckets++;
        st.Capacity += detail::kEntriesPerBucket;
        int used = 0;
        for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
          if (b->entries[s].load() != nullptr) ++used;
        }
        st.Size += used;
        chain += used;
        if (used == 0) st.EmptyBuckets++;
      }
      st.MinEntries = std::min(st.MinEntries, chain);
      st.MaxEntries = std::max(st.MaxEntries, chain);
    }
    return st;
  }

  // ---- updates ----

  void Store(const K& key, V value) {
    epoch::Guard g;
    for (;;) {
      Table* t = Current();
      const uint64_t h = detail::HashKey(t->seed, key);
      const size_t idx = detail::H1(h) & (t->len - 1);
      const uint8_t tag = detail::H2(h);
      Bucket* root = &t->buckets[idx];
      root->mu.lock();
      if (!Writable(root, t)) continue;
      Probe p = Walk(root, key, tag);
      if (p.found != nullptr) {
        Entry* old = p.found->entries[p.foundSlot].load();
        p.found->entries[p.foundSlot].store(new Entry{key, std::move(value)});
        root->mu.unlock();
        epoch::RetireObject(old);
        return;
      }
      if (p.empty == nullptr && SumSize(t) > GrowThreshold(t->len)) {
        root->mu.unlock();
        Resize(t, kGrow);
        continue;
      }
      Insert(p, tag, new Entry{key, std::move(value)});
      root->mu.unlock();
      AddSize(t, idx, 1);
      return;
    }
  }

  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return LoadOrStoreFn(key, [&value] { return std::move(value); });
  }

  template <class Fn>
  std::pair<V, bool> LoadOrStoreFn(const K& key, Fn&& fn) {
    return DoCompute(
        key,
        [&](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {old, ComputeOp::CancelOp};
          return {fn(), ComputeOp::UpdateOp};
        },
        kPresentReturns, false);
  }

  // fn() returns (value, cancel).
  template <class Fn>
  std::pair<V, bool> LoadOrCompute(const K& key, Fn&& fn) {
    return DoCompute(
        key,
        [&](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {old, ComputeOp::CancelOp};
          auto [v, cancel] = fn();
          return {std::move(v), cancel ? ComputeOp::CancelOp : ComputeOp::UpdateOp};
        },
        kPresentReturns, false);
  }

  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    return DoCompute(
        key, [&](const V&, bool) -> std::pair<V, ComputeOp> { return {value, ComputeOp::UpdateOp}; }, kNone,
        false);
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute(
        key, [](const V& old, bool) -> std::pair<V, ComputeOp> { return {old, ComputeOp::DeleteOp}; },
        kAbsentReturns, false);
  }

  void Delete(const K& key) { (void)LoadAndDelete(key); }

  // fn(old value, loaded) returns (new value, ComputeOp). The result is (value, ok): the
  // new value and true when the key holds one afterwards, the old value and false when it
  // was deleted, the zero value and false when it stays absent.
  template <class Fn>
  std::pair<V, bool> Compute(const K& key, Fn&& fn) {
    return DoCompute(
        key, [&](const V& old, bool loaded) -> std::pair<V, ComputeOp> { return fn(old, loaded); }, kNone, true);
  }

  // pred(key, value) returns (delete, stop). Returns the number of entries removed.
  template <class Pred>
  int DeleteMatching(Pred&& pred) {
    epoch::Guard g;
    int total = 0;
    bool emptied = false;
  restart:
    Table* t = Current();
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      if (!Writable(root, t)) goto restart;
      int j = 0;
      std::vector<Entry*> removed;
      bool stop = false;
      try {
        for (Bucket* b = root; b != nullptr && !stop; b = b->next.load()) {
          for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
            Entry* e = b->entries[s].load();
            if (e == nullptr) continue;
            auto [del, st] = pred(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
            if (del) {
              const uint64_t w = b->tags.load();
              const uint64_t nw = detail::SetByte(w, 0, s);
              b->tags.exchange(nw);
              b->entries[s].store(nullptr);
              removed.push_back(e);
              ++j;
              if (nw == 0) emptied = true;
            }
            if (st) {
              stop = true;
              break;
            }
          }
        }
      } catch (...) {
        root->mu.unlock();
        for (Entry* e : removed) epoch::RetireObject(e);
        if (j > 0) AddSize(t, i, -j);
        throw;
      }
      root->mu.unlock();
      for (Entry* e : removed) epoch::RetireObject(e);
      if (j > 0) AddSize(t, i, -j);
      total += j;
      if (stop) {
        if (emptied) Resize(t, kShrink);
        return total;
      }
    }
    if (emptied) Resize(t, kShrink);
    return total;
  }

  // Replaces the table by an empty one of the minimum length with a new seed. A running
  // grow or shrink is helped or waited for first, so the entries always go.
  void Clear() {
    epoch::Guard g;
    Current();
    for (;;) {
      uint64_t ctl = resizeCtl_.load();
      if (Running(ctl)) {
        HelpResize(ctl >> 5);
        continue;
      }
      uint64_t expected = ctl & ~kHelperMask;
      if (resizeCtl_.compare_exchange_strong(expected, expected + kSeqOne)) {
        RunResize((expected >> 5) + 1, kClear);
        return;
      }
    }
  }

 private:
  friend struct MapTestAccess;

  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    detail::BucketMutex mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  struct Table {
    size_t len = 0;
    Bucket* buckets = nullptr;
    size_t nstripes = 0;
    detail::CounterStripe* stripes = nullptr;
    uint64_t seed = 0;
  };

  enum Hint : int { kGrow = 0, kShrink = 1, kClear = 2 };
  enum PreCheck { kNone, kPresentReturns, kAbsentReturns };

  static constexpr uint64_t kHelperMask = 31;
  static constexpr uint64_t kSeqOne = 32;
  static bool Running(uint64_t ctl) { return (ctl & kSeqOne) != 0; }

  struct Probe {
    Bucket* found = nullptr;
    int foundSlot = -1;
    Bucket* empty = nullptr;
    int emptySlot = -1;
    Bucket* last = nullptr;
  };

  Table* Current() {
    Table* t = table_.load();
    if (t != nullptr) [[likely]] {
      return t;
    }
    std::call_once(initOnce_, [this] {
      if (minTableLen_ == 0) minTableLen_ = detail::kMinTableLen;
      Table* nt = NewTable(static_cast<size_t>(minTableLen_), maphash::MakeSeed());
      minTableLen_ = static_cast<int>(nt->len);
      table_.store(nt);
    });
    return table_.load();
  }

  static Table* NewTable(size_t len, uint64_t seed) {
    auto* t = new Table;
    t->len = len;
    t->buckets = new Bucket[len];
    t->nstripes = std::clamp<size_t>(len >> 10, 8, 32);
    t->stripes = new detail::CounterStripe[t->nstripes];
    t->seed = seed;
    return t;
  }

  // Frees a table that no reader can reach; with `entries` also the records it holds.
  static void FreeTable(Table* t, bool entries) {
    if (t == nullptr) return;
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b != nullptr;) {
        if (entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete[] t->buckets;
    delete[] t->stripes;
    delete t;
  }
  static void RetireTable(Table* t, bool entries) {
    if (entries) {
      epoch::Retire(t, [](void* p) { FreeTable(static_cast<Table*>(p), true); });
    } else {
      epoch::Retire(t, [](void* p) { FreeTable(static_cast<Table*>(p), false); });
    }
  }

  static int64_t SumSize(Table* t) {
    int64_t s = 0;
    for (size_t i = 0; i < t->nstripes; ++i) s += t->stripes[i].c.load();
    return s;
  }
  static void AddSize(Table* t, size_t idx, int64_t n) { t->stripes[idx & (t->nstripes - 1)].c.fetch_add(n); }
  static int64_t GrowThreshold(size_t len) { return static_cast<int64_t>(static_cast<double>(len) * 5.0 * 0.75); }
  static int64_t ShrinkThreshold(size_t len) { return static_cast<int64_t>(len * 5 / 128); }

  static Entry* Find(Bucket* root, const K& key, uint8_t tag) {
    const uint64_t b = detail::Broadcast(tag);
    for (Bucket* bk = root; bk != nullptr; bk = bk->next.load()) {
      for (uint64_t m = detail::MarkZeroBytes(bk->tags.load() ^ b); m != 0; m &= m - 1) {
        Entry* e = bk->entries[detail::FirstMarkedByteIndex(m)].load();
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  // With root's lock held: whether the chain may be changed now. Otherwise the lock is
  // released (and a running resize helped) and the caller starts over.
  bool Writable(Bucket* root, Table* t) {
    const uint64_t ctl = resizeCtl_.load();
    if (Running(ctl)) {
      root->mu.unlock();
      HelpResize(ctl >> 5);
      return false;
    }
    if (table_.load() != t) {
      root->mu.unlock();
      return false;
    }
    return true;
  }

  static Probe Walk(Bucket* root, const K& key, uint8_t tag) {
    Probe p;
    const uint64_t bt = detail::Broadcast(tag);
    for (Bucket* b = root; b != nullptr; b = b->next.load()) {
      p.last = b;
      const uint64_t w = b->tags.load();
      if (p.empty == nullptr) {
        const uint64_t em = ~w & detail::kSlotMask;
        if (em != 0) {
          p.empty = b;
          p.emptySlot = detail::FirstMarkedByteIndex(em);
        }
      }
      for (uint64_t m = detail::MarkZeroBytes(w ^ bt); m != 0; m &= m - 1) {
        const int i = detail::FirstMarkedByteIndex(m);
        Entry* e = b->entries[i].load();
        if (e != nullptr && e->key == key) {
          p.found = b;
          p.foundSlot = i;
          return p;
        }
      }
    }
    return p;
  }

  // Publishes a new record into the free slot of the probe, or into a new overflow
  // bucket behind the chain's last one. Root lock held.
  static void Insert(const Probe& p, uint8_t tag, Entry* e) {
    if (p.empty != nullptr) {
      p.empty->tags.exchange(detail::SetByte(p.empty->tags.load(), tag, p.emptySlot));
      p.empty->entries[p.emptySlot].store(e);
      return;
    }
    auto* nb = new Bucket;
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    p.last->next.store(nb);
  }

  template <class Fn>
  std::pair<V, bool> DoCompute(const K& key, Fn&& fn, PreCheck mode, bool computeOnly) {
    epoch::Guard g;
    for (;;) {
      Table* t = Current();
      const uint64_t h = detail::HashKey(t->seed, key);
      const size_t idx = detail::H1(h) & (t->len - 1);
      const uint8_t tag = detail::H2(h);
      Bucket* root = &t->buckets[idx];
      if (mode != kNone) {
        Entry* e = Find(root, key, tag);
        if (mode == kPresentReturns && e != nullptr) return {e->value, true};
        if (mode == kAbsentReturns && e == nullptr) return {V{}, false};
      }
      root->mu.lock();
      if (!Writable(root, t)) continue;
      Probe p = Walk(root, key, tag);
      if (p.found != nullptr) {
        Entry* old = p.found->entries[p.foundSlot].load();
        std::pair<V, ComputeOp> r;
        try {
          r = fn(static_cast<const V&>(old->value), true);
        } catch (...) {
          root->mu.unlock();
          throw;
        }
        switch (r.second) {
          case ComputeOp::UpdateOp: {
            auto* ne = new Entry{key, std::move(r.first)};
            p.found->entries[p.foundSlot].store(ne);
            root->mu.unlock();
            std::pair<V, bool> out{computeOnly ? ne->value : old->value, true};
            epoch::RetireObject(old);
            return out;
          }
          case ComputeOp::DeleteOp: {
            Bucket* b = p.found;
            const uint64_t nw = detail::SetByte(b->tags.load(), 0, p.foundSlot);
            b->tags.exchange(nw);
            b->entries[p.foundSlot].store(nullptr);
            root->mu.unlock();
            AddSize(t, idx, -1);
            std::pair<V, bool> out{old->value, !computeOnly};
            epoch::RetireObject(old);
            if (nw == 0) Resize(t, kShrink);
            return out;
          }
          default:
            root->mu.unlock();
            return {old->value, true};
        }
      }
      if (p.empty == nullptr && SumSize(t) > GrowThreshold(t->len)) {
        root->mu.unlock();
        Resize(t, kGrow);
        continue;
      }
      std::pair<V, ComputeOp> r;
      try {
        r = fn(V{}, false);
      } catch (...) {
        root->mu.unlock();
        throw;
      }
      if (r.second != ComputeOp::UpdateOp) {
        root->mu.unlock();
        return {V{}, false};
      }
      auto* ne = new Entry{key, std::move(r.first)};
      Insert(p, tag, ne);
      root->mu.unlock();
      AddSize(t, idx, 1);
      return {ne->value, computeOnly};
    }
  }

  void Resize(Table* seen, Hint hint) {
    if (hint == kShrink) {
      if (growOnly_ || seen->len == static_cast<size_t>(minTableLen_) ||
          SumSize(seen) > ShrinkThreshold(seen->len)) {
        return;
      }
    }
    uint64_t ctl = resizeCtl_.load();
    if (Running(ctl)) {
      HelpResize(ctl >> 5);
      return;
    }
    uint64_t expected = ctl & ~kHelperMask;
    if (!resizeCtl_.compare_exchange_strong(expected, expected + kSeqOne)) return;
    RunResize((expected >> 5) + 1, hint);
  }

  // The owner's part of resize number `seq` (odd).
  void RunResize(uint64_t seq, Hint hint) {
    Table* t = table_.load();
    const size_t len = t->len;
    Table* nt = nullptr;
    switch (hint) {
      case kGrow:
        totalGrowths_.fetch_add(1);
        nt = NewTable(len * 2, t->seed);
        break;
      case kShrink:
        if (len > static_cast<size_t>(minTableLen_) && SumSize(t) <= ShrinkThreshold(len)) {
          totalShrinks_.fetch_add(1);
          nt = NewTable(len / 2, t->seed);
        } else {
          std::lock_guard lk(resizeMu_);
          resizeCtl_.exchange((seq + 1) << 5);
          resizeCond_.notify_all();
          return;
        }
        break;
      case kClear:
        nt = NewTable(static_cast<size_t>(minTableLen_), maphash::MakeSeed());
        break;
      default:
        std::abort();  // "unexpected resize hint"
    }
    if (hint != kClear) {
      resizeIdx_.store(0);
      nextTable_.store(nt);
      Transfer(t, nt);
    }
    while ((resizeCtl_.load() & kHelperMask) != 0) std::this_thread::yield();
    table_.store(nt);
    nextTable_.store(nullptr);
    // Grow and shrink share the entry records with the new table; a clear drops them.
    RetireTable(t, hint == kClear);
    std::lock_guard lk(resizeMu_);
    for (;;) {
      uint64_t expected = seq << 5;
      if (resizeCtl_.compare_exchange_strong(expected, (seq + 1) << 5)) break;
      std::this_thread::yield();
    }
    resizeCond_.notify_all();
  }

  void HelpResize(uint64_t seq) {
    for (;;) {
      // Both control words name `seq`, so t and n belong to that resize.
      if ((resizeCtl_.load() >> 5) != seq) return;
      Table* t = table_.load();
      Table* n = nextTable_.load();
      uint64_t ctl = resizeCtl_.load();
      if ((ctl >> 5) != seq) return;
      if (n == nullptr || n == t) {
        std::this_thread::yield();
        continue;
      }
      const uint64_t limit = static_cast<uint64_t>(resizeHelperLimit());
      while ((ctl >> 5) == seq && (ctl & kHelperMask) < limit) {
        if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1)) {
          Transfer(t, n);
          resizeCtl_.fetch_sub(1);
          break;
        }
      }
      WaitForResize();
      return;
    }
  }

  void WaitForResize() {
    std::unique_lock lk(resizeMu_);
    resizeCond_.wait(lk, [this] { return !Running(resizeCtl_.load()); });
  }

  void Transfer(Table* o, Table* n) {
    const size_t stride = std::min(o->len, n->len);
    const int64_t chunk = std::max<int64_t>(static_cast<int64_t>(o->len / 8) / resizeHelperLimit(), 64);
    for (;;) {
      const int64_t p = resizeIdx_.fetch_add(chunk);
      if (p >= static_cast<int64_t>(stride)) return;
      int64_t moved = 0;
      const size_t end = std::min(static_cast<size_t>(p + chunk), stride);
      for (size_t i = static_cast<size_t>(p); i < end; ++i) {
        for (size_t j = i; j < o->len; j += stride) moved += TransferBucket(&o->buckets[j], n);
      }
      n->stripes[static_cast<size_t>(p) & (n->nstripes - 1)].c.fetch_add(moved);
    }
  }

  static int64_t TransferBucket(Bucket* root, Table* n) {
    std::lock_guard lk(root->mu);
    int64_t count = 0;
    for (Bucket* b = root; b != nullptr; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (e == nullptr) continue;
        const uint64_t h = detail::HashKey(n->seed, e->key);
        AppendToBucket(detail::H2(h), e, &n->buckets[detail::H1(h) & (n->len - 1)]);
        ++count;
      }
    }
    return count;
  }

  // Plain writes: until it is published, a new root bucket is reached by one copier only.
  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* b) {
    for (;;) {
      const uint64_t w = b->tags.load(std::memory_order_relaxed);
      const uint64_t em = ~w & detail::kSlotMask;
      if (em != 0) {
        const int i = detail::FirstMarkedByteIndex(em);
        b->tags.store(detail::SetByte(w, tag, i), std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        auto* nb = new Bucket;
        nb->tags.store(tag, std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(nb, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  std::once_flag initOnce_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> nextTable_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  std::atomic<int64_t> resizeIdx_{0};
  int minTableLen_ = 0;
  bool growOnly_ = false;
};

// A concurrent set: a map that stores keys alone.
template <class K>
using Set = Map<K, Empty>;

}  // namespace core::xsync
