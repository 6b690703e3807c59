// Geo data costs, with the baselines in the same run:
// - GEOSITE: ApplyDomain of the succinct kind beside the MPH kind, over one list of
//   100 k domain records and 50 keywords (half the names covered);
// - GEOIP: the GeoIP matcher's Match over 100 k IPv4 ranges;
// - LookupCode of the country database (a GeoLite2-style file of 4 k networks);
// - loading one 1 M-record list from a file: memconservative + succinct beside
//   standard + succinct and memconservative + mph, with the bytes the matcher and the
//   caches hold after the load ("live_MiB") and the peak while loading ("peak_MiB").
// With SMOKE=1 (CI's smoke run, bench/lib/smoke.h) the lists are 10 k records and 10 k
// ranges, the country database 256 networks and the loaded list 20 k records: every
// benchmark runs, on small data.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "bench/lib/smoke.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"

namespace {

using namespace core;
using geodata::Domain;

std::vector<Domain> Records(size_t n, size_t keywords) {
  std::vector<Domain> out;
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(Domain{Domain::RootDomain, "s" + std::to_string(rng() % 1000000) + ".ex" + std::to_string(i) + ".com", {}});
  }
  for (size_t i = 0; i < keywords; ++i) out.push_back(Domain{Domain::Plain, "kw" + std::to_string(i) + "x", {}});
  return out;
}

std::vector<std::string> Names(const std::vector<Domain>& records) {
  std::vector<std::string> names;
  std::mt19937_64 rng(9);
  for (size_t i = 0; i < 1024; ++i) {
    names.push_back(i % 2 == 0 ? "www." + records[rng() % (records.size() - 50)].value
                               : "www.nothing" + std::to_string(rng() % 1000000) + ".example.org");
  }
  return names;
}

template <class Build>
void SiteMatch(benchmark::State& state, Build build) {
  static const auto records = Records(benchlib::SmokeOr<size_t>(10000, 100000), 50);
  static const auto names = Names(records);
  auto m = build(records);
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += (*m)->ApplyDomain(names[i++ % names.size()]);
  }
  benchmark::DoNotOptimize(hits);
}
void BM_GeoSiteSuccinct(benchmark::State& state) { SiteMatch(state, router::NewSuccinctMatcherGroup); }
void BM_GeoSiteMph(benchmark::State& state) { SiteMatch(state, router::NewMphMatcherGroup); }
BENCHMARK(BM_GeoSiteSuccinct);
BENCHMARK(BM_GeoSiteMph);

void BM_GeoIPMatch(benchmark::State& state) {
  std::vector<geodata::CIDR> cidrs;
  std::mt19937 rng(3);
  const int ranges = benchlib::SmokeOr(10000, 100000);
  for (int i = 0; i < ranges; ++i) {
    const uint32_t a = rng() & 0xFFFFFF00u;
    cidrs.push_back({std::string{char(a >> 24), char(a >> 16), char(a >> 8), 0}, 24});
  }
  auto m = router::NewGeoIPMatcher(cidrs);
  std::vector<netip::Addr> addrs;
  for (int i = 0; i < 1024; ++i) {
    const uint32_t a = rng();
    addrs.push_back(netip::Addr::From4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}));
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += (*m)->Match(addrs[i++ % addrs.size()]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_GeoIPMatch);

// The country database, written once per process: the benchmark library calls a
// benchmark several times while it sizes the run, and the writer (perl) costs far more
// than the lookups. Empty when the writer or the open failed (the reason in *why).
mmdb::DatabasePtr CountryDb(std::string* why) {
  static const std::pair<mmdb::DatabasePtr, std::string> db = []() -> std::pair<mmdb::DatabasePtr, std::string> {
    const std::string path = "/tmp/geo-bench-" + std::to_string(::getpid()) + ".mmdb";
    std::string cmd = "perl '" WRITE_MMDB "' '" + path + "' GeoLite2-Country country";
    const int networks = benchlib::SmokeOr(256, 4096);
    for (int i = 0; i < networks; ++i) cmd += " 10." + std::to_string(i / 16) + "." + std::to_string((i % 16) * 16) + ".0/20=C" + std::to_string(i % 7);
    if (std::system(cmd.c_str()) != 0) return {nullptr, "writer failed"};
    auto opened = mmdb::Database::Open(path);
    std::filesystem::remove(path);
    if (!opened) return {nullptr, "open failed"};
    return {*opened, ""};
  }();
  *why = db.second;
  return db.first;
}

void BM_LookupCode(benchmark::State& state) {
  std::string why;
  auto db = CountryDb(&why);
  if (!db) {
    state.SkipWithError(why.c_str());
    return;
  }
  mmdb::IPReader r(db);
  std::mt19937 rng(5);
  size_t n = 0;
  for (auto _ : state) {
    const uint32_t a = rng();
    n += r.LookupCode({10, uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a)}).size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_LookupCode);

// A GeoSite file with a small list first and the 1 M-record list cn after it (20 k in
// a smoke run).
const std::string& BigHome() {
  static const std::string home = [] {
    const std::string dir = "/tmp/geo-bench-home-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    geodata::GeoSiteList l;
    l.entry.push_back({"us", Records(1000, 0)});
    l.entry.push_back({"cn", Records(benchlib::SmokeOr<size_t>(20000, 1000000), 0)});
    std::ofstream(dir + "/GeoSite.dat", std::ios::binary) << geodata::Marshal(l);
    return dir;
  }();
  return home;
}

void Load(benchmark::State& state, const char* loader, const char* kind) {
  constant::Path().SetHomeDir(BigHome());
  geodata::SetLoader(loader);
  geodata::SetSiteMatcher(kind);
  int64_t live = 0, peak = 0;
  for (auto _ : state) {
    geodata::ClearGeoSiteCache();
    ::malloc_trim(0);
    const int64_t before = benchlib::gLiveBytes.load();
    std::atomic<bool> done{false};
    int64_t high = before;
    std::thread watch([&] {
      while (!done.load()) {
        high = std::max<int64_t>(high, benchlib::gLiveBytes.load());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto m = geodata::LoadGeoSiteMatcher("cn");
    done.store(true);
    watch.join();
    if (!m) {
      state.SkipWithError(std::string(m.error().Text()).c_str());
      return;
    }
    live = benchlib::gLiveBytes.load() - before;
    peak = high - before;
  }
  state.counters["live_MiB"] = static_cast<double>(live) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  geodata::ClearGeoSiteCache();
}
void BM_LoadMemconservativeSuccinct(benchmark::State& s) { Load(s, "memconservative", "succinct"); }
void BM_LoadStandardSuccinct(benchmark::State& s) { Load(s, "standard", "succinct"); }
void BM_LoadMemconservativeMph(benchmark::State& s) { Load(s, "memconservative", "mph"); }
BENCHMARK(BM_LoadMemconservativeSuccinct)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStandardSuccinct)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMemconservativeMph)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
