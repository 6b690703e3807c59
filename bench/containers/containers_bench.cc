// The concurrent map, the LRU cache and the ARC cache against std::unordered_map behind
// std::shared_mutex, in the same run: reads and a 90/10 read/write mix with 1 and 8
// threads, and single-threaded cache get/set.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/common/arc/arc.h"
#include "core/common/lru/lru.h"
#include "core/common/xsync/map.h"

namespace {

// Must stay a power of two: the loops below use kKeys - 1 as a bit mask to bring any counter into
// 0..65535.
constexpr uint64_t kKeys = 1 << 16;

// The baseline: readers share the lock and a writer takes it alone. Load and Store have the shape
// that Reads and Mixed call on either map.
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<uint64_t, uint64_t> m;
  std::pair<uint64_t, bool> Load(uint64_t k) {
    std::shared_lock lk(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(uint64_t{0}, false) : std::make_pair(it->second, true);
  }
  void Store(uint64_t k, uint64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
};

// One map for all threads and runs, filled on first use; threads that arrive meanwhile wait for
// the static to be ready. It holds every key the loops can ask for, so loads hit and stores
// replace values without growing the map. It is never deleted.
core::xsync::Map<uint64_t, uint64_t>& XMap() {
  static auto* m = [] {
    auto* x = new core::xsync::Map<uint64_t, uint64_t>;
    for (uint64_t k = 0; k < kKeys; ++k) x->Store(k, k);
    return x;
  }();
  return *m;
}
LockedMap& LMap() {
  static auto* m = [] {
    auto* x = new LockedMap;
    // Fills the inner map without the lock, since no other thread can reach it before the
    // initialisation ends.
    for (uint64_t k = 0; k < kKeys; ++k) x->m[k] = k;
    return x;
  }();
  return *m;
}

template <class M>
void Reads(benchmark::State& state, M& m) {
  // Gives each thread its own starting key, so that they do not walk the same keys in step.
  uint64_t k = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Load(k & (kKeys - 1)));
    // The step is odd, so the masked key visits all 65536 keys before it repeats. Thread 1 starts
    // at 7919 and goes on to 39080.
    k += 0x9e3779b9;
  }
  state.SetItemsProcessed(state.iterations());
}
template <class M>
void Mixed(benchmark::State& state, M& m) {
  uint64_t k = static_cast<uint64_t>(state.thread_index()) * 7919;
  uint64_t i = 0;
  for (auto _ : state) {
    // Operations 10, 20, 30 and so on are stores, which gives the 90/10 mix.
    if (++i % 10 == 0) {
      m.Store(k & (kKeys - 1), i);
    } else {
      benchmark::DoNotOptimize(m.Load(k & (kKeys - 1)));
    }
    k += 0x9e3779b9;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MapLoad(benchmark::State& s) { Reads(s, XMap()); }
void BM_LockedMapLoad(benchmark::State& s) { Reads(s, LMap()); }
void BM_MapMixed(benchmark::State& s) { Mixed(s, XMap()); }
void BM_LockedMapMixed(benchmark::State& s) { Mixed(s, LMap()); }
// Wall time is used so that time spent blocked on a lock counts too; CPU time would leave it out.
BENCHMARK(BM_MapLoad)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapLoad)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MapMixed)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedMapMixed)->Threads(1)->Threads(8)->UseRealTime();

// Caches of 4096 entries over 8192 text keys: half the gets miss and are then stored,
// as the DNS answer cache is used.
std::vector<std::string> CacheKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 8192; ++i) keys.push_back("example-" + std::to_string(i) + ".com.:1");
  return keys;
}

template <class C>
void CacheGetSet(benchmark::State& state, C& c) {
  static const auto keys = CacheKeys();
  // The fixed seed gives each cache the same sequence of keys, which keeps the results comparable.
  std::mt19937 rng(1);
  for (auto _ : state) {
    // The mask 8191 belongs to the 8192 entries of CacheKeys; change both together.
    const std::string& k = keys[rng() & 8191];
    auto r = c.Get(k);
    if (!r.second) c.Set(k, 1);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

struct LockedCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, int> m;
  std::pair<int, bool> Get(const std::string& k) {
    std::shared_lock lk(mu);
    auto it = m.find(k);
    return it == m.end() ? std::make_pair(0, false) : std::make_pair(it->second, true);
  }
  void Set(const std::string& k, int v) {
    std::unique_lock lk(mu);
    // Drops whichever entry the hash table lists first, with no regard to age or use. Overwriting
    // a present key evicts nothing, so the size never exceeds 4096.
    if (m.size() >= 4096 && !m.contains(k)) m.erase(m.begin());
    m[k] = v;
  }
};

// The cache is local, so each run starts empty and its first gets are misses.
void BM_LruGetSet(benchmark::State& s) {
  core::lru::LruCache<std::string, int> c(core::lru::WithSize(4096));
  CacheGetSet(s, c);
}
void BM_LruGetSetWithAge(benchmark::State& s) {
  core::lru::LruCache<std::string, int> c(core::lru::WithSize(4096), core::lru::WithAge(600));
  CacheGetSet(s, c);
}
void BM_ArcGetSet(benchmark::State& s) {
  core::arc::ARC<std::string, int> c(core::arc::WithSize(4096));
  CacheGetSet(s, c);
}
void BM_LockedMapGetSet(benchmark::State& s) {
  LockedCache c;
  CacheGetSet(s, c);
}
BENCHMARK(BM_LruGetSet);
BENCHMARK(BM_LruGetSetWithAge);
BENCHMARK(BM_ArcGetSet);
BENCHMARK(BM_LockedMapGetSet);

}  // namespace

BENCHMARK_MAIN();
