#include "core/rules/walk/walk.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/rules/common/base.h"
#include "core/rules/parser.h"
#include "core/rules/wrapper/wrapper.h"

namespace core::rules::walk {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using MetadataPtr = std::shared_ptr<Metadata>;

RulePtr Parse(const std::string& line) {
  common::RulePayload p = common::ParseRulePayload(line, true);
  auto r = ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error().Text();
  return std::make_shared<wrapper::RuleWrapper>(*r);
}

std::vector<RulePtr> ParseAll(const std::vector<std::string>& lines) {
  std::vector<RulePtr> out;
  for (const auto& l : lines) out.push_back(Parse(l));
  return out;
}

const wrapper::RuleWrapper& W(const RulePtr& r) { return dynamic_cast<const wrapper::RuleWrapper&>(*r); }

// The helper of a connection: the process lookup fills the record once.
RuleMatchHelper Helper(const MetadataPtr& m, int* lookups) {
  RuleMatchHelper h;
  h.FindProcess = [m, lookups]() -> boost::asio::awaitable<void> {
    ++*lookups;
    m->Process = "curl";
    co_return;
  };
  return h;
}

// What the tunnel does with a list: the first match whose target is not "PASS".
struct Outcome {
  std::vector<size_t> matched;  // every match on the way, the skipped ones too
  std::string adapter;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The reference: every rule evaluated in turn through its own Match.
boost::asio::awaitable<Outcome> Linear(const std::vector<RulePtr>* list, MetadataPtr m, RuleMatchHelper h) {
  const std::vector<RulePtr>& rules = *list;
  Outcome out;
  for (size_t i = 0; i < rules.size(); ++i) {
    constant::RuleMatch r = co_await rules[i]->Match(m, h);
    if (!r.matched) continue;
    out.matched.push_back(i);
    if (r.adapter == "PASS") continue;
    out.adapter = r.adapter;
    break;
  }
  co_return out;
}

boost::asio::awaitable<Outcome> Walked(const Walk* w, MetadataPtr m, RuleMatchHelper h) {
  const Walk& walk = *w;
  Outcome out;
  for (size_t from = 0;;) {
    Walk::Step s = co_await walk.Next(from, m, h);
    if (s.index == Walk::npos) break;
    EXPECT_EQ(s.rule, walk.Rules()[s.index]);
    out.matched.push_back(s.index);
    from = s.index + 1;
    if (s.match.adapter == "PASS") continue;
    out.adapter = s.match.adapter;
    break;
  }
  co_return out;
}

class RandomLists {
 public:
  explicit RandomLists(uint32_t seed) : rng_(seed) {}

  std::string Pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }

  std::string Line() {
    static const std::vector<std::string> hosts = {"a.com", "b.a.com", "x.org", "a.com.cn", "example.com",
                                                   "foo.example.com", "com", "ample.co", ".com", "a..com"};
    static const std::vector<std::string> keywords = {"a", "com", "exa", "mp", "x.o", ".", "oo.e", "zz"};
    // Also ranges that end or start at the edges of the port index's blocks of 256.
    static const std::vector<std::string> ports = {"80",    "443",   "80/443",  "1000-2000", "0-65535",
                                                   "53,853", "2000", "255-256", "767-1024",  "65535"};
    static const std::vector<std::string> targets = {"A", "B", "PASS"};
    const std::string target = Pick(targets);
    switch (rng_() % 18) {
      case 16: return std::string("IN-TYPE,") + (rng_() % 2 ? "SOCKS/HTTP," : "TUN,") + target;
      case 17: return "IN-USER,u" + std::to_string(rng_() % 3) + "/u" + std::to_string(rng_() % 3) + "," + target;
      case 0: case 1: return "DOMAIN," + Pick(hosts) + "," + target;
      case 2: case 3: return "DOMAIN-SUFFIX," + Pick(hosts) + "," + target;
      case 4: case 5: return "DOMAIN-KEYWORD," + Pick(keywords) + "," + target;
      case 6: return "DST-PORT," + Pick(ports) + "," + target;
      case 7: return "SRC-PORT," + Pick(ports) + "," + target;
      case 8: return "IN-PORT," + Pick(ports) + "," + target;
      case 9: return std::string("NETWORK,") + (rng_() % 2 ? "udp," : "tcp,") + target;
      case 10: return "DOMAIN-REGEX,^(foo|b)\\.," + target;
      case 11: return "DOMAIN-WILDCARD,*.example.com," + target;
      case 12: return "IN-NAME,in" + std::to_string(rng_() % 3) + "," + target;
      case 13: return "PROCESS-NAME," + std::string(rng_() % 2 ? "curl" : "wget") + "," + target;
      case 14: return "AND,((DOMAIN-KEYWORD,a),(DST-PORT,80))," + target;
      default: return rng_() % 8 == 0 ? "MATCH," + target : "DOMAIN-SUFFIX,org," + target;
    }
  }

  MetadataPtr Connection() {
    static const std::vector<std::string> hosts = {"a.com",       "b.a.com", "x.org",   "a.com.cn", "foo.example.com",
                                                   "example.com", "com",     "",        "zz.a..com", "b.ample.co",
                                                   "xa.com"};
    static const uint16_t ports[] = {80, 443, 53, 1500, 2000, 9999, 0, 255, 256, 767, 768, 1024, 1025, 65535};
    auto m = std::make_shared<Metadata>();
    m->Host = Pick(hosts);
    if (rng_() % 6 == 0) m->SniffHost = Pick(hosts);
    m->DstPort = ports[rng_() % std::size(ports)];
    m->SrcPort = ports[rng_() % std::size(ports)];
    m->InPort = ports[rng_() % std::size(ports)];
    m->NetWork = rng_() % 2 ? constant::UDP : constant::TCP;
    m->InName = "in" + std::to_string(rng_() % 4);
    m->InUser = "u" + std::to_string(rng_() % 4);
    static const constant::Type types[] = {constant::SOCKS5, constant::HTTP, constant::SOCKS4, constant::TUN};
    m->Type = types[rng_() % 4];
    return m;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// The property: on random lists and connections, the indexed walk gives the
// same matches, targets and process lookups as evaluating every rule, and the
// wrappers end with the same statistics, with rules switched off and on
// between connections.
TEST(WalkTest, IndexedWalkIsTheLinearWalk) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    RandomLists gen(seed);
    std::vector<std::string> lines;
    const size_t n = 1 + gen.rng()() % (seed % 3 == 0 ? 200 : 30);
    for (size_t i = 0; i < n; ++i) lines.push_back(gen.Line());
    const std::vector<RulePtr> ref = ParseAll(lines);
    const Walk walk(ParseAll(lines));
    const Walk plain(ParseAll(lines), Walk::Options{.index = false});
    for (int c = 0; c < 60; ++c) {
      if (gen.rng()() % 5 == 0) {
        const size_t k = gen.rng()() % n;
        const bool off = !W(ref[k]).IsDisabled();
        for (const auto* list : {&ref, &walk.Rules(), &plain.Rules()}) {
          std::dynamic_pointer_cast<wrapper::RuleWrapper>((*list)[k])->SetDisabled(off);
        }
      }
      const MetadataPtr m = gen.Connection();
      const MetadataPtr m2 = m->Clone(), m3 = m->Clone();
      int l1 = 0, l2 = 0, l3 = 0;
      // The three walks of a connection in one task: a hand-off to the runtime per
      // rule or step would cost more than the walks themselves.
      const auto [want, gotIndexed, gotPlain] = runtime::RunSync([&]() -> boost::asio::awaitable<std::array<Outcome, 3>> {
        std::array<Outcome, 3> out;
        out[0] = co_await Linear(&ref, m, Helper(m, &l1));
        out[1] = co_await Walked(&walk, m2, Helper(m2, &l2));
        out[2] = co_await Walked(&plain, m3, Helper(m3, &l3));
        co_return out;
      });
      ASSERT_EQ(gotIndexed, want) << "seed " << seed << " connection " << c;
      ASSERT_EQ(gotPlain, want) << "seed " << seed << " connection " << c;
      ASSERT_EQ(l2, l1);
      ASSERT_EQ(l3, l1);
    }
    for (size_t i = 0; i < n; ++i) {
      for (const Walk* w : {&walk, &plain}) {
        const auto& got = W(w->Rules()[i]);
        const auto& exp = W(ref[i]);
        ASSERT_EQ(got.HitCount(), exp.HitCount()) << "seed " << seed << " rule " << i << " " << lines[i];
        ASSERT_EQ(got.MissCount(), exp.MissCount()) << "seed " << seed << " rule " << i << " " << lines[i];
        ASSERT_EQ(got.HitAt() == clock::WallTime(), exp.HitAt() == clock::WallTime()) << seed << " " << i;
        ASSERT_EQ(got.MissAt() == clock::WallTime(), exp.MissAt() == clock::WallTime()) << seed << " " << i;
      }
    }
  }
}

TEST(WalkTest, IndexesAnswerForRunsOfPropertyRules) {
  const Walk walk(ParseAll({"DOMAIN,a.com,A", "DOMAIN-SUFFIX,b.com,A", "DOMAIN-KEYWORD,zz,A", "DST-PORT,81,A",
                            "PROCESS-NAME,curl,A", "DOMAIN,c.com,A", "MATCH,B"}));
  EXPECT_EQ(walk.Indexed(), 6u);  // the process rule stands alone, evaluated in place
  auto m = std::make_shared<Metadata>();
  m->Host = "x.b.com";
  const Walk::Step s = runtime::RunSync(walk.Next(0, m, {}));
  EXPECT_EQ(s.index, 1u);
  EXPECT_EQ(s.match.adapter, "A");
  EXPECT_EQ(W(walk.Rules()[0]).MissCount(), 1u);
  EXPECT_EQ(W(walk.Rules()[1]).HitCount(), 1u);
  EXPECT_EQ(W(walk.Rules()[2]).MissCount(), 0u);
}

// A wrapper belongs to the first walk built over it; a second walk over the
// same wrappers lets them count for themselves, and nothing is lost or doubled.
TEST(WalkTest, SecondWalkOverTheSameWrappers) {
  const std::vector<RulePtr> rules = ParseAll({"DOMAIN,a.com,A", "DOMAIN,b.com,A", "MATCH,B"});
  const Walk first(rules), second(rules);
  auto m = std::make_shared<Metadata>();
  m->Host = "b.com";
  runtime::RunSync(first.Next(0, m, {}));
  runtime::RunSync(second.Next(0, m, {}));
  EXPECT_EQ(W(rules[0]).MissCount(), 2u);
  EXPECT_EQ(W(rules[1]).HitCount(), 2u);
  EXPECT_EQ(W(rules[2]).MissCount() + W(rules[2]).HitCount(), 0u);
}

// Walks on many threads at once: every count is exact once they are done.
TEST(WalkTest, CountsStayExactAcrossThreads) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) lines.push_back("DOMAIN-SUFFIX,s" + std::to_string(i) + ".com,A");
  lines.push_back("MATCH,B");
  const Walk walk(ParseAll(lines));
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&walk, t] {
      auto m = std::make_shared<Metadata>();
      for (int i = 0; i < kEach; ++i) {
        m->Host = "x.s" + std::to_string((i + t) % 400) + ".com";  // 300..399 fall through to MATCH
        runtime::RunSync(walk.Next(0, m, {}));
      }
    });
  }
  for (auto& t : threads) t.join();
  uint64_t hits = 0;
  for (const auto& r : walk.Rules()) hits += W(r).HitCount();
  EXPECT_EQ(hits, uint64_t{kThreads * kEach});
  // Each of s0..s3 matched kEach / 400 times per thread, and rule 0 was passed by every other walk.
  EXPECT_EQ(W(walk.Rules()[0]).HitCount(), uint64_t{kThreads * kEach / 400});
  EXPECT_EQ(W(walk.Rules()[0]).MissCount(), uint64_t{kThreads * kEach - kThreads * kEach / 400});
  EXPECT_EQ(W(walk.Rules()[300]).HitCount(), uint64_t{kThreads * kEach / 4});
}

}  // namespace
}  // namespace core::rules::walk
