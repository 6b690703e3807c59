/*
 * Checks the rule parser from the text of a line to the answer of the finished rule. The table
 * tests send their lines through ParseLine, which cuts a line and feeds the pieces to ParseRule,
 * so they cover the splitter and the parser together. Where the exact keyword or parameters
 * matter, ParseRule or ParseParams is called directly. The cases share no state, and a failing row
 * prints its line.
 */
#include "core/rules/parser.h"

#include "core/rules/common/ruleset.h"

#include <gtest/gtest.h>

#include "core/rules/common/match_test_util.h"

namespace core::rules {
namespace {

// The true argument makes the splitter deliver a target, which the adapter column below checks.
// The sub-rule table is null, so SUB-RULE lines are not covered through this helper.
Result<RulePtr> ParseLine(std::string_view line) {
  auto cut = common::ParseRulePayload(line, true);
  return ParseRule(cut.keyword, cut.payload, cut.target, cut.params, nullptr);
}

// The payload column holds what the finished rule reports, so it also pins the normalising:
// domains become lower case, even the non-ASCII Ä, IN-TYPE becomes upper case, NETWORK lower case,
// and process names and regular expressions keep their case. Logic rules report their conditions
// in a notation of their own.
TEST(ParseRuleTest, KeywordTable) {
  struct Case {
    std::string line;
    // The type does not follow from the keyword alone: IP-CIDR with src must report SrcIPCIDR.
    constant::RuleType type;
    std::string payload;
    std::string adapter;
  };
  const Case cases[] = {
      {"domain , Example.COM , Proxy , no-resolve", constant::Domain, "example.com", "Proxy"},
      {"DOMAIN-SUFFIX,ÄB.De,P", constant::DomainSuffix, "äb.de", "P"},
      {"DOMAIN-KEYWORD,GooG,P", constant::DomainKeyword, "goog", "P"},
      {"DOMAIN-REGEX,^A{1,3}\\.com$,P", constant::DomainRegex, "^A{1,3}\\.com$", "P"},
      {"DOMAIN-WILDCARD,*.B.c,P", constant::DomainWildcard, "*.b.c", "P"},
      {"SRC-PORT,1000-2000,P", constant::SrcPort, "1000-2000", "P"},
      {"DST-PORT,80/443,P", constant::DstPort, "80/443", "P"},
      {"IN-PORT,7890,P", constant::InPort, "7890", "P"},
      {"DSCP,46,P", constant::DSCP, "46", "P"},
      {"IN-USER,alice,P", constant::InUser, "alice", "P"},
      {"IN-NAME,in1/in2,P", constant::InName, "in1/in2", "P"},
      {"IN-TYPE,socks/http,P", constant::InType, "SOCKS/HTTP", "P"},
      {"PROCESS-NAME,Curl,P", constant::ProcessName, "Curl", "P"},
      {"PROCESS-PATH,/usr/bin/curl,P", constant::ProcessPath, "/usr/bin/curl", "P"},
      {"PROCESS-NAME-REGEX,^c(u|v)rl{1,2}$,P", constant::ProcessNameRegex, "^c(u|v)rl{1,2}$", "P"},
      {"PROCESS-PATH-REGEX,^/usr/,P", constant::ProcessPathRegex, "^/usr/", "P"},
      {"PROCESS-NAME-WILDCARD,cu*,P", constant::ProcessNameWildcard, "cu*", "P"},
      {"PROCESS-PATH-WILDCARD,*/socat,DIRECT", constant::ProcessPathWildcard, "*/socat", "DIRECT"},
      {"NETWORK,UDP,P", constant::Network, "udp", "P"},
      {"MATCH,DIRECT", constant::MATCH, "", "DIRECT"},
      {"IP-CIDR,10.0.0.5/8,P,no-resolve", constant::IPCIDR, "10.0.0.5/8", "P"},
      {"IP-CIDR,10.0.0.0/8,P,src", constant::SrcIPCIDR, "10.0.0.0/8", "P"},
      {"IP-CIDR6,2001:db8::/32,P", constant::IPCIDR, "2001:db8::/32", "P"},
      {"IP-CIDR6,10.0.0.0/8,P", constant::IPCIDR, "10.0.0.0/8", "P"},
      {"SRC-IP-CIDR,192.0.2.7/24,P", constant::SrcIPCIDR, "192.0.2.7/24", "P"},
      {"IP-SUFFIX,0.0.0.3/8,P", constant::IPSuffix, "0.0.0.3/8", "P"},
      {"IP-SUFFIX,::1/16,P,src", constant::SrcIPSuffix, "::1/16", "P"},
      {"SRC-IP-SUFFIX,0.0.0.3/8,P", constant::SrcIPSuffix, "0.0.0.3/8", "P"},
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),P", constant::AND, "((Domain,a.com) && (Network,udp))", "P"},
      {"OR,((DOMAIN,a.com),(NOT,((DST-PORT,80)))),P", constant::OR, "((Domain,a.com) || (NOT,(!(DstPort,80))))", "P"},
      {"NOT,((DOMAIN,a.com)),P", constant::NOT, "(!(Domain,a.com))", "P"},
  };
  for (const auto& c : cases) {
    auto r = ParseLine(c.line);
    // An assertion and not an expectation, because the lines after it dereference the result.
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Text();
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), c.adapter) << c.line;
  }
}

// Messages are compared whole, so a change of wording in a rule kind shows up here. In "AND,P" the
// payload comes out empty, which is why that row expects the missing parameters message and not
// one from the logic rule.
TEST(ParseRuleTest, Errors) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"AND,P", "missing subsequent parameters: AND"},
      {"FOO,bar,P", "unsupported rule type: FOO"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
      {"DST-PORT,*,P", "payloadRule error"},
      {"NOT,(),P", "not rule must contain one rule"},
      {"AND,(DOMAIN,a.com),(MATCH),P", "unsupported rule type [MATCH] on logic rule"},
      {"IP-CIDR,10.0.0.0/33,P", "payloadRule error"},
      {"IP-CIDR6,fe80::1%eth0/64,P", "payloadRule error"},
      {"SRC-IP-CIDR,10.0.0.1,P", "payloadRule error"},
      {"IP-SUFFIX,not-an-ip/8,P", "payloadRule error"},
  };
  for (const auto& c : cases) {
    auto r = ParseLine(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().Text(), c.want) << c.line;
  }
  // Only the line splitter upper-cases keywords.
  auto lower = ParseRule("domain", "a.com", "P", {}, nullptr);
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().Text(), "unsupported rule type: domain");
  // MATCH is the one keyword that gets past the empty payload check.
  EXPECT_TRUE(ParseRule("MATCH", "", "P", {}, nullptr).ok());
}

TEST(ParseRuleTest, RuleSetNamesItsProviderAndSrcImpliesNoResolve) {
  auto plain = ParseRule("RULE-SET", "ads", "REJECT", {}, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->RuleType(), constant::RuleSet);
  EXPECT_EQ((*plain)->ProviderNames(), std::vector<std::string>{"ads"});
  // The flags are read through the concrete class. The raw pointer stays valid as long as the
  // result it was taken from.
  auto* rs = dynamic_cast<common::RuleSet*>(plain->get());
  ASSERT_NE(rs, nullptr);
  EXPECT_FALSE(rs->IsSrc());
  EXPECT_FALSE(rs->NoResolveIP());
  // Only src is given, so a true NoResolveIP below must come from ParseParams.
  auto src = ParseRule("RULE-SET", "ads", "REJECT", {"src"}, nullptr);
  ASSERT_TRUE(src.ok());
  rs = dynamic_cast<common::RuleSet*>(src->get());
  ASSERT_NE(rs, nullptr);
  EXPECT_TRUE(rs->IsSrc());
  EXPECT_TRUE(rs->NoResolveIP());
}

TEST(ParseRuleTest, ParsedRulesMatch) {
  using testutil::Matches;
  constant::Metadata m;
  m.Host = "www.example.com";
  m.DstPort = 443;
  m.NetWork = constant::TCP;
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"DOMAIN-SUFFIX,EXAMPLE.com,P", true},
      {"DOMAIN,WWW.example.com,P", true},
      {"DOMAIN-KEYWORD,AMPL,P", true},
      {"DOMAIN-WILDCARD,*.EXAMPLE.COM,P", true},
      {"DOMAIN-REGEX,^WWW\\.,P", true},
      {"AND,((DOMAIN-SUFFIX,example.com),(DST-PORT,443),(NETWORK,tcp)),P", true},
      {"AND,((DOMAIN-SUFFIX,example.com),(NETWORK,udp)),P", false},
      {"OR,((DOMAIN,a.com),(AND,((DST-PORT,443),(DOMAIN-KEYWORD,exam)))),P", true},
      {"OR,((DOMAIN,a.com),(AND,((DST-PORT,80),(DOMAIN-KEYWORD,exam)))),P", false},
      {"NOT,((DOMAIN,a.com)),P", true},
  };
  for (const auto& c : cases) {
    auto r = ParseLine(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Text();
    EXPECT_EQ(Matches(*r, m), c.want) << c.line;
  }
}

// The third row pins the exact comparison: neither NO-RESOLVE nor Src counts.
TEST(ParseRuleTest, Params) {
  struct Case {
    std::vector<std::string> params;
    bool src, noResolve;
  };
  const Case cases[] = {
      {{"no-resolve"}, false, true},
      {{"x", "src"}, true, true},
      {{"NO-RESOLVE", "Src"}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    auto p = ParseParams(c.params);
    EXPECT_EQ(p.src, c.src);
    EXPECT_EQ(p.noResolve, c.noResolve);
  }
  // A trimmed " src " counts.
  auto cut = common::ParseRulePayload("GEOIP,cn,P, src ", true);
  // The trimming is done by the splitter. ParseParams itself would skip " src " with its spaces.
  EXPECT_TRUE(ParseParams(cut.params).src);
}

}  // namespace
}  // namespace core::rules
