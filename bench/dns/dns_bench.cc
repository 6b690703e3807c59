// Queries per second through the plain UDP client against dnsmasq on loopback, and
// the cost of one answer-cache hit (lookup, copy, TTL update).
#include <benchmark/benchmark.h>

#include <atomic>

#include "core/common/runtime/sync.h"
#include "core/dns/plain.h"
#include "core/dns/util.h"
#include "tests/dns/peers.h"

namespace {
namespace rt = core::runtime;
namespace dnsmsg = core::dnsmsg;

dnsmsg::Msg Query(const std::string& name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  return q;
}

// Each iteration sends a whole batch and waits for all of it, so the slowest query of a batch sets
// the time of that iteration.
void BM_UdpClientQueries(benchmark::State& state) {
  if (!dnstest::Have("dnsmasq")) {
    state.SkipWithError("dnsmasq is not installed");
    return;
  }
  dnstest::Server server(dnstest::Server::Kind::kDnsmasq);
  if (!server.Ok()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  auto c = core::dns::newClient("127.0.0.1:" + std::to_string(server.Port()), nullptr, "", {}, nullptr, "");
  const int batch = static_cast<int>(state.range(0));
  int64_t failed = 0;
  for (auto _ : state) {
    // `batch` queries in flight at once.
    failed += rt::RunSync([](std::shared_ptr<core::dns::client> c, int n) -> rt::awaitable<int64_t> {
      // The tasks share the group and the error count through shared pointers, so both live as
      // long as any task still holds them.
      auto wg = std::make_shared<rt::WaitGroup>();
      auto bad = std::make_shared<std::atomic<int64_t>>(0);
      for (int i = 0; i < n; ++i) {
        // Counted before the task starts; otherwise Wait could see zero and return while queries
        // are still to come.
        wg->Add(1);
        rt::Spawn([c, wg, bad]() -> rt::awaitable<void> {
          auto r = co_await c->ExchangeContext(core::Background(), Query("a.test."));
          // A failure does not stop the run: it is added up and shown in the "failed" counter.
          if (!r.ok()) ++*bad;
          wg->Done();
        });
      }
      co_await wg->Wait();
      co_return bad->load();
    }(c, batch));
  }
  // One iteration is a batch: 1000 iterations of 16 count as 16000 queries, failed ones included.
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_UdpClientQueries)->Arg(1)->Arg(16)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  auto cache = core::dns::newCache(4096, state.range(0) ? "arc" : "lru");
  std::vector<dnsmsg::Question> qs;
  // 1000 questions are fewer than the 4096 given to newCache, so the loop below can expect each
  // one to be present.
  for (int i = 0; i < 1000; ++i) {
    auto q = Query("host" + std::to_string(i) + ".example.");
    dnsmsg::Msg r;
    r.SetReply(q);
    // Two records with different TTLs (300 and 60) give the copy and the TTL update more than one
    // record to work on.
    r.answer.push_back(dnsmsg::NewName(q.question[0].name, dnsmsg::TypeCNAME, 300, "edge.example."));
    r.answer.push_back(dnsmsg::NewA("edge.example.", 60, core::netip::Addr::From4({192, 0, 2, 1})));
    core::dns::putMsgToCache(*cache, q.question[0], r);
    qs.push_back(q.question[0]);
  }
  size_t i = 0;
  for (auto _ : state) {
    // Walks the questions in turn and wraps after the last, so successive lookups use different
    // keys.
    auto hit = core::dns::getMsgFromCache(*cache, qs[i++ % qs.size()]);
    core::dns::updateMsgTTL(*hit.msg, 30);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
// 0 selects "lru", 1 selects "arc".
BENCHMARK(BM_CacheHit)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
