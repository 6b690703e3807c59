// The rule walk as the tunnel makes it, over top-level (wrapped) rules:
//  - a missed rule evaluated in place (indexes off), per rule, against the walk
//    through every wrapper's own Match coroutine it replaces;
//  - 10,000 mixed rules (domain, suffix, keyword, port, inbound kinds, with a few
//    process and regular-expression rules between the runs) that a connection
//    misses before the final MATCH, with the indexes and without, per connection,
//    on one thread and on four at once (the statistics are sharded per thread).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/rules/common/base.h"
#include "core/rules/parser.h"
#include "core/rules/walk/walk.h"
#include "core/rules/wrapper/wrapper.h"

namespace {

using core::constant::Metadata;
using core::constant::RulePtr;
using core::rules::walk::Walk;

RulePtr Parse(const std::string& line) {
  auto p = core::rules::common::ParseRulePayload(line, true);
  auto r = core::rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  if (!r.ok()) std::abort();
  return std::make_shared<core::rules::wrapper::RuleWrapper>(*r);
}

std::vector<RulePtr> Suffixes(size_t n) {
  std::vector<RulePtr> rules;
  for (size_t i = 0; i < n; ++i) rules.push_back(Parse("DOMAIN-SUFFIX,ex" + std::to_string(i) + ".com,P"));
  rules.push_back(Parse("MATCH,P"));
  return rules;
}

std::vector<RulePtr> Mixed(size_t n) {
  std::vector<RulePtr> rules;
  for (size_t i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    if (i % 1000 == 500) {
      rules.push_back(Parse("PROCESS-NAME,app" + s + ",P"));
    } else if (i % 1000 == 999) {
      rules.push_back(Parse("DOMAIN-REGEX,^re" + s + "\\.,P"));
    } else {
      switch (i % 20) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6:
          rules.push_back(Parse("DOMAIN-SUFFIX,s" + s + ".example.com,P")); break;
        case 7: case 8: case 9: case 10: case 11:
          rules.push_back(Parse("DOMAIN,d" + s + ".example.net,P")); break;
        case 12: case 13: case 14: rules.push_back(Parse("DOMAIN-KEYWORD,kw" + s + "q,P")); break;
        case 15: case 16: rules.push_back(Parse("DST-PORT," + std::to_string(10000 + i) + ",P")); break;
        case 17: rules.push_back(Parse("SRC-PORT," + std::to_string(20000 + i) + "-" + std::to_string(20001 + i) + ",P")); break;
        case 18: rules.push_back(Parse("IN-NAME,in" + s + ",P")); break;
        default: rules.push_back(Parse("IN-USER,user" + s + ",P")); break;
      }
    }
  }
  rules.push_back(Parse("MATCH,P"));
  return rules;
}

std::shared_ptr<Metadata> Connection() {
  auto m = std::make_shared<Metadata>();
  m->Host = "www.nothing.example.org";
  m->DstPort = 443;
  m->SrcPort = 50123;
  m->InName = "mixed";
  m->Process = "curl";
  return m;
}

// One walk to its end on this thread's own io_context.
size_t RunWalk(boost::asio::io_context& ctx, const Walk& walk, const std::shared_ptr<Metadata>& m) {
  size_t index = Walk::npos;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        const core::constant::RuleMatchHelper noHelper;
        index = (co_await walk.Next(0, m, noHelper)).index;
      },
      boost::asio::detached);
  ctx.run();
  ctx.restart();
  return index;
}

void PerRule(benchmark::State& state, size_t rules) {
  state.counters["per_rule"] =
      benchmark::Counter(static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Missed rules evaluated in place by the walk (indexes off).
void BM_MissedRuleWalk(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Walk walk(Suffixes(n), Walk::Options{.index = false});
  boost::asio::io_context ctx;
  const auto m = Connection();
  for (auto _ : state) {
    if (RunWalk(ctx, walk, m) != n) state.SkipWithError("the walk did not end at MATCH");
  }
  PerRule(state, n);
}

// The walk the tunnel made before: every wrapper's own Match coroutine in turn.
void BM_MissedRuleWrapperMatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<RulePtr> rules = Suffixes(n);
  boost::asio::io_context ctx;
  const auto m = Connection();
  for (auto _ : state) {
    size_t index = 0;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          const core::constant::RuleMatchHelper noHelper;
          for (index = 0; index < rules.size(); ++index) {
            if ((co_await rules[index]->Match(m, noHelper)).matched) break;
          }
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
    if (index != n) state.SkipWithError("the walk did not end at MATCH");
  }
  PerRule(state, n);
}

const Walk& MixedWalk(bool indexed) {
  static const Walk withIndex(Mixed(10000));
  static const Walk without(Mixed(10000), Walk::Options{.index = false});
  return indexed ? withIndex : without;
}

// 10,000 mixed rules missed by the connection, per connection.
void BM_Mixed10000(benchmark::State& state) {
  const Walk& walk = MixedWalk(state.range(0) != 0);
  boost::asio::io_context ctx;
  const auto m = Connection();
  for (auto _ : state) {
    if (RunWalk(ctx, walk, m) != 10000) state.SkipWithError("the walk did not end at MATCH");
  }
  state.SetLabel(state.range(0) != 0 ? "indexed" : "linear");
}

}  // namespace

BENCHMARK(BM_MissedRuleWalk)->Arg(1000);
BENCHMARK(BM_MissedRuleWrapperMatch)->Arg(1000);
BENCHMARK(BM_Mixed10000)->Arg(1)->Arg(0);
BENCHMARK(BM_Mixed10000)->Arg(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
