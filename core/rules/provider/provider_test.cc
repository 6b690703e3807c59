#include "core/rules/provider/provider.h"

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"
#include "core/common/structure/value.h"
#include "core/rules/common/match_test_util.h"
#include "core/rules/parser.h"

namespace core::rules::provider {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Result<StrategyPtr> Parse(std::string_view content, cp::RuleBehavior b, cp::RuleFormat f) {
  return ParseRuleContent(Bytes(content), b, f, rules::Parser());
}

bool HasHost(const StrategyPtr& s, std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return s->MatchMetadata(m);
}

TEST(RuleContent, TextAndYamlForms) {
  struct Case {
    std::string name;
    std::string content;
    cp::RuleFormat format;
    int64_t count;
  } cases[] = {
      {"text trims unicode space and skips comments",
       " \t+.b.c\xe3\x80\x80\r\n# x.d\n// x.d\n\n", cp::TextRule, 1},
      {"yaml payload", "payload:\n  - '+.b.c'\n  - x.d\n", cp::YamlRule, 2},
      {"yaml rules", "rules:\n  - '+.b.c'\n  - x.d", cp::YamlRule, 2},
      {"yaml noise before the head", "# c\nfoo: 1\npayload:\n  - x.d\n", cp::YamlRule, 1},
      {"yaml head alone", "payload:\n", cp::YamlRule, 0},
      {"yaml entry over lines is skipped", "payload:\n  - [x.d,\n  - b.c\n", cp::YamlRule, 1},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.content, cp::Domain, c.format);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ((*s)->Count(), c.count) << c.name;
  }
  auto text = Parse(" \t+.b.c\xe3\x80\x80\r\n# x.d\n", cp::Domain, cp::TextRule);
  EXPECT_TRUE(HasHost(*text, "b.c"));
  EXPECT_TRUE(HasHost(*text, "a.b.c"));
  EXPECT_FALSE(HasHost(*text, "x.d"));
  auto yaml = Parse("payload:\n  - '+.b.c'\n  - x.d\n", cp::Domain, cp::YamlRule);
  EXPECT_TRUE(HasHost(*yaml, "a.b.c"));
  EXPECT_TRUE(HasHost(*yaml, "x.d"));
  EXPECT_FALSE(HasHost(*yaml, "y.x.d"));

  struct Bad {
    std::string content;
    cp::RuleFormat format;
    std::string want;
  } bad[] = {
      {"x.d", cp::YamlRule, "file must have a `payload` field"},
      {"foo: 1\n# last", cp::YamlRule, "file must have a `payload` field"},
      {"x.d\n", cp::KvxRule, "invalid format"},
      {"x.d\n", cp::RuleFormat(7), "invalid format"},
  };
  for (const auto& c : bad) {
    auto s = Parse(c.content, cp::Domain, c.format);
    ASSERT_FALSE(s.ok()) << c.content;
    EXPECT_EQ(s.error().Text(), c.want) << c.content;
  }
}

TEST(RuleContent, BadEntriesAreDroppedAndNotCounted) {
  auto d = Parse("10.0.0.0/8\nb.c\n+.x.d\n", cp::Domain, cp::TextRule);
  EXPECT_EQ((*d)->Count(), 2);  // a "+." entry counts once
  auto ip = Parse("b.c\n10.0.0.0/8\n10.1.0.0/16\n::1/128\n", cp::IPCIDR, cp::TextRule);
  EXPECT_EQ((*ip)->Count(), 3);  // counted before merging
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.1.2.3");
  EXPECT_TRUE((*ip)->MatchMetadata(m));
  m.DstIP = *netip::ParseAddr("11.0.0.1");
  EXPECT_FALSE((*ip)->MatchMetadata(m));
  auto cl = Parse("MATCH\nRULE-SET,x\nSUB-RULE,(DOMAIN,b.c),x\nDOMAIN,b.c\nFOO,bar\n", cp::Classical, cp::TextRule);
  EXPECT_EQ((*cl)->Count(), 1);
  EXPECT_TRUE(HasHost(*cl, "b.c"));
}

TEST(RuleContent, DomainMatchesTheSniffedHostFirst) {
  auto d = Parse("b.c\n", cp::Domain, cp::TextRule);
  constant::Metadata m;
  m.Host = "x.d";
  m.SniffHost = "b.c";
  EXPECT_TRUE((*d)->MatchMetadata(m));
  m.Host = "b.c";
  m.SniffHost = "x.d";
  EXPECT_FALSE((*d)->MatchMetadata(m));
}

class Table final : public cp::ProviderTable {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override { return rules; }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return cb; }
  std::map<std::string, cp::RuleProviderPtr> rules;
  utils::Callback<cp::RuleProviderPtr> cb;
};

struct ScopedTable {
  std::shared_ptr<Table> t = std::make_shared<Table>();
  ScopedTable() { cp::SetTunnel(t); }
  ~ScopedTable() { cp::SetTunnel(nullptr); }
};

constant::RulePtr Rule(std::string_view line) {
  auto p = common::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r.ok()) << line;
  return *r;
}

TEST(RuleSetRule, LooksTheProviderUpAtMatchTime) {
  ScopedTable table;
  auto rule = Rule("RULE-SET,cidr,REJECT");
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.0.0.1");
  auto missing = testutil::RunMatch(rule, m);
  EXPECT_FALSE(missing.matched);
  EXPECT_EQ(missing.adapter, "");
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"10.0.0.0/8"}, rules::Parser());
  auto hit = testutil::RunMatch(rule, m);
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "REJECT");
  m.DstIP = *netip::ParseAddr("11.0.0.1");
  auto miss = testutil::RunMatch(rule, m);
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(miss.adapter, "REJECT");  // the target whether or not it matched
  EXPECT_TRUE(dynamic_cast<common::RuleSet&>(*rule).MatchIp(*netip::ParseAddr("10.9.9.9")));
}

TEST(RuleSetRule, ResolveOnlyWithoutNoResolve) {
  ScopedTable table;
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"10.0.0.0/8"}, rules::Parser());
  constant::Metadata m;
  m.Host = "b.c";
  int lookups = 0;
  auto helper = [&](std::shared_ptr<constant::Metadata> md) {
    constant::RuleMatchHelper h;
    h.ResolveIP = [md, &lookups]() -> boost::asio::awaitable<void> {
      ++lookups;
      md->DstIP = *netip::ParseAddr("10.0.0.5");
      co_return;
    };
    return h;
  };
  auto md = std::make_shared<constant::Metadata>(m);
  auto r = runtime::RunSync(Rule("RULE-SET,cidr,X,no-resolve")->Match(md, helper(md)));
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(lookups, 0);
  r = runtime::RunSync(Rule("RULE-SET,cidr,X")->Match(md, helper(md)));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(lookups, 1);
}

TEST(RuleSetRule, SrcTestsTheSourceAndTheProcessLookupSeesTheRealRecord) {
  ScopedTable table;
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"192.168.1.0/24"}, rules::Parser());
  table.t->rules["cl"] = NewInlineProvider("cl", cp::Classical, {"PROCESS-NAME,curl"}, rules::Parser());
  auto md = std::make_shared<constant::Metadata>();
  md->SrcIP = *netip::ParseAddr("192.168.1.7");
  md->SrcPort = 40000;
  md->DstIP = *netip::ParseAddr("10.0.0.1");
  md->DstPort = 443;
  auto r = runtime::RunSync(Rule("RULE-SET,cidr,X,src")->Match(md, {}));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(md->SrcIP.String(), "192.168.1.7");
  EXPECT_EQ(md->DstPort, 443);
  EXPECT_FALSE(runtime::RunSync(Rule("RULE-SET,cidr,X")->Match(md, {})).matched);

  std::string seenSrc;
  constant::RuleMatchHelper h;
  h.FindProcess = [md, &seenSrc]() -> boost::asio::awaitable<void> {
    seenSrc = md->SrcIP.String() + ":" + std::to_string(md->SrcPort);
    md->Process = "curl";
    co_return;
  };
  r = runtime::RunSync(Rule("RULE-SET,cl,X,src")->Match(md, h));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(seenSrc, "192.168.1.7:40000");
  EXPECT_EQ(md->SrcIP.String(), "192.168.1.7");
}

TEST(ParseRuleProvider, Errors) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"{type: File, behavior: domain, path: a.txt}", "unsupported vehicle type: File"},
      {"{type: file, behavior: Domain, path: a.txt}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, format: txt, path: a.txt}", "unsupported format type: txt"},
  };
  for (const auto& c : cases) {
    auto v = structure::ParseYAML(c.yaml);
    ASSERT_TRUE(v.ok());
    auto p = ParseRuleProvider("p", *v, rules::Parser(), nullptr);
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  auto v = structure::ParseYAML("{type: file, behavior: domain, path: /etc/passwd}");
  auto p = ParseRuleProvider("p", *v, rules::Parser(), nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("/etc/passwd"), std::string::npos) << p.error().Text();
}

TEST(ParseRuleProvider, InlineAndItsJsonView) {
  auto v = structure::ParseYAML("{type: inline, behavior: domain, path: ignored, payload: ['+.b.c', x.d, '10.0.0.0/8']}");
  auto p = ParseRuleProvider("ads", *v, rules::Parser(), nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->VehicleType(), cp::Inline);
  EXPECT_EQ((*p)->Count(), 2);
  auto j = dynamic_cast<InlineProvider&>(**p).MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_NE(j->find(R"("behavior":"Domain","format":"","name":"ads","ruleCount":2,"type":"Rule","vehicleType":"Inline")"),
            std::string::npos)
      << *j;
  EXPECT_NE(j->find(R"("payload":["+.b.c","x.d","10.0.0.0/8"])"), std::string::npos) << *j;
}

}  // namespace
}  // namespace core::rules::provider
