// Building outbounds from option maps and parsing provider content.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "core/adapter/parser.h"
#include "core/adapter/provider/parser.h"

namespace {

using core::structure::Map;
using core::structure::Value;

// Peak resident memory of the process so far, in MiB.
double PeakRSSMiB() {
  // The counters cover the whole life of the process and never fall, so the figure also includes
  // anything that ran before the call.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux ru_maxrss is in KiB, so one division by 1024 gives MiB: 51200 becomes 50.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Builds n distinct entries of one shape; only the name, the mark and the alternating tfo flag
// change with i.
std::vector<Value> ProxyMaps(int n) {
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out.emplace_back(Map{{"name", "proxy-" + std::to_string(i)},
                         {"type", "direct"},
                         {"interface-name", "eth0"},
                         {"routing_mark", i},
                         {"tfo", i % 2 == 0},
                         {"ip-version", "ipv4-prefer"},
                         {"udp", true},
                         {"smux", Map{{"enabled", false}, {"protocol", "h2mux"}}}});
  }
  return out;
}

// ParseProxy over 10 000 entries: decoding, construction and wrapping.
void BM_ParseProxy10k(benchmark::State& state) {
  // Built before the timed loop, so the cost of making the maps stays out of the result.
  const auto maps = ProxyMaps(10000);
  for (auto _ : state) {
    size_t built = 0;
    for (const auto& m : maps) {
      auto p = core::adapter::ParseProxy(m);
      if (p) ++built;
      benchmark::DoNotOptimize(p);
    }
    // A failed entry may return early and look fast, so the run counts only when all the entries
    // were built.
    if (built != maps.size()) state.SkipWithError("an entry failed");
  }
}
BENCHMARK(BM_ParseProxy10k)->Unit(benchmark::kMillisecond);

// Each name contains "HK", the filter given to the parser below. A name without it could be
// dropped, and the check for 5000 results would then fail.
std::string ProviderFile(int n) {
  std::string s = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    s += "  - name: \"HK node " + std::to_string(i) + "\"\n    type: direct\n    udp: true\n    interface-name: eth0\n"
         "    routing-mark: " + std::to_string(i) + "\n    ip-version: dual\n";
  }
  return s;
}

// A 5000-entry provider file through the content parser, with a filter and an override.
void BM_ParseProviderFile5000(benchmark::State& state) {
  const std::string content = ProviderFile(5000);
  core::adapter::provider::overrideSchema o;
  o.AdditionalPrefix = "[P] ";
  auto parser = core::adapter::provider::NewProxiesParser("P", nullptr, "HK", "", "", "", o, "");
  if (!parser) {
    state.SkipWithError("parser");
    return;
  }
  for (auto _ : state) {
    // The span only views the text, so content has to outlive every call of the parser.
    auto proxies = (*parser)(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    // This number has to match the argument given to ProviderFile above.
    if (!proxies || proxies->size() != 5000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(proxies);
  }
  state.counters["bytes"] = static_cast<double>(content.size());
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_ParseProviderFile5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
