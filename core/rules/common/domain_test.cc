/*
 * Builds each kind of domain rule, runs it on hand-made records and checks the answer, the target
 * and the payload. One table covers names, suffixes, keywords, expressions and wildcards,
 * including which of the two host names a rule reads. The other tests cover a compile error,
 * expressions whose search has to be cut off, and host bytes that are not UTF-8. Expressions go
 * through NewDomainRegex; the other kinds are constructed directly, so no parser lower-cases their
 * payloads.
 */
#include "core/rules/common/domain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/rules/common/match_test_util.h"

namespace core::rules::common {
namespace {

using testutil::Matches;

// Sets both names of the record; with sniff left empty, RuleHost() falls back to Host.
Metadata Host(std::string host, std::string sniff = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

// Records a failure and returns null when the expression does not compile. The error text is read
// only if the expectation fails, so a good result is never asked for its error.
RulePtr Regex(std::string_view re) {
  auto r = NewDomainRegex(re, "P");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

TEST(DomainRulesTest, RuleTimesMetadata) {
  struct Case {
    RulePtr rule;
    Metadata m;
    bool want;
  };
  const Case cases[] = {
      {std::make_shared<Domain>("b.c", "P"), Host("b.c"), true},
      {std::make_shared<Domain>("b.c", "P"), Host("B.C"), false},  // hosts are never lower-cased
      {std::make_shared<Domain>("b.c", "P"), Host("a.b.c"), false},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("b.c"), true},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("a.b.c"), true},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("x.a.b.c"), true},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("ab.c"), false},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("c"), false},
      {std::make_shared<DomainSuffix>(".b.c", "P"), Host("a.b.c"), false},
      {std::make_shared<DomainSuffix>(".b.c", "P"), Host(".b.c"), true},
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("other.org", "a.b.c"), true},  // sniffed name wins
      {std::make_shared<DomainSuffix>("b.c", "P"), Host("a.b.c", "other.org"), false},
      {std::make_shared<DomainKeyword>("oog", "P"), Host("www.google.com"), true},
      {std::make_shared<DomainKeyword>("oog", "P"), Host("www.goog"), true},
      {std::make_shared<DomainKeyword>("oog", "P"), Host("www.go.og"), false},
      {Regex("^WWW\\.[a-z]+\\.com$"), Host("www.google.com"), true},
      {Regex("^www\\.[a-z]+\\.com$"), Host("WWW.GOOGLE.COM"), true},
      {Regex("goo"), Host("a.google.com"), true},  // unanchored
      {Regex("^goo"), Host("a.google.com"), false},
      {Regex("^a{1,3}$"), Host("aaa"), true},
      {Regex("^a{1,3}$"), Host("aaaa"), false},
      {Regex("(?<=\\.)b\\.c$"), Host("a.b.c"), true},  // look-behind
      {Regex("^(\\w)\\1\\."), Host("xx.com"), true},    // back-reference
      {Regex("b.c"), Host("", "b.c"), true},
      {std::make_shared<DomainWildcard>("*.b.c", "P"), Host("a.b.c"), true},
      {std::make_shared<DomainWildcard>("*.b.c", "P"), Host("x.a.b.c"), true},
      {std::make_shared<DomainWildcard>("*.b.c", "P"), Host("b.c"), false},
      {std::make_shared<DomainWildcard>("?.b.c", "P"), Host("a.b.c"), true},
      {std::make_shared<DomainWildcard>("?.b.c", "P"), Host("aa.b.c"), false},
      {std::make_shared<DomainWildcard>("*", "P"), Host(""), true},
      {std::make_shared<DomainWildcard>("*.b.c", "P"), Host("", "a.b.c"), false},  // Host only
      {std::make_shared<DomainWildcard>("*", "P"), Host("", "a.b.c"), true},
  };
  for (const auto& c : cases) {
    // Ends the test on a null rule left by a failed Regex(), since the message below reads through
    // the pointer.
    ASSERT_NE(c.rule, nullptr);
    EXPECT_EQ(Matches(c.rule, c.m), c.want)
        << c.rule->RuleType().String() << "," << c.rule->Payload() << " on host=" << c.m.Host
        << " sniff=" << c.m.SniffHost;
  }
}

TEST(DomainRulesTest, TargetAndPayload) {
  auto re = Regex("^A\\.B$");
  EXPECT_EQ(re->Payload(), "^A\\.B$");  // as written
  EXPECT_EQ(re->RuleType(), constant::DomainRegex);
  auto d = std::make_shared<Domain>("b.c", "Proxy");
  auto m = testutil::RunMatch(d, Host("x"));
  EXPECT_FALSE(m.matched);
  EXPECT_EQ(m.adapter, "Proxy");  // given also without a match
  EXPECT_TRUE(d->ProviderNames().empty());
}

TEST(DomainRulesTest, CompileErrorIsReturned) {
  auto r = NewDomainRegex("(unclosed", "P");
  ASSERT_FALSE(r.ok());
  // Looks for fragments only, so the rest of the message may change; the faulty expression itself
  // must be quoted in it.
  EXPECT_NE(r.error().Text().find("error parsing regexp"), std::string_view::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("(unclosed"), std::string_view::npos);
}

// A pattern that backtracks exponentially on a name that almost matches: the
// limits end the search, which counts as no match, and the same pattern still
// matches a name it really matches.
TEST(DomainRulesTest, CatastrophicBacktrackingIsNoMatch) {
  // 40 letters can be cut into runs in 2^39 ways, and the final "!" makes each of them fail at the
  // end anchor. Without it the first greedy try succeeds, so the same rule answers at once.
  auto rule = Regex("^(a+)+$");
  const std::string evil = std::string(40, 'a') + "!";
  EXPECT_FALSE(Matches(rule, Host(evil)));
  EXPECT_TRUE(Matches(rule, Host(std::string(40, 'a'))));
  // The search gives up before the second branch, which would match: the limit,
  // not the answer, ended it (a short name still reaches that branch).
  auto late = Regex("^(?:(a+)+x|a+y)$");
  // Four letters have only 2^3 = 8 full splits for the first branch to try before "a+y" gets its
  // turn; the 20 letters below have 2^19.
  EXPECT_TRUE(Matches(late, Host("aaaay")));
  EXPECT_FALSE(Matches(late, Host(std::string(20, 'a') + "y")));
  // No "b" occurs in the name, and "a" and "aa" can cover the same letters in many ways, so the
  // failing search explodes here too.
  auto nested = Regex("^((a|aa)*)*b$");
  EXPECT_FALSE(Matches(nested, Host(std::string(60, 'a'))));
}

TEST(DomainRulesTest, InvalidUtf8HostDoesNotBreakTheRegex) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The anchored expression fails because the
  // name does not begin with "b"; the unanchored one still finds its match after the odd byte.
  auto rule = Regex("^b\\.c$");
  EXPECT_FALSE(Matches(rule, Host(std::string("\xff\xfe.b.c"))));
  EXPECT_TRUE(Matches(Regex("b\\.c$"), Host(std::string("\xff.b.c"))));
}

}  // namespace
}  // namespace core::rules::common
