/*
 * Checks the single matchers, the automaton and the hash group, first on fixed tables and then
 * against independent results. The seeded hash is compared with values written by a Python script,
 * and random pattern sets are run through the group, the automaton and a plain list of matchers
 * that must all agree. The groups and automata follow the order the code needs: add, Build, then
 * query.
 */
#include "core/component/geodata/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace core::strmatcher {
namespace {

// Single matchers compare case as given, so "AMP" misses "example.com" here, although the
// automaton would find it. The last two checks cover a syntax error and a construct RE2 does not
// support.
TEST(Matcher, Kinds) {
  struct Case {
    Type type;
    std::string pattern, text;
    bool want;
  } cases[] = {
      {Type::Full, "example.com", "example.com", true},   {Type::Full, "example.com", "a.example.com", false},
      {Type::Full, "example.com", "Example.com", false},  {Type::Substr, "amp", "example.com", true},
      {Type::Substr, "AMP", "example.com", false},        {Type::Domain, "b.com", "a.b.com", true},
      {Type::Domain, "b.com", "b.com", true},             {Type::Domain, "b.com", "ab.com", false},
      {Type::Regex, "^a+\\.b$", "aaa.b", true},           {Type::Regex, "x\\d", "abx1c", true},  // unanchored
      {Type::Regex, "^a+\\.b$", "ab", false},
  };
  for (const Case& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << c.pattern << " " << c.text;
  }
  EXPECT_EQ((*New(Type::Full, "a"))->String(), "full:a");
  EXPECT_EQ((*New(Type::Substr, "a"))->String(), "keyword:a");
  EXPECT_EQ((*New(Type::Domain, "a"))->String(), "domain:a");
  EXPECT_EQ((*New(Type::Regex, "a+"))->String(), "regexp:a+");
  EXPECT_FALSE(New(Type::Regex, "a(b"));
  EXPECT_FALSE(New(Type::Regex, "(a)\\1"));  // no back-references in RE2
}

// The rows with '#' and "bücher" take the plain substring path, as those bytes lie outside the
// alphabet. The empty keyword marks the root and so matches any text.
TEST(ACAutomaton, Keywords) {
  struct Case {
    std::vector<std::string> keywords;
    std::string text;
    bool want;
  } cases[] = {
      {{"Ads"}, "xads.com", true},            // the alphabet ignores case
      {{"ads"}, "XADS.com", true},
      {{"oog", "google"}, "oogle", true},     // a keyword inside a longer one
      {{"google", "oog"}, "xoogx", true},
      {{"google"}, "googl", false},
      {{"x#y"}, "xay", false},                // '#' is no "a"
      {{"x#y"}, "ax#yb", true},
      {{"x#y"}, "AX#Yb", true},
      {{"xay"}, "x#y", false},
      {{"bücher"}, "www.bücher.de", true},
      {{"bücher"}, "www.bucher.de", false},
      {{"a-b_c~d"}, "1a-b_c~d2", true},
      {{""}, "anything", true},
      {{"abc"}, "", false},
  };
  for (const Case& c : cases) {
    ACAutomaton ac;
    for (const auto& k : c.keywords) ac.Add(k, Type::Substr);
    ac.Build();
    EXPECT_EQ(ac.Match(c.text), c.want) << c.text;
  }
}

TEST(MphMatcherGroup, Match) {
  MphMatcherGroup g;
  ASSERT_EQ(*g.AddPattern("Example.COM", Type::Domain), 1u);
  ASSERT_TRUE(g.AddPattern("full.test", Type::Full));
  ASSERT_TRUE(g.AddPattern("full.test", Type::Full));  // twice changes nothing
  ASSERT_TRUE(g.AddPattern("Ads", Type::Substr));
  ASSERT_TRUE(g.AddPattern("^re\\d+\\.", Type::Regex));
  // A rejected expression adds nothing, and the group stays usable for the checks below.
  EXPECT_FALSE(g.AddPattern("(", Type::Regex));
  g.Build();
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"example.com", true},  {"a.b.example.com", true}, {"notexample.com", false},
      {"Example.COM", false},  // the caller lower-cases names
      {"full.test", true},    {"a.full.test", false},    {"xads.com", true},
      {"re12.org", true},     {"re.org", false},         {"", false},
  };
  for (const Case& c : cases) {
    // Both entry points are asked, as they share one search and must not differ.
    EXPECT_EQ(!g.Match(c.text).empty(), c.want) << c.text;
    EXPECT_EQ(g.MatchAny(c.text), c.want) << c.text;
  }
  // No full or domain pattern: the empty marker is no rule text.
  MphMatcherGroup k;
  ASSERT_TRUE(k.AddPattern("kw", Type::Substr));
  k.Build();
  EXPECT_TRUE(k.Match("empty___").empty());
  EXPECT_EQ(k.Match("akwb"), std::vector<uint32_t>{1});
  MphMatcherGroup none;
  none.Build();
  EXPECT_TRUE(none.Match("empty___").empty());
  // Lookup has to return before it indexes the hash levels, which have no entries in this group.
  EXPECT_FALSE(none.Lookup(RollingHash("x"), "x"));
}

TEST(MphMatcherGroup, Helpers) {
  EXPECT_EQ(NextPow2(0), 1u);
  EXPECT_EQ(NextPow2(1), 1u);
  // The result is strictly above the argument from 2 on, so 2 gives 4 and not 2.
  EXPECT_EQ(NextPow2(2), 4u);
  EXPECT_EQ(NextPow2(4), 8u);
  EXPECT_EQ(NextPow2(5), 8u);
  EXPECT_EQ(RollingHash(""), 0u);
  // The identity AddFullOrDomainPattern uses to get the hash of the dotted rule from that of the
  // bare one.
  EXPECT_EQ(RollingHash("." + std::string("ab")), RollingHash("ab") * 16777619u + '.');
}

// memhashFallback against tests/rule_forms/write_forms.py, written from the same steps.
TEST(MphMatcherGroup, MemHashMatchesTheIndependentWriter) {
  const std::string dir = ::testing::TempDir() + "strmatcher-forms";
  std::filesystem::create_directories(dir);
  // WRITE_FORMS must be a string literal supplied by the build, as it is joined to its neighbours.
  // The test needs python3 on the path.
  ASSERT_EQ(std::system(("python3 " WRITE_FORMS " " + dir).c_str()), 0);
  std::ifstream f(dir + "/memhash.txt");
  std::string line;
  int lines = 0;
  // Each line holds three hexadecimal numbers: the input length, the seed and the expected hash.
  while (std::getline(f, line)) {
    std::istringstream in(line);
    size_t n = 0;
    uint64_t seed = 0, want = 0;
    in >> std::hex >> n >> seed >> want;
    std::string data;
    // The input is not stored in the file but rebuilt from its length: bytes 1, 8, 15 and so on,
    // modulo 256.
    for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>((i * 7 + 1) & 0xff));
    EXPECT_EQ(StrHashFallback(data, seed), want) << "length " << n << " seed " << seed;
    ++lines;
  }
  // Without this count an empty or shortened file would pass unnoticed.
  EXPECT_EQ(lines, 14);
}

// The group and the automaton agree with a plain list of matchers.
TEST(MphMatcherGroup, AgreesWithAMatcherList) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(5);
  // The letters are lower-case only, because the listed matchers respect case and the automaton
  // does not. The two-byte letter and '#' force some keywords onto the plain path.
  const std::string alphabet[] = {"a", "b", ".", "c", "\xc3\xa4", "-", "#"};
  auto word = [&](size_t maxLen) {
    std::string w;
    // Zero is a possible length, so empty patterns and texts occur too.
    const size_t n = rng() % (maxLen + 1);
    for (size_t i = 0; i < n; ++i) w += alphabet[rng() % std::size(alphabet)];
    return w;
  };
  for (int round = 0; round < 2000; ++round) {
    MphMatcherGroup g;
    ACAutomaton ac;
    std::vector<std::unique_ptr<Matcher>> naive, keywords;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // The remainder picks Full, Substr or Domain; regular expressions are left out.
      const Type t = static_cast<Type>(rng() % 3);
      std::string p = word(5);
      if (t == Type::Substr && !keywords.empty() && rng() % 2) {
        // A keyword inside another one.
        const std::string outer = keywords.back()->String().substr(8);
        // substr(8) above cut off "keyword:", and this takes a tail of what remains: from "ab.c",
        // offset 2 gives ".c".
        if (!outer.empty()) p = outer.substr(rng() % outer.size());
      }
      // A full or domain pattern that starts with "." is also found as a suffix by
      // the hash walk; names never start so, and the list here leaves it out.
      if (t != Type::Substr && !p.empty() && p[0] == '.') p[0] = 'a';
      ASSERT_TRUE(g.AddPattern(p, t));
      naive.push_back(std::move(*New(t, p)));
      if (t == Type::Substr) {
        ac.Add(p, Type::Substr);
        keywords.push_back(std::move(*New(t, p)));
      }
    }
    g.Build();
    ac.Build();
    for (int q = 0; q < 50; ++q) {
      std::string text = word(8);
      // Purely random texts would seldom hit, so 10 of the 50 queries are built around an existing
      // pattern.
      if (q % 5 == 0 && !naive.empty()) {
        // A text made to hit: a pattern with something around it.
        const std::string s = naive[rng() % naive.size()]->String();
        // The first ':' ends the label that String() puts in front, so what follows is the pattern
        // itself.
        text = word(2) + s.substr(s.find(':') + 1) + (rng() % 2 ? word(2) : "");
      }
      bool want = false, wantKw = false;
      for (const auto& m : naive) want = want || m->Match(text);
      for (const auto& m : keywords) wantKw = wantKw || m->Match(text);
      // Collected only for the failure message, to show the whole set of the round.
      std::string patterns;
      for (const auto& m : naive) patterns += " [" + m->String() + "]";
      ASSERT_EQ(g.MatchAny(text), want) << "round " << round << " text " << text << patterns;
      ASSERT_EQ(ac.Match(text), wantKw) << "round " << round << " text " << text;
    }
  }
}

}  // namespace
}  // namespace core::strmatcher
