// The rule data sets beside the structures they replace, in the same run:
// - the succinct domain set's Has on 100 k "+." patterns beside the domain trie's
//   Search and a linear DOMAIN-SUFFIX walk, with the memory each holds (live bytes
//   from the allocation counter) and the time to build the set from the trie;
// - the IP range set's IsContain on 100 k ranges beside a linear scan of the ranges;
// - the perfect-hash group's Match on 50 k full and domain patterns and 1 k keywords
//   beside a linear list of matchers.
// Half the names or addresses are covered, half are not.
// With SMOKE=1 (bench/lib/smoke.h) the sets hold 1 000 entries each (and 100 keywords).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "bench/lib/smoke.h"
#include "core/component/cidr/cidr.h"
#include "core/component/geodata/strmatcher/strmatcher.h"
#include "core/component/trie/domain_set.h"
#include "core/rules/common/domain.h"

namespace {

// Times fast lookup structures and plain linear scans over shared random inputs. DomainData,
// RangeData and PatternData each build their input once, on first call and from a fixed seed, so
// rival benchmarks see the same entries and the same probes. A lookup benchmark does its setup
// before the timed loop, then steps through the probes and sums its hits, which DoNotOptimize
// keeps the compiler from dropping. kNames must stay a power of two, because the loops wrap their
// index with & (kNames - 1): 1024 becomes 0 again.
constexpr size_t kNames = 1024;
// The size of each set (the domain set, the ranges, the perfect-hash group's patterns).
const size_t kDomains = benchlib::SmokeOr<size_t>(1000, 100000);
// RangeData computes i * 40000 in 32 bits, so a count above about 107,000 would wrap past 2^32 and
// could lay new blocks over early ones.
const uint32_t kRanges = benchlib::SmokeOr<uint32_t>(1000, 100000);
const size_t kPatterns = benchlib::SmokeOr<size_t>(1000, 50000);
const size_t kKeywords = benchlib::SmokeOr<size_t>(100, 1000);

struct Domains {
  std::vector<std::string> suffixes;  // "site123.ex456.com"
  std::vector<std::string> names;
};

const Domains& DomainData() {
  static const Domains d = [] {
    Domains out;
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kDomains; ++i) {
      // The index in the second label keeps the suffixes distinct even when the random number
      // repeats.
      out.suffixes.push_back("site" + std::to_string(rng() % 1000000) + ".ex" + std::to_string(i) + ".com");
    }
    for (size_t i = 0; i < kNames; ++i) {
      // Even names extend a stored suffix and so are covered; odd ones end in .example.org, which
      // no .com suffix covers.
      out.names.push_back(i % 2 == 0 ? "www." + out.suffixes[rng() % out.suffixes.size()]
                                     : "www.nothing" + std::to_string(rng() % 1000000) + ".example.org");
    }
    return out;
  }();
  return d;
}

std::unique_ptr<core::trie::DomainTrie<core::trie::Empty>> MakeTrie() {
  auto t = std::make_unique<core::trie::DomainTrie<core::trie::Empty>>();
  for (const auto& s : DomainData().suffixes) (void)t->Insert("+." + s, {});
  t->Optimize();
  return t;
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& d = DomainData();
  // The shared names must exist before this reading, or a first call to DomainData would add its
  // strings to the measured bytes.
  const int64_t before = benchlib::gLiveBytes.load();
  std::shared_ptr<const core::trie::DomainSet> set;
  {
    // The trie lives only inside this block, so it is freed before the second reading and the
    // difference leaves it out.
    auto trie = MakeTrie();
    set = core::trie::NewDomainSet(*trie);
  }
  const int64_t held = benchlib::gLiveBytes.load() - before;
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += set->Has(d.names[i++ & (kNames - 1)]);
  benchmark::DoNotOptimize(hits);
  state.counters["bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_DomainSetHas);

void BM_DomainTrieSearch(benchmark::State& state) {
  const auto& d = DomainData();
  const int64_t before = benchlib::gLiveBytes.load();
  auto trie = MakeTrie();
  const int64_t held = benchlib::gLiveBytes.load() - before;
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += trie->Search(d.names[i++ & (kNames - 1)]) != nullptr;
  benchmark::DoNotOptimize(hits);
  state.counters["bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_DomainTrieSearch);

void BM_DomainSuffixLinear(benchmark::State& state) {
  const auto& d = DomainData();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::string& n = d.names[i++ & (kNames - 1)];
    // A hit stops at its suffix, on average halfway down the list, while a miss compares every
    // one, 100,000 at full size.
    for (const auto& s : d.suffixes) {
      if (core::rules::common::DomainSuffix::MatchSuffix(n, s)) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_DomainSuffixLinear);

void BM_DomainSetBuild(benchmark::State& state) {
  auto trie = MakeTrie();
  // The new set is dropped at the end of the statement, so the time covers freeing it as well as
  // building it.
  for (auto _ : state) benchmark::DoNotOptimize(core::trie::NewDomainSet(*trie));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDomains));
}
BENCHMARK(BM_DomainSetBuild)->Unit(benchmark::kMillisecond);

struct Ranges {
  core::cidr::IpCidrSet set;
  std::vector<std::pair<uint32_t, uint32_t>> plain;  // merged, for the scan
  std::vector<core::netip::Addr> probes;
};

// Takes the most significant byte first: 0x0A000001 becomes 10.0.0.1.
core::netip::Addr V4(uint32_t v) {
  return core::netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                                   static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

const Ranges& RangeData() {
  static const Ranges r = [] {
    Ranges out;
    // 100 k disjoint /28 blocks spread over the address space.
    std::mt19937 rng(2);
    for (uint32_t i = 0; i < kRanges; ++i) {
      // Each i owns a slot of 40,000 addresses. The block starts at most 999 * 16 = 15,984 into it
      // and ends by 15,999, which leaves at least 24,000 free addresses before the next block.
      // Both terms are multiples of 16, so the base already lies on a /28 boundary.
      const uint32_t base = i * 40000u + (rng() % 1000u) * 16u;
      (void)out.set.AddIpCidr(core::netip::Prefix::From(V4(base & ~15u), 28));
    }
    (void)out.set.Merge();
    // The scan list is read back from the merged set, not from the loop above, so both benchmarks
    // search the same ranges.
    out.set.Foreach([&](const core::netip::Prefix& p) {
      const auto b = p.GetAddr().As4();
      // Widening to unsigned before the shift keeps a first octet of 128 or more out of the sign
      // bit of int.
      const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      // The stored end is inclusive: a /28 gives (1 << 4) - 1 = 15, so the pair is v and v + 15.
      out.plain.emplace_back(v, v + ((1u << (32 - p.Bits())) - 1));
      return true;
    });
    for (size_t i = 0; i < kNames; ++i) {
      const auto& hit = out.plain[rng() % out.plain.size()];
      // A miss lands 1 to 1,000 addresses past a block's end, well inside the free gap, so it
      // cannot fall into the next block.
      out.probes.push_back(i % 2 == 0 ? V4(hit.first + 3) : V4(hit.second + 1 + rng() % 1000));
    }
    return out;
  }();
  return r;
}

void BM_IpCidrSetIsContain(benchmark::State& state) {
  const auto& r = RangeData();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += r.set.IsContain(r.probes[i++ & (kNames - 1)]);
  benchmark::DoNotOptimize(hits);
  state.counters["ranges"] = static_cast<double>(r.set.Size());
}
BENCHMARK(BM_IpCidrSetIsContain);

void BM_IpRangeLinear(benchmark::State& state) {
  const auto& r = RangeData();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const auto b = r.probes[i++ & (kNames - 1)].As4();
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    for (const auto& [lo, hi] : r.plain) {
      if (lo <= v && v <= hi) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_IpRangeLinear);

struct Patterns {
  std::vector<std::pair<core::strmatcher::Type, std::string>> list;
  std::vector<std::string> names;
};

const Patterns& PatternData() {
  static const Patterns p = [] {
    Patterns out;
    std::mt19937_64 rng(3);
    for (size_t i = 0; i < kPatterns; ++i) {
      // Odd entries are domain patterns and even ones full patterns, half of each.
      out.list.emplace_back(i % 2 ? core::strmatcher::Type::Domain : core::strmatcher::Type::Full,
                            "host" + std::to_string(rng() % 1000000) + ".geo" + std::to_string(i) + ".net");
    }
    for (size_t i = 0; i < kKeywords; ++i) {
      // No probe name contains "kw", so the keywords never match and only add work.
      out.list.emplace_back(core::strmatcher::Type::Substr, "kw" + std::to_string(rng() % 100000000) + "q");
    }
    for (size_t i = 0; i < kNames; ++i) {
      // Drawing below kPatterns relies on the keywords being appended last; the pick is always a
      // full or domain pattern.
      const auto& [type, text] = out.list[rng() % kPatterns];
      if (i % 2) {
        out.names.push_back("cdn.nothing" + std::to_string(rng() % 1000000) + ".example.org");
      } else {
        // A domain pattern is probed through a subdomain, but a full pattern matches only the
        // exact name, so its text is used unchanged.
        out.names.push_back(type == core::strmatcher::Type::Domain ? "a." + text : text);
      }
    }
    return out;
  }();
  return p;
}

void BM_MphGroupMatch(benchmark::State& state) {
  const auto& p = PatternData();
  core::strmatcher::MphMatcherGroup g;
  for (const auto& [type, text] : p.list) (void)g.AddPattern(text, type);
  // Build runs once, after the last pattern is added and before the first match, and stays outside
  // the timing.
  g.Build();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += g.MatchAny(p.names[i++ & (kNames - 1)]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MphGroupMatch);

void BM_MatcherListLinear(benchmark::State& state) {
  const auto& p = PatternData();
  std::vector<std::unique_ptr<core::strmatcher::Matcher>> list;
  for (const auto& [type, text] : p.list) list.push_back(std::move(*core::strmatcher::New(type, text)));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const std::string& n = p.names[i++ & (kNames - 1)];
    // A miss runs through every matcher, 51,000 at full size, since nothing ends the scan early.
    for (const auto& m : list) {
      if (m->Match(n)) {
        ++hits;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_MatcherListLinear);

}  // namespace
