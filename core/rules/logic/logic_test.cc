/*
 * Checks logic rules from payload text to match result, using the real rule parser and hand-made
 * connection records. The tests cover parse errors, the nesting limit, printed payloads, match
 * results, warnings for rules without inner rules, shared callbacks and sub-rule lists. Most build
 * a rule with one of the New functions and run it on a record that they change between checks, so
 * the order of those checks matters.
 */
#include "core/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"
#include "core/rules/common/match_test_util.h"
#include "core/rules/parser.h"

namespace core::rules::logic {
namespace {

using testutil::Matches;
using testutil::RunMatch;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed parse is
// recorded and gives a null rule, which the caller must not dereference.
RulePtr Must(Result<RulePtr> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

TEST(LogicTest, ScannerErrors) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // The cases follow the stages of parsing: first the check of the outer characters, then the
  // pairing of parentheses, then the refusals for a single inner rule, and last the parser's own
  // errors, which come through unchanged.
  const Case cases[] = {
      {"DOMAIN,a.com", "payload format error"},
      {"", "payload format error"},
      {"((DOMAIN,a.com)),", "payload format error"},  // does not end with ")"
      {"((DOMAIN,a.com)))", "missing '('"},
      {"(((DOMAIN,a.com))", "format error is missing )"},
      {"((),(DOMAIN,a.com))", "[] format is error"},
      {"((  ))", "[  ] format is error"},
      {"((MATCH,P))", "unsupported rule type [MATCH] on logic rule"},
      {"((SUB-RULE,(DOMAIN,a.com)))", "unsupported rule type [SUB-RULE] on logic rule"},
      {"((FOO,bar))", "unsupported rule type: FOO"},
      {"((DOMAIN))", "missing subsequent parameters: DOMAIN"},
  };
  for (const auto& c : cases) {
    auto r = NewAND(c.payload, "P", Parser());
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().Text(), c.want) << c.payload;
  }
  EXPECT_EQ(NewNOT("((DOMAIN,a.com),(DOMAIN,b.com))", "P", Parser()).error().Text(), "not rule must contain one rule");
  // The only pair is the rule's own, so NOT is left with zero inner rules and gives the same error
  // as with two.
  EXPECT_EQ(NewNOT("()", "P", Parser()).error().Text(), "not rule must contain one rule");
  EXPECT_EQ(NewSubRule("(DOMAIN,a.com),(DOMAIN,b.com)", "L", nullptr, Parser()).error().Text(),
            "Sub-Rule rule must contain one rule");
}

// A downloaded rule set could nest logic rules deep enough to exhaust the stack
// of the recursive parse (and later match and print): refused with an error.
TEST(LogicTest, DeepNestingIsRefused) {
  // Each level adds two open parentheses, besides one around the whole and one around the
  // condition. So nest(20) is 2*20+2 = 42 deep and stays under the limit of 64.
  auto nest = [](int levels) {
    std::string p = "(";
    for (int i = 0; i < levels; ++i) p += "(AND,(";
    p += "(DOMAIN,a.com)";
    for (int i = 0; i < levels; ++i) p += "))";
    return p + ")";
  };
  auto ok = NewAND(nest(20), "P", Parser());
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  constant::Metadata m;
  m.Host = "a.com";
  // The match has to pass through 21 ANDs, the outer one and the 20 nested, down to the single
  // DOMAIN condition.
  EXPECT_TRUE(RunMatch(*ok, m).matched);
  // The scan stops at the 65th open parenthesis, so the great length of this text costs no
  // recursion.
  auto deep = NewAND(nest(200000), "P", Parser());
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "logic rule nested too deep (over 64 parentheses)");
}

TEST(LogicTest, PayloadTexts) {
  struct Case {
    Result<RulePtr> rule;
    std::string want;
  };
  // The wanted texts are rebuilt from the parsed rules: keywords turn into type names and UDP into
  // udp. Only the SUB-RULE case returns its condition as it was written.
  const Case cases[] = {
      {NewAND("((DOMAIN-SUFFIX,a.com),(NETWORK,UDP))", "P", Parser()), "((DomainSuffix,a.com) && (Network,udp))"},
      {NewOR("((DOMAIN,a.com),(DST-PORT,80))", "P", Parser()), "((Domain,a.com) || (DstPort,80))"},
      {NewNOT("((DOMAIN,a.com))", "P", Parser()), "(!(Domain,a.com))"},
      {NewAND("((OR,((DOMAIN,a),(DOMAIN,b))),(NOT,((NETWORK,tcp))))", "P", Parser()),
       "((OR,((Domain,a) || (Domain,b))) && (NOT,(!(Network,tcp))))"},
      {NewAND("()", "P", Parser()), "()"},
      // Two groups side by side: no range spans the whole text, both are taken.
      {NewAND("(DOMAIN,a.com),(DOMAIN,b.com)", "P", Parser()), "((Domain,a.com) && (Domain,b.com))"},
      // Text between the groups is ignored.
      {NewOR("(junk (DOMAIN,a.com) junk (DOMAIN,b.com))", "P", Parser()), "((Domain,a.com) || (Domain,b.com))"},
      {NewSubRule("(DOMAIN,a.com)", "L", nullptr, Parser()), "(DOMAIN,a.com)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.rule.ok()) << c.want << ": " << c.rule.error().Text();
    EXPECT_EQ((*c.rule)->Payload(), c.want);
    EXPECT_EQ((*c.rule)->Payload(), c.want);  // kept
  }
}

TEST(LogicTest, Matching) {
  constant::Metadata m;
  m.Host = "a.com";
  m.NetWork = constant::UDP;
  m.DstPort = 53;
  struct Case {
    Result<RulePtr> rule;
    bool want;
  };
  // The record is a.com over UDP to port 53. The two nested cases differ only in the port, 53 or
  // 54, so the inner AND alone decides the outer OR.
  const Case cases[] = {
      {NewAND("()", "P", Parser()), true},
      {NewOR("()", "P", Parser()), false},
      {NewAND("((DOMAIN,a.com),(NETWORK,udp))", "P", Parser()), true},
      {NewAND("((DOMAIN,a.com),(NETWORK,tcp))", "P", Parser()), false},
      {NewOR("((DOMAIN,b.com),(AND,((NETWORK,udp),(DST-PORT,53))))", "P", Parser()), true},
      {NewOR("((DOMAIN,b.com),(AND,((NETWORK,udp),(DST-PORT,54))))", "P", Parser()), false},
      {NewNOT("((DOMAIN,b.com))", "P", Parser()), true},
      {NewNOT("((DOMAIN,a.com))", "P", Parser()), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.rule.ok()) << c.rule.error().Text();
    auto got = RunMatch(*c.rule, m);
    EXPECT_EQ(got.matched, c.want) << (*c.rule)->Payload();
    // The target is filled in on a miss too, so callers have to look at matched and not at the
    // adapter.
    EXPECT_EQ(got.adapter, "P");
  }
}

// The warnings logged while fn runs.
std::vector<std::string> WarningsOf(const std::function<void()>& fn) {
  // The subscription has to exist before fn runs, or the warnings logged by fn would not reach it.
  auto sub = log::Subscribe(log::LogLevel::Warning);
  fn();
  // This marker is logged at the subscribed level after everything from fn, so the loop below
  // knows where to stop instead of waiting for another event. It is not part of the result.
  log::Warnln("capture done");
  std::vector<std::string> out;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "capture done") break;
    out.push_back(ev->Payload);
  }
  log::UnSubscribe(sub);
  return out;
}

TEST(LogicTest, RuleWithoutInnerRuleIsKeptWithAWarning) {
  constant::Metadata m;
  m.Host = "other.com";
  RulePtr and1;
  RulePtr or0;
  auto warnings = WarningsOf([&] {
    // One pair of parentheses is the rule's own: the condition is not an inner rule.
    and1 = Must(NewAND("(DOMAIN,x.com)", "REJECT", Parser()));
    or0 = Must(NewOR("()", "P", Parser()));
    (void)Must(NewAND("((DOMAIN,x.com))", "REJECT", Parser()));
    (void)Must(NewNOT("((DOMAIN,x.com))", "P", Parser()));
  });
  // Must gives null for a rule that failed to parse, so this stops the test before such a rule is
  // run.
  ASSERT_TRUE(and1 && or0);
  // The host is other.com, yet the rule matches: its DOMAIN condition was never parsed, and an AND
  // without inner rules holds for every record.
  EXPECT_TRUE(RunMatch(and1, m).matched);
  EXPECT_FALSE(RunMatch(or0, m).matched);
  // Comparing the whole vector also proves that the two rules with doubled parentheses logged
  // nothing. The OR warning ends without advice because its payload is just "()".
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "[Rule] AND,(DOMAIN,x.com),REJECT has no inner rule, so it matches every connection; each "
                          "inner rule needs parentheses of its own, as in AND,((DOMAIN,x.com)),REJECT",
                          "[Rule] OR,(),P has no inner rule, so it matches no connection",
                      }));
}

TEST(LogicTest, InnerRulesShareTheHelpers) {
  auto rule = Must(NewAND("((DOMAIN-SUFFIX,a.com),(PROCESS-NAME,curl))", "P", Parser()));
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "x.a.com";
  int lookups = 0;
  constant::RuleMatchHelper helper;
  // Stands in for the process lookup: it writes the name into the very record being matched, where
  // PROCESS-NAME then reads it. The test therefore calls Match directly with this shared record.
  helper.FindProcess = [m, &lookups]() -> boost::asio::awaitable<void> {
    ++lookups;
    m->Process = "curl";
    co_return;
  };
  EXPECT_TRUE(runtime::RunSync(rule->Match(m, helper)).matched);
  EXPECT_EQ(lookups, 1);
  m->Host = "b.com";  // AND stops at the first miss: no lookup
  EXPECT_FALSE(runtime::RunSync(rule->Match(m, helper)).matched);
  EXPECT_EQ(lookups, 1);
}

// A sub-rule list whose first matching rule leads to PASS-RULE goes on with its
// next rule; when nothing else matches, the SUB-RULE does not match.
TEST(LogicTest, SubRules) {
  auto lists = std::make_shared<common::SubRules>();
  // The map is handed to the parser while it is still being filled, so a SUB-RULE line may name
  // any list in it; the name is looked up only at match time.
  auto parseList = [&](std::vector<std::string> lines) {
    std::vector<RulePtr> out;
    for (const auto& line : lines) {
      auto cut = common::ParseRulePayload(line, true);
      out.push_back(Must(ParseRule(cut.keyword, cut.payload, cut.target, cut.params, lists)));
    }
    return out;
  };
  (*lists)["inner"] = parseList({"DOMAIN-SUFFIX,a.com,PASS-RULE", "DST-PORT,443,Secure", "MATCH,Fallback"});
  (*lists)["passonly"] = parseList({"DOMAIN,a.com,PASS-RULE", "DOMAIN,a.com,GroupToPass"});
  (*lists)["outer"] = parseList({"SUB-RULE,(NETWORK,tcp),passonly", "SUB-RULE,(NETWORK,tcp),inner"});
  // The four rules share one condition and differ only in the list they name. The last names a
  // list that does not exist, which is no error when the rule is built.
  auto sub = Must(NewSubRule("(DOMAIN-KEYWORD,a)", "inner", lists, Parser()));
  auto passOnly = Must(NewSubRule("(DOMAIN-KEYWORD,a)", "passonly", lists, Parser()));
  auto nested = Must(NewSubRule("(DOMAIN-KEYWORD,a)", "outer", lists, Parser()));
  auto missing = Must(NewSubRule("(DOMAIN-KEYWORD,a)", "nope", lists, Parser()));

  constant::Metadata m;
  m.Host = "a.com";
  m.NetWork = constant::TCP;
  m.DstPort = 443;
  constant::RuleMatchHelper helper;
  helper.CheckPassRule = [](const std::string& name) { return name == "GroupToPass"; };

  // DOMAIN-SUFFIX matches first but leads to PASS-RULE, so the walk goes on and DST-PORT,443 gives
  // Secure.
  auto got = RunMatch(sub, m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.adapter, "Secure");
  // With port 80 the DST-PORT rule misses as well, and the closing MATCH gives Fallback.
  m.DstPort = 80;
  EXPECT_EQ(RunMatch(sub, m, helper).adapter, "Fallback");
  // Both rules of this list match and both are passed over: the first by the name PASS-RULE, the
  // second because the callback accepts GroupToPass.
  EXPECT_FALSE(RunMatch(passOnly, m, helper).matched);
  // The nested list: its first SUB-RULE yields nothing and counts as no match.
  got = RunMatch(nested, m, helper);
  EXPECT_TRUE(got.matched);
  // The port is still 80 from the earlier step, so the list named inner answers Fallback and not
  // Secure.
  EXPECT_EQ(got.adapter, "Fallback");
  EXPECT_FALSE(RunMatch(missing, m, helper).matched);
  m.Host = "b.com";  // the condition fails
  EXPECT_FALSE(RunMatch(sub, m, helper).matched);
  EXPECT_EQ(sub->Payload(), "(DOMAIN-KEYWORD,a)");
  EXPECT_EQ(sub->RuleType(), constant::SubRules);
  EXPECT_EQ(sub->Adapter(), "inner");

  // The lists name themselves through their SUB-RULE rules; dropping the owner's
  // reference still frees them, and a rule that outlives them matches nothing.
  std::weak_ptr<common::SubRules> weak = lists;
  // This is the last strong reference: parseList captures lists by reference, and SUB-RULE rules
  // hold only weak ones. A rule that kept a shared pointer to the map would make the next check
  // fail.
  lists.reset();
  EXPECT_TRUE(weak.expired());
  // The condition has to hold again; with b.com the rule would miss for that reason and prove
  // nothing about the freed lists.
  m.Host = "a.com";
  EXPECT_FALSE(RunMatch(sub, m, helper).matched);
}

}  // namespace
}  // namespace core::rules::logic
