/*
 * Checks the property rules in two stages: what the factories refuse and with which message, then
 * how the rules they build answer for given metadata. Most cases sit in tables of a rule, a record
 * and the expected result, run through Matches without any lookup callback. The last test calls
 * Match directly, because it needs the callback and the rule to share one metadata record.
 */
#include "core/rules/common/property.h"

#include <gtest/gtest.h>

#include "core/common/utils/ranges.h"
#include "core/rules/common/match_test_util.h"

namespace core::rules::common {
namespace {

using testutil::Matches;

// On an error this records a failure and returns a catch-all rule, so the test can go on without
// dereferencing a failed result. The error text is read only when the expectation fails, as the
// macro evaluates the streamed part only then.
RulePtr Must(Result<RulePtr> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::make_shared<Match>("unreachable");
}

// Takes any callable that edits a default record, so each table row names just the fields that
// matter to it.
Metadata With(auto&& set) {
  Metadata m;
  set(m);
  return m;
}

TEST(PropertyRulesTest, ConstructionErrors) {
  struct Case {
    Result<RulePtr> got;
    std::string want;
  };
  std::string ports29;
  // Builds "1/2/3" and so on up to 29, one entry more than the 28 ranges the parser allows.
  for (int i = 1; i <= 29; ++i) ports29 += (i > 1 ? "/" : "") + std::to_string(i);
  const Case cases[] = {
      {NewPort("*", "P", constant::DstPort), "payloadRule error"},
      {NewPort(" ", "P", constant::DstPort), "payloadRule error"},
      {NewPort(ports29, "P", constant::DstPort),
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {NewPort("80-x", "P", constant::DstPort), "payloadRule error, invalid range: 80-x"},
      {NewPort("70000", "P", constant::DstPort), "payloadRule error, invalid range: 70000"},
      {NewNetworkType("all", "P"), "unsupported network type, only TCP/UDP"},
      {NewInName("a/ /b", "P"), "in name couldn't be empty"},
      {NewInUser("a//b", "P"), "in user couldn't be empty"},
      {NewInType("http/", "P"), "in type couldn't be empty"},
      {NewInType("socks/bogus", "P"), "unknown type: BOGUS"},
      {NewDSCP("0-64", "P"), "DSCP couldn't be negative or exceed 63"},
      {NewDSCP("300", "P"), "parse DSCP rule fail: invalid range: 300"},
      {NewUid("1000", "P"), "uid rule not support this platform"},
  };
  for (const auto& c : cases) {
    // Must stop the test when a rule was built after all, since the next line reads the error.
    ASSERT_FALSE(c.got.ok()) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  auto bad = NewPort("80-x", "P", constant::DstPort);
  // The range error is wrapped together with ErrPayloadRule, so Is has to search for it. For "*"
  // the plain error comes back and can be compared directly.
  EXPECT_TRUE(Is(bad.error(), ErrPayloadRule));
  EXPECT_EQ(NewPort("*", "P", constant::DstPort).error(), ErrPayloadRule);
  EXPECT_TRUE(Is(NewPort(ports29, "P", constant::DstPort).error(), utils::ErrIntRanges));
}

TEST(PropertyRulesTest, RuleTimesMetadata) {
  struct Case {
    RulePtr rule;
    Metadata m;
    bool want;
  };
  // Mixes both separators in one payload; the rows below try each single port, both ends of the
  // range and a value just outside it.
  auto dst = Must(NewPort("22,80/8000-9000", "P", constant::DstPort));
  // The bounds are given high to low, and 8500 is still expected to match.
  auto reversed = Must(NewPort("9000-8000", "P", constant::DstPort));
  auto in = Must(NewPort("7890", "P", constant::InPort));
  auto src = Must(NewPort("5000", "P", constant::SrcPort));
  auto udp = Must(NewNetworkType("UdP", "P"));
  // The spaces around the slash must be trimmed, or the row for "socks-in" would miss.
  auto inName = Must(NewInName("mixed-in / socks-in", "P"));
  auto inUser = Must(NewInUser("Alice/bob", "P"));
  auto inType = Must(NewInType("socks/http", "P"));
  auto dscp = Must(NewDSCP("46", "P"));
  auto anyDscp = Must(NewDSCP("*", "P"));
  auto match = std::make_shared<Match>("P");
  // Several rows put the matching number in the wrong field, such as 7890 in DstPort for the
  // InPort rule, to prove that a rule reads only its own port. The user rows show that case counts
  // there: "Alice" matches and "alice" does not.
  const Case cases[] = {
      {dst, With([](Metadata& m) { m.DstPort = 22; }), true},
      {dst, With([](Metadata& m) { m.DstPort = 80; }), true},
      {dst, With([](Metadata& m) { m.DstPort = 8000; }), true},
      {dst, With([](Metadata& m) { m.DstPort = 9000; }), true},
      {dst, With([](Metadata& m) { m.DstPort = 9001; }), false},
      {dst, With([](Metadata& m) { m.DstPort = 23; }), false},
      {reversed, With([](Metadata& m) { m.DstPort = 8500; }), true},
      {in, With([](Metadata& m) { m.InPort = 7890; m.DstPort = 1; }), true},
      {in, With([](Metadata& m) { m.InPort = 1; m.DstPort = 7890; }), false},
      {src, With([](Metadata& m) { m.SrcPort = 5000; }), true},
      {src, With([](Metadata& m) { m.DstPort = 5000; }), false},
      {udp, With([](Metadata& m) { m.NetWork = constant::UDP; }), true},
      {udp, With([](Metadata& m) { m.NetWork = constant::TCP; }), false},
      {inName, With([](Metadata& m) { m.InName = "socks-in"; }), true},
      {inName, With([](Metadata& m) { m.InName = "socks"; }), false},
      {inUser, With([](Metadata& m) { m.InUser = "Alice"; }), true},
      {inUser, With([](Metadata& m) { m.InUser = "alice"; }), false},
      {inType, With([](Metadata& m) { m.Type = constant::SOCKS4; }), true},
      {inType, With([](Metadata& m) { m.Type = constant::SOCKS5; }), true},
      {inType, With([](Metadata& m) { m.Type = constant::HTTP; }), true},
      {inType, With([](Metadata& m) { m.Type = constant::HTTPS; }), false},
      {dscp, With([](Metadata& m) { m.DSCP = 46; }), true},
      {dscp, With([](Metadata& m) { m.DSCP = 45; }), false},
      {anyDscp, With([](Metadata& m) { m.DSCP = 7; }), true},
      {match, Metadata(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.rule, c.m), c.want) << c.rule->RuleType().String() << "," << c.rule->Payload();
  }
  // The payloads differ in how they are kept: upper case for inbound types, the network's own name
  // for "UdP", and the text as given for ports.
  EXPECT_EQ(inType->Payload(), "SOCKS/HTTP");
  EXPECT_EQ(udp->Payload(), "udp");
  EXPECT_EQ(dst->Payload(), "22,80/8000-9000");
  EXPECT_EQ(dst->RuleType(), constant::DstPort);
  EXPECT_EQ(match->Payload(), "");
}

TEST(PropertyRulesTest, ProcessRules) {
  struct Case {
    std::string payload;
    constant::RuleType type;
    std::string process, path;
    bool want;
  };
  const Case cases[] = {
      {"CURL", constant::ProcessName, "curl", "/usr/bin/curl", true},
      {"curl", constant::ProcessName, "curl2", "/usr/bin/curl2", false},
      {"/usr/bin/curl", constant::ProcessPath, "curl", "/USR/BIN/CURL", true},
      {"curl", constant::ProcessPath, "curl", "/usr/bin/curl", false},
      {"^cu.l$", constant::ProcessNameRegex, "CURL", "", true},
      {"^/usr/(s?bin)/", constant::ProcessPathRegex, "x", "/usr/sbin/x", true},
      {"^$", constant::ProcessNameRegex, "", "", true},  // owner not found
      {"*/SOCAT", constant::ProcessPathWildcard, "socat", "/usr/bin/socat", true},
      {"*/socat", constant::ProcessPathWildcard, "socat", "/usr/bin/socat1", false},
      {"so?at", constant::ProcessNameWildcard, "SoCat", "", true},
      {"*", constant::ProcessNameWildcard, "", "", true},
      {"curl", constant::ProcessName, "", "", false},
  };
  for (const auto& c : cases) {
    auto rule = Must(NewProcess(c.payload, "P", c.type));
    Metadata m;
    m.Process = c.process;
    m.ProcessPath = c.path;
    // No FindProcess callback is given, so the rule tests the two fields exactly as set above.
    EXPECT_EQ(Matches(rule, m), c.want) << c.type.String() << "," << c.payload;
    EXPECT_EQ(rule->Payload(), c.payload);
    EXPECT_EQ(rule->RuleType(), c.type);
  }
  // An unclosed group does not compile, so the factory itself fails.
  EXPECT_FALSE(NewProcess("(", "P", constant::ProcessPathRegex).ok());
}

TEST(PropertyRulesTest, ProcessRuleAsksForTheLookupFirst) {
  auto rule = Must(NewProcess("curl", "P", constant::ProcessName));
  // The process fields start empty, so the rule can match "curl" only if the callback has run
  // before the comparison.
  auto m = std::make_shared<Metadata>();
  int calls = 0;
  constant::RuleMatchHelper helper;
  helper.FindProcess = [m, &calls]() -> boost::asio::awaitable<void> {
    ++calls;
    m->Process = "curl";
    m->ProcessPath = "/usr/bin/curl";
    co_return;
  };
  // Called directly because Matches copies the metadata: the callback would then fill m while the
  // rule read the copy.
  auto got = runtime::RunSync(rule->Match(m, helper));
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(calls, 1);
  // Rules that do not inspect the process never call it.
  auto port = Must(NewPort("80", "P", constant::DstPort));
  // The result is ignored; what matters is that the count stays at 1 although the same helper is
  // passed.
  runtime::RunSync(port->Match(m, helper));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace core::rules::common
