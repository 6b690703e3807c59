// The fake-IP pool's lookup of names already mapped: one hot name (every query asks
// the same) and 1024 names asked at random, from one thread and from several at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/component/fakeip/fakeip.h"

namespace {
namespace fakeip = core::fakeip;

std::shared_ptr<fakeip::Pool> ThePool() {
  static std::shared_ptr<fakeip::Pool> pool = [] {
    auto p = *fakeip::Pool::New(*core::netip::ParsePrefix("198.18.0.1/16"), 65535, false);
    for (int i = 0; i < 1024; ++i) p->Lookup("name" + std::to_string(i) + ".example.com");
    p->Lookup("Hot.Example.com");
    return p;
  }();
  return pool;
}

void BM_FakeIPLookupHot(benchmark::State& state) {
  auto pool = ThePool();
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup("Hot.Example.com"));
}
BENCHMARK(BM_FakeIPLookupHot)->Threads(1)->Threads(4)->UseRealTime();

void BM_FakeIPLookupMany(benchmark::State& state) {
  auto pool = ThePool();
  std::vector<std::string> names;
  for (int i = 0; i < 1024; ++i) names.push_back("name" + std::to_string(i) + ".example.com");
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  for (auto _ : state) benchmark::DoNotOptimize(pool->Lookup(names[rng() % names.size()]));
}
BENCHMARK(BM_FakeIPLookupMany)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
