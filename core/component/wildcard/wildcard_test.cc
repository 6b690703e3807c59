/*
 * Checks glob matching and letter folding on small literal inputs. A table drives matchByString
 * directly, so the shortcuts in Match cannot hide a wrong result of the scan; Match and the fold
 * functions get single assertions.
 */
#include "core/component/wildcard/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace core::wildcard {
namespace {

struct Case {
  std::string pattern;
  std::string text;
  bool want;
};

TEST(WildcardTest, MatchByString) {
  const Case cases[] = {
      {"a*b*c", "a--b--c", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "a--b--", false},     // last literal missing
      {"a*b*c", "a--c--b", false},    // out of order
      {"**", "", true},
      {"*?", "", false},
      {"*?", "x", true},
      {"?", "é", false},              // one byte of a two-byte character
      {"??", "é", true},
      {"*.b.c", "a.b.c", true},
      {"*.b.c", "x.a.b.c", true},     // the star crosses dots
      {"*.b.c", "b.c", false},
      {"?.b.c", "a.b.c", true},
      {"?.b.c", "aa.b.c", false},
      {"A*", "abc", false},           // case-sensitive
      {"*ab", "aab", true},           // the star must absorb again after a false start
      {"a*aab", "aaaab", true},
      {"", "", true},
      {"", "a", false},
  };
  // EXPECT_EQ lets the loop go on after a failed row, and the streamed pattern and text tell which
  // row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(matchByString(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
  }
}

TEST(WildcardTest, MatchRulesBeforeTheGlob) {
  EXPECT_TRUE(Match("*", ""));
  EXPECT_TRUE(Match("", ""));
  EXPECT_FALSE(Match("", "a"));
  EXPECT_TRUE(Match("a.b", "a.b"));
  EXPECT_TRUE(Match("*/socat", "/usr/bin/socat"));
  // The pattern does not end in a star, so nothing can take the extra "2" at the end of the text.
  EXPECT_FALSE(Match("*/socat", "/usr/bin/socat2"));
}

}  // namespace
}  // namespace core::wildcard

#include "core/component/wildcard/fold.h"

namespace core::wildcard {
namespace {

TEST(FoldTest, LowerAndEqualFoldBeyondASCII) {
  EXPECT_EQ(ToLower("MiXeD.COM"), "mixed.com");
  EXPECT_EQ(ToLower("ÄÖÜ.Example"), "äöü.example");
  // The literals are split after \xff because B and b are hex digits and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(ToLower(std::string("A\xff" "B")), std::string("a\xff" "b"));  // invalid byte kept
  EXPECT_TRUE(EqualFold("Curl", "cURL"));
  EXPECT_TRUE(EqualFold("ÄPFEL.exe", "äpfel.EXE"));
  EXPECT_FALSE(EqualFold("curl", "curl2"));
  EXPECT_FALSE(EqualFold("curl", "cur"));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace('a'));
}

}  // namespace
}  // namespace core::wildcard
