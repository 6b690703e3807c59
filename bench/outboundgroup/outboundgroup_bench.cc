// The group's dialing path: the cached member list over three providers of a
// thousand proxies each (no allocation expected), and the load-balance choice.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/lib/alloc_count.h"
#include "core/adapter/outboundgroup/groups.h"
#include "core/adapter/outboundgroup/testing.h"

namespace core::outboundgroup::bench {

using benchlib::gAllocs;

// Both benchmarks draw their members from the fake providers built here, with names unique across
// providers, such as P2-999 for the last of three times a thousand. The member list benchmark
// warms the group first and then reports allocations through the shared counter gAllocs. The
// load-balance one reports time alone, running the same request through one strategy per
// registration.
std::vector<ProxyProviderPtr> Providers(int count, int each) {
  std::vector<ProxyProviderPtr> out;
  for (int p = 0; p < count; ++p) {
    std::vector<constant::ProxyPtr> list;
    for (int i = 0; i < each; ++i) list.push_back(testing::Member("P" + std::to_string(p) + "-" + std::to_string(i)));
    out.push_back(std::make_shared<testing::FakeProvider>("p" + std::to_string(p), list));
  }
  return out;
}

void BM_CachedGetProxies(benchmark::State& state) {
  GroupBaseSettings s;
  s.Name = "G";
  s.Type = constant::Selector;
  // Every generated name contains a capital P, so the filter is in use while all 3000 members can
  // still match it.
  s.Filter = "P";
  s.EmptyFallback = testing::Member("COMPATIBLE");
  s.Providers = Providers(3, 1000);
  auto g = *GroupBase::New(std::move(s));
  (void)g->GetProxies(true);
  // Taken after the warm-up call above, so the allocations of building the list are left out.
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    ProxyList l = g->GetProxies(true);
    benchmark::DoNotOptimize(l);
  }
  // kAvgIterations divides the total by the iteration count: 2000 allocations over 1000 iterations
  // would show as 2.
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CachedGetProxies);

void BM_LoadBalanceChoice(benchmark::State& state, const std::string& strategy) {
  GroupCommonOption o;
  o.Name = "LB";
  o.URL = "http://t.test/";
  auto lb = *NewLoadBalance(o, testing::Member("COMPATIBLE"), Providers(1, 50), strategy);
  // The metadata stays the same for all iterations, so the runs differ in strategy and not in
  // destination.
  constant::Metadata md;
  md.Host = "www.example.com";
  md.DstPort = 443;
  for (auto _ : state) {
    constant::ProxyPtr p = lb->Unwrap(md, true);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK_CAPTURE(BM_LoadBalanceChoice, consistent_hashing, std::string("consistent-hashing"));
BENCHMARK_CAPTURE(BM_LoadBalanceChoice, round_robin, std::string("round-robin"));
BENCHMARK_CAPTURE(BM_LoadBalanceChoice, sticky_sessions, std::string("sticky-sessions"));

}  // namespace core::outboundgroup::bench

BENCHMARK_MAIN();
