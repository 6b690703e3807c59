/*
 * Runs rule lines through ParseRulePayload and compares the whole result with the expected one, so
 * a change in the handling of commas, spaces or missing pieces shows up in a single table.
 */
#include "core/rules/common/base.h"

#include <gtest/gtest.h>

namespace core::rules::common {
namespace {

struct Case {
  std::string line;
  bool needTarget;
  // Compared with the defaulted operator==, so keyword, payload, target and the parameters in
  // their order must all agree.
  RulePayload want;
};

TEST(ParseRulePayloadTest, Lines) {
  const Case cases[] = {
      {"domain-suffix , Example.COM , Proxy , no-resolve", true, {"DOMAIN-SUFFIX", "Example.COM", "Proxy", {"no-resolve"}}},
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,REJECT", true, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "REJECT", {}}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$", false, {"DOMAIN-REGEX", "^a{1,3}\\.com$", "", {}}},
      {"DOMAIN,example.com", true, {"DOMAIN", "example.com", "", {}}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, {"IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}}},
      {"AND,Proxy", true, {"AND", "", "Proxy", {}}},
      // Spaces next to the commas inside a logic payload are gone after the join.
      {"AND, ((DOMAIN,a.com) , (NETWORK,udp)) ,Proxy", true, {"AND", "((DOMAIN,a.com),(NETWORK,udp))", "Proxy", {}}},
      {"OR,((DOMAIN,a.com)),Proxy,extra", true, {"OR", "((DOMAIN,a.com)),Proxy", "extra", {}}},
      {"GEOIP,cn,Proxy, src ,NO-RESOLVE", true, {"GEOIP", "cn", "Proxy", {"src", "NO-RESOLVE"}}},
      {"DOMAIN,a.com,,p", true, {"DOMAIN", "a.com", "", {"p"}}},  // empty pieces stay
      {"DOMAIN,\ta.com\t,P", true, {"DOMAIN", "\ta.com\t", "P", {}}},  // only U+0020 is trimmed
      {"domain", true, {"DOMAIN", "", "", {}}},
      {"", true, {"", "", "", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRulePayload(c.line, c.needTarget), c.want) << c.line << " target=" << c.needTarget;
  }
}

}  // namespace
}  // namespace core::rules::common
