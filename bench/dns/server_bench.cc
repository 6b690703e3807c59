// Queries per second of the core's DNS server on loopback, for answer-cache hits and
// for fake-IP answers, beside dnsmasq answering the same kind of query itself, in one
// run and with the same bounded load client. The ratio is printed as a counter
// (x_dnsmasq). The cache is filled from unbound before the run. The load client runs
// in a process of its own, on the other half of the CPUs this program may use (the
// servers get the first half), so that each server is measured alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/dns/loadclient.h"
#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/log/level.h"
#include "tests/dns/peers.h"

namespace {
namespace dns = core::dns;
namespace dnsmsg = core::dnsmsg;

// The load: kSockets client sockets (DNS_BENCH_SOCKETS), each with kWindow queries
// outstanding (DNS_BENCH_WINDOW), kPerSocket queries each (scaled so that the total
// stays the same when the socket count changes).
int kSockets = 4;
int kWindow = 32;
int64_t kPerSocket = 20000;

void LoadSettingsFromEnv() {
  const int64_t total = kSockets * kPerSocket;
  if (const char* v = std::getenv("DNS_BENCH_SOCKETS"); v != nullptr && std::atoi(v) > 0) kSockets = std::atoi(v);
  if (const char* v = std::getenv("DNS_BENCH_WINDOW"); v != nullptr && std::atoi(v) > 0) kWindow = std::atoi(v);
  kPerSocket = total / kSockets;
}

std::vector<uint8_t> Wire(const std::string& name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  return *q.Pack();
}

struct Rig {
  std::unique_ptr<dnstest::Server> dnsmasq;
  // The upstream that fills the core's cache (dnsmasq gives its own names TTL 0,
  // which is never cached).
  std::unique_ptr<dnstest::Server> unbound;
  uint16_t cachePort = 0, fakePort = 0;
  bool ok = false;
  Rig() {
    if (!dnstest::Have("dnsmasq") || !dnstest::Have("unbound")) return;
    dnsmasq = std::make_unique<dnstest::Server>(dnstest::Server::Kind::kDnsmasq);
    unbound = std::make_unique<dnstest::Server>(dnstest::Server::Kind::kUnbound);
    if (!dnsmasq->Ok() || !unbound->Ok()) return;
    dns::Config cfg;
    cfg.Main = {{"", "127.0.0.1:" + std::to_string(unbound->Port()), "", {}, false, nullptr}};
    auto rs = std::make_shared<dns::Resolvers>(dns::NewResolver(cfg));
    // The cache-hit server: the resolver alone behind the chain.
    cachePort = dnstest::FreePort();
    dns::ReCreateServer("127.0.0.1:" + std::to_string(cachePort),
                        dns::NewService(dns::newHandler(rs, *dns::NewEnhancer(dns::EnhancerConfig{}))));
    // Warm the cache.
    auto warm = dnstest::UdpExchange(cachePort, Wire("a.test."), 5000);
    ok = warm.has_value();
  }
  ~Rig() { dns::ReCreateServer("", nullptr); }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

double dnsmasqQps = 0;
std::vector<int> clientCpus;
// DNS_BENCH_INPROCESS=1: the load client's threads in this process, no pinning (for
// comparison with the figures taken that way).
bool inProcess = false;

dnsbench::LoadResult Load(uint16_t port, const std::vector<uint8_t>& query) {
  if (inProcess) return dnsbench::RunLoad(port, query, kSockets, kWindow, kPerSocket);
  return dnsbench::RunLoadInChild(port, query, kSockets, kWindow, kPerSocket, clientCpus);
}

void Report(benchmark::State& state, const dnsbench::LoadResult& r) {
  state.counters["qps"] = r.Qps();
  state.counters["lost"] = static_cast<double>(r.lost);
  // How busy the client's CPUs were (1 = every one of them all the time).
  if (r.seconds > 0 && !clientCpus.empty()) state.counters["client_busy"] = r.clientCpu / (r.seconds * clientCpus.size());
}

void BM_Dnsmasq(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("dnsmasq or unbound is not available");
    return;
  }
  dnsbench::LoadResult r;
  for (auto _ : state) r = Load(rig.dnsmasq->Port(), Wire("a.test."));
  dnsmasqQps = r.Qps();
  Report(state, r);
}

void BM_CoreCacheHit(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("dnsmasq or unbound is not available");
    return;
  }
  dnsbench::LoadResult r;
  for (auto _ : state) r = Load(rig.cachePort, Wire("a.test."));
  Report(state, r);
  if (dnsmasqQps > 0) state.counters["x_dnsmasq"] = r.Qps() / dnsmasqQps;
}

void BM_CoreFakeIP(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("dnsmasq or unbound is not available");
    return;
  }
  dns::EnhancerConfig ec;
  ec.EnhancedMode = dns::DNSMode::FakeIP;
  ec.FakeIPPool = *core::fakeip::Pool::New(*core::netip::ParsePrefix("198.18.0.1/16"), 0, false);
  ec.FakeIPSkipper = std::make_shared<core::fakeip::Skipper>();
  ec.FakeIPTTL = 1;
  // Same address, new service: the fake-IP chain on the sockets already open.
  dns::ReCreateServer("127.0.0.1:" + std::to_string(rig.cachePort),
                      dns::NewService(dns::newHandler(nullptr, *dns::NewEnhancer(ec))));
  dnsbench::LoadResult r;
  for (auto _ : state) r = Load(rig.cachePort, Wire("fake.example."));
  Report(state, r);
  if (dnsmasqQps > 0) state.counters["x_dnsmasq"] = r.Qps() / dnsmasqQps;
}

BENCHMARK(BM_Dnsmasq)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreCacheHit)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreFakeIP)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (int rc = dnsbench::LoadClientMain(argc, argv); rc >= 0) return rc;
  inProcess = std::getenv("DNS_BENCH_INPROCESS") != nullptr;
  LoadSettingsFromEnv();
  if (!inProcess) clientCpus = dnsbench::SplitCpus();
  core::log::SetLevel(core::log::LogLevel::Warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
