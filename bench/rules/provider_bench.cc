// Rule providers: one RULE-SET over a 100 k-name domain provider (looked up in the
// tunnel's table like every connection's match) beside the 100 k DOMAIN-SUFFIX walk
// of rules_bench (BM_SuffixLinear, same run), the load of one 100 k set as text,
// YAML and KVX, a 1 M-name KVX load with its peak memory, and the bytes a loaded
// domain set holds. With SMOKE=1 (bench/lib/smoke.h) the sets are 1 000 names and the
// large KVX load 2 000, and the YAML load runs once.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/lib/smoke.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/tunnel/tunnel.h"

namespace provider_bench {

namespace cp = core::provider;
namespace rp = core::rules::provider;

struct Set {
  std::vector<std::string> patterns;
  std::vector<std::string> names;
  std::string text, yaml, kvx;
};

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const int64_t kSetSize = benchlib::SmokeOr(1000, 100000);
const int64_t kBigSetSize = benchlib::SmokeOr(2000, 1000000);

const Set& Data(size_t n) {
  static std::map<size_t, Set> cache;
  Set& s = cache[n];
  if (!s.patterns.empty()) return s;
  std::mt19937_64 rng(n);
  for (size_t i = 0; i < n; ++i) s.patterns.push_back("site" + std::to_string(rng() % 1000000) + ".ex" + std::to_string(i) + ".com");
  for (size_t i = 0; i < 1024; ++i) {
    s.names.push_back(i % 2 == 0 ? "www." + s.patterns[rng() % n]
                                 : "www.nothing" + std::to_string(rng() % 1000000) + ".example.org");
  }
  s.yaml = "payload:\n";
  for (const auto& p : s.patterns) {
    s.text += "+." + p + "\n";
    s.yaml += "  - '+." + p + "'\n";
  }
  auto st = rp::ParseRuleContent(Bytes(s.text), cp::Domain, cp::TextRule, core::rules::Parser());
  std::ostringstream body;
  (void)dynamic_cast<rp::kvxRuleStrategy&>(**st).WriteKvx(body);
  std::string raw = "KVX\x01";
  raw.push_back(0);
  for (int64_t v : {static_cast<int64_t>(n), int64_t{0}})
    for (int i = 7; i >= 0; --i) raw.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  raw += body.str();
  s.kvx.resize(ZSTD_compressBound(raw.size()));
  s.kvx.resize(ZSTD_compress(s.kvx.data(), s.kvx.size(), raw.data(), raw.size(), 3));
  return s;
}

// Each match is one co_await of the rule inside a running task, as in the tunnel's
// rule walk (the task itself is the connection's, started once).
void BM_RuleSetMatch(benchmark::State& state) {
  const Set& s = Data(static_cast<size_t>(state.range(0)));
  auto provider = rp::NewInlineProvider("big", cp::Domain, [&] {
    std::vector<std::string> p;
    for (const auto& x : s.patterns) p.push_back("+." + x);
    return p;
  }(), core::rules::Parser());
  auto tunnel = std::make_shared<core::tunnel::Tunnel>();
  boost::asio::io_context ctx;
  core::tunnel::RuleProviderMap providers{{"big", provider}};
  boost::asio::co_spawn(ctx, tunnel->UpdateRules({}, {}, providers), boost::asio::detached);
  ctx.run();
  ctx.restart();
  cp::SetTunnel(tunnel);
  auto rule = std::make_shared<core::rules::common::RuleSet>("big", "P", false, true);
  size_t hits = 0;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        const core::constant::RuleMatchHelper helper;
        size_t i = 0;
        for (auto _ : state) {
          auto m = std::make_shared<core::constant::Metadata>();
          m->Host = s.names[i++ & 1023];
          hits += (co_await rule->Match(m, helper)).matched;
        }
      },
      boost::asio::detached);
  ctx.run();
  cp::SetTunnel(nullptr);
  if (hits == 0) state.SkipWithError("nothing matched");
  auto strategy = std::static_pointer_cast<rp::domainStrategy>(provider->Strategy());
  state.counters["set_bytes"] = static_cast<double>(strategy->Set()->Bytes());
}
BENCHMARK(BM_RuleSetMatch)->Arg(kSetSize);

// The same harness (one co_await per match on a fresh record) around one DOMAIN-SUFFIX
// rule: what BM_RuleSetMatch pays before the rule set itself.
void BM_HarnessOneSuffixRule(benchmark::State& state) {
  const Set& s = Data(static_cast<size_t>(kSetSize));
  auto rule = core::rules::ParseRule("DOMAIN-SUFFIX", s.patterns[0], "P", {}, nullptr);
  boost::asio::io_context ctx;
  size_t hits = 0;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        const core::constant::RuleMatchHelper helper;
        size_t i = 0;
        for (auto _ : state) {
          auto m = std::make_shared<core::constant::Metadata>();
          m->Host = s.names[i++ & 1023];
          hits += (co_await (*rule)->Match(m, helper)).matched;
        }
      },
      boost::asio::detached);
  ctx.run();
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_HarnessOneSuffixRule);

// The rule set's answer without a task: the DNS policies' MatchDomain.
void BM_RuleSetMatchDomain(benchmark::State& state) {
  const Set& s = Data(static_cast<size_t>(kSetSize));
  std::vector<std::string> p;
  for (const auto& x : s.patterns) p.push_back("+." + x);
  auto provider = rp::NewInlineProvider("big", cp::Domain, p, core::rules::Parser());
  auto tunnel = std::make_shared<core::tunnel::Tunnel>();
  boost::asio::io_context ctx;
  core::tunnel::RuleProviderMap providers{{"big", provider}};
  boost::asio::co_spawn(ctx, tunnel->UpdateRules({}, {}, providers), boost::asio::detached);
  ctx.run();
  cp::SetTunnel(tunnel);
  core::rules::common::RuleSet rule("big", "P", false, true);
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += rule.MatchDomain(s.names[i++ & 1023]);
  cp::SetTunnel(nullptr);
  if (hits == 0) state.SkipWithError("nothing matched");
}
BENCHMARK(BM_RuleSetMatchDomain);

// The process's resident kilobytes under key ("VmRSS", "VmHWM").
long StatusKib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The peak resident bytes one call of fn adds: the high-water mark is reset to the
// current size first (freed heap handed back before), so the figure is the whole
// load's peak (decoder window, the set's arrays), not only what the result keeps.
double PeakBytesOf(const std::function<void()>& fn) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = StatusKib("VmRSS");
  fn();
  const long peak = StatusKib("VmHWM");
  return base < 0 || peak < 0 ? -1.0 : static_cast<double>(peak - base) * 1024.0;
}

void Load(benchmark::State& state, cp::RuleFormat format) {
  const Set& s = Data(static_cast<size_t>(state.range(0)));
  const std::string& content = format == cp::TextRule ? s.text : format == cp::YamlRule ? s.yaml : s.kvx;
  for (auto _ : state) {
    auto st = rp::ParseRuleContent(Bytes(content), cp::Domain, format, core::rules::Parser());
    if (!st.ok()) state.SkipWithError(std::string(st.error().Text()).c_str());
    benchmark::DoNotOptimize(st);
  }
  state.counters["content_bytes"] = static_cast<double>(content.size());
  if (format == cp::KvxRule) {
    state.counters["peak_bytes"] = PeakBytesOf([&] {
      auto st = rp::ParseRuleContent(Bytes(content), cp::Domain, format, core::rules::Parser());
      benchmark::DoNotOptimize(st);
    });
  }
}
void BM_LoadText(benchmark::State& state) { Load(state, cp::TextRule); }
void BM_LoadYaml(benchmark::State& state) { Load(state, cp::YamlRule); }
void BM_LoadKvx(benchmark::State& state) { Load(state, cp::KvxRule); }
BENCHMARK(BM_LoadText)->Arg(kSetSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadYaml)->Arg(kSetSize)->Unit(benchmark::kMillisecond)->Iterations(benchlib::SmokeOr(1, 2));
BENCHMARK(BM_LoadKvx)->Arg(kSetSize)->Arg(kBigSetSize)->Unit(benchmark::kMillisecond);

}  // namespace provider_bench
