// Match time per lookup over 10 k and 100 k DOMAIN-SUFFIX and DOMAIN-KEYWORD
// rules: the domain trie (as rule sets and filters hold suffixes) against the
// linear walk over rule objects that an ordered rule list does, in the same run.
// Half the names are covered by some rule (found on average halfway down the
// list), half by none (the walk reads every rule).
// With SMOKE=1 (CI's smoke run, bench/lib/smoke.h) the lists are 500 and 1 000 rules,
// and so are the sets of provider_bench and sets_bench in this binary (1 000 and
// 2 000 for the large KVX load): every benchmark runs, on small data.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/lib/smoke.h"
#include "core/component/trie/trie.h"
#include "core/rules/common/domain.h"
#include "core/rules/common/property.h"
#include "core/tunnel/testing.h"
#include "core/tunnel/tunnel.h"

namespace {

using core::rules::common::DomainKeyword;
using core::rules::common::DomainSuffix;

struct Fixture {
  std::vector<std::string> patterns;  // "site123.example456.com"
  std::vector<std::string> names;     // what is looked up
};

const Fixture& Data(size_t n) {
  static std::map<size_t, Fixture> cache;
  auto& f = cache[n];
  if (!f.patterns.empty()) return f;
  std::mt19937_64 rng(n);
  for (size_t i = 0; i < n; ++i) {
    f.patterns.push_back("site" + std::to_string(rng() % 1000000) + ".ex" + std::to_string(i) + ".com");
  }
  for (size_t i = 0; i < 1024; ++i) {
    if (i % 2 == 0) {
      f.names.push_back("www." + f.patterns[rng() % n]);
    } else {
      f.names.push_back("www.nothing" + std::to_string(rng() % 1000000) + ".example.org");
    }
  }
  return f;
}

void BM_SuffixTrie(benchmark::State& state) {
  const auto& f = Data(static_cast<size_t>(state.range(0)));
  core::trie::DomainTrie<core::trie::Empty> trie;
  for (const auto& p : f.patterns) (void)trie.Insert("+." + p, {});
  trie.Optimize();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += trie.Search(f.names[i++ & 1023]) != nullptr;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

// The walk an ordered rule list does: each name against the rules in turn, to the
// first that matches.
template <class Rule>
void LinearWalk(benchmark::State& state, const Fixture& f, const std::vector<std::unique_ptr<Rule>>& rules) {
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::string& name = f.names[i++ & 1023];
    for (const auto& r : rules) {
      if (r->MatchHost(name)) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
}

void BM_SuffixLinear(benchmark::State& state) {
  const auto& f = Data(static_cast<size_t>(state.range(0)));
  std::vector<std::unique_ptr<DomainSuffix>> rules;
  for (const auto& p : f.patterns) rules.push_back(std::make_unique<DomainSuffix>(p, "P"));
  LinearWalk(state, f, rules);
}

void BM_KeywordLinear(benchmark::State& state) {
  const auto& f = Data(static_cast<size_t>(state.range(0)));
  std::vector<std::unique_ptr<DomainKeyword>> rules;
  for (const auto& p : f.patterns) rules.push_back(std::make_unique<DomainKeyword>(p.substr(0, p.find('.', 5) + 4), "P"));
  LinearWalk(state, f, rules);
}

// The same walk through each rule's Match coroutine, as the tunnel calls rules.
void BM_SuffixRuleMatch(benchmark::State& state) {
  const auto& f = Data(static_cast<size_t>(state.range(0)));
  std::vector<core::constant::RulePtr> rules;
  for (const auto& p : f.patterns) rules.push_back(std::make_shared<DomainSuffix>(p, "P"));
  boost::asio::io_context ctx;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto m = std::make_shared<core::constant::Metadata>();
    m->Host = f.names[i++ & 1023];
    boost::asio::co_spawn(
        ctx,
        [&rules, &hits, m]() -> boost::asio::awaitable<void> {
          const core::constant::RuleMatchHelper noHelper;
          for (const auto& r : rules) {
            const auto got = co_await r->Match(m, noHelper);
            if (got.matched) {
              ++hits;
              break;
            }
          }
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
  benchmark::DoNotOptimize(hits);
}

// A connection's rule walk as the tunnel makes it, in a configuration of 30
// DOMAIN-SUFFIX rules that the host misses before a final MATCH: the match
// helper the tunnel builds and hands to every rule tried is part of the cost.
void BM_TunnelRuleWalk(benchmark::State& state) {
  auto tunnel = std::make_shared<core::tunnel::Tunnel>();
  core::tunnel::RuleList rules;
  for (int i = 0; i < 30; ++i) rules.push_back(std::make_shared<DomainSuffix>("ex" + std::to_string(i) + ".com", "P"));
  rules.push_back(std::make_shared<core::rules::common::Match>("P"));
  core::tunnel::ProxyMap proxies;
  proxies["P"] = std::make_shared<core::tunnel::testing::FakeProxy>("P", core::constant::Direct);
  boost::asio::io_context ctx;
  auto configure = [tunnel, rules, proxies]() mutable -> boost::asio::awaitable<void> {
    co_await tunnel->UpdateRules(std::move(rules), {}, {});
    co_await tunnel->UpdateProxies(std::move(proxies), {});
  };
  boost::asio::co_spawn(ctx, std::move(configure), boost::asio::detached);
  ctx.run();
  ctx.restart();
  size_t hits = 0;
  for (auto _ : state) {
    auto m = std::make_shared<core::constant::Metadata>();
    m->Host = "www.nothing.example.org";
    m->DstPort = 443;
    boost::asio::co_spawn(
        ctx,
        [tunnel, &hits, m]() -> boost::asio::awaitable<void> {
          core::tunnel::Choice c = co_await tunnel->ResolveMetadata(m);
          hits += c.rule != nullptr;
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
  if (hits != static_cast<size_t>(state.iterations())) state.SkipWithError("the walk did not end at MATCH");
}

const int64_t kSmall = benchlib::SmokeOr(500, 10000), kLarge = benchlib::SmokeOr(1000, 100000);
BENCHMARK(BM_SuffixTrie)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SuffixLinear)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_KeywordLinear)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_SuffixRuleMatch)->Arg(kSmall);
BENCHMARK(BM_TunnelRuleWalk);

}  // namespace

BENCHMARK_MAIN();
