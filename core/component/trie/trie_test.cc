#include "core/component/trie/trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace core::trie {
namespace {

// The value found for a name, or "-" when nothing covers it.
std::string Find(const DomainTrie<std::string>& t, std::string_view name) {
  const auto* n = t.Search(name);
  return n ? n->Data() : "-";
}

TEST(TrieTest, PatternForms) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> inserts;
    std::vector<std::pair<std::string, std::string>> lookups;  // name -> value or "-"
  };
  const Case cases[] = {
      {{{"b.c", "A"}}, {{"b.c", "A"}, {"B.C", "A"}, {"a.b.c", "-"}}},
      {{{"+.b.c", "A"}}, {{"b.c", "A"}, {"a.b.c", "A"}, {"x.a.b.c", "A"}, {"xb.c", "-"}}},
      {{{".b.c", "A"}}, {{"a.b.c", "A"}, {"x.a.b.c", "A"}, {"b.c", "-"}}},
      {{{"*.b.c", "A"}}, {{"a.b.c", "A"}, {"b.c", "-"}, {"x.a.b.c", "-"}}},
      {{{"a.*.b.c", "A"}}, {{"a.x.b.c", "A"}, {"m.x.b.c", "-"}}},
      {{{"+.b.c", "A"}, {"m.b.c", "B"}}, {{"m.b.c", "B"}, {"x.m.b.c", "A"}, {"a.b.c", "A"}}},
      {{{"*.b.c", "A"}, {".b.c", "B"}}, {{"x.b.c", "A"}, {"a.x.b.c", "B"}}},
      {{{"b.c", "A"}, {"b.c", "B"}}, {{"b.c", "B"}}},
      // "+" means something only as the leftmost label.
      {{{"a.+.c", "A"}}, {{"a.+.c", "A"}, {"a.b.c", "-"}}},
      // An exact branch without a pattern for the rest backs up to "*".
      {{{"x.a.b", "A"}, {"*.b", "B"}}, {{"a.b", "B"}, {"x.a.b", "A"}, {"y.a.b", "-"}}},
  };
  for (const auto& c : cases) {
    DomainTrie<std::string> t;
    for (const auto& [p, v] : c.inserts) ASSERT_FALSE(t.Insert(p, v)) << p;
    for (const auto& [name, want] : c.lookups) {
      EXPECT_EQ(Find(t, name), want) << name << " after " << c.inserts[0].first;
    }
  }
}

TEST(TrieTest, RefusedTexts) {
  DomainTrie<std::string> t;
  for (const char* bad : {"b.c.", " b.c", "b.c ", "b.c\u3000", "", "a..c", "b.", "."}) {
    EXPECT_EQ(t.Insert(bad, "A"), ErrInvalidDomain) << '"' << bad << '"';
    EXPECT_EQ(t.Search(bad), nullptr) << bad;
  }
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_FALSE(t.Insert(".b.c", "A"));
  EXPECT_EQ(t.Search(".b.c"), nullptr);  // a name never begins with a dot
  EXPECT_FALSE(t.IsEmpty());
}

TEST(TrieTest, EmptyTrieFindsNothing) {
  DomainTrie<Empty> t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.Search("a.b"), nullptr);
  t.Optimize();
  EXPECT_TRUE(t.IsEmpty());
}

TEST(TrieTest, ForeachReportsPlusForms) {
  DomainTrie<std::string> t;
  ASSERT_FALSE(t.Insert(".b.c", "A"));
  ASSERT_FALSE(t.Insert("+.x.y", "B"));
  ASSERT_FALSE(t.Insert("*.m", "C"));
  std::map<std::string, std::string> seen;
  t.Foreach([&](const std::string& d, const std::string& v) {
    seen[d] = v;
    return true;
  });
  const std::map<std::string, std::string> want = {{"+.b.c", "A"}, {"+.x.y", "B"}, {"x.y", "B"}, {"*.m", "C"}};
  EXPECT_EQ(seen, want);
  int calls = 0;
  t.Foreach([&](const std::string&, const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(TrieTest, ValidAndSplitDomain) {
  EXPECT_EQ(ValidAndSplitDomain("A.B.c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ValidAndSplitDomain(".b"), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(ValidAndSplitDomain("ÄB.de"), (std::vector<std::string>{"äb", "de"}));
  EXPECT_FALSE(ValidAndSplitDomain("\u00a0a.b"));
}

// A rule set may hold a pattern of a million labels: refused, so that the trie
// never grows a chain deep enough to overflow the stack of a lookup or release.
TEST(TrieTest, OverlongNamesAreRefused) {
  std::string max = "a";
  for (size_t i = 1; i < kMaxLabels; ++i) max += ".a";
  DomainTrie<int> t;
  EXPECT_FALSE(t.Insert(max, 1));
  ASSERT_NE(t.Search(max), nullptr);
  std::string huge;
  for (int i = 0; i < 500000; ++i) huge += "a.";
  huge += "b";
  EXPECT_EQ(t.Insert(huge, 2), ErrInvalidDomain);
  EXPECT_EQ(t.Search(huge), nullptr);
  EXPECT_EQ(t.Insert(max + ".a", 3), ErrInvalidDomain);
}

// Brute force: a pattern covers a name when, aligned from the right, each label is
// equal, or "*" (any one label), or the leftmost empty label (one or more labels).
// The answer is the covering pattern whose labels, read from the right, rank best
// (equal before "*" before the deeper-names label).
struct Brute {
  std::map<std::vector<std::string>, int> stored;

  void Insert(std::vector<std::string> labels, int v) {
    if (labels[0] == "+") {
      stored[std::vector<std::string>(labels.begin() + 1, labels.end())] = v;
      labels[0].clear();
    }
    stored[labels] = v;
  }

  // False when `p` does not cover `n`; else `ranks` holds the ranks, read from the right.
  static bool Ranks(const std::vector<std::string>& p, const std::vector<std::string>& n, std::vector<int>& ranks) {
    ranks.clear();
    if (p.empty()) return false;  // "+" alone also stores the root, which no name reaches
    const bool deeper = p[0].empty();
    const size_t fixed = deeper ? p.size() - 1 : p.size();
    if (deeper ? n.size() <= fixed : n.size() != fixed) return false;
    for (size_t i = 0; i < fixed; ++i) {
      const auto& pl = p[p.size() - 1 - i];
      const auto& nl = n[n.size() - 1 - i];
      if (pl == nl) {
        ranks.push_back(0);
      } else if (pl == "*") {
        ranks.push_back(1);
      } else {
        return false;
      }
    }
    if (deeper) ranks.push_back(2);
    return true;
  }

  // The two rank lists are kept across calls: the search runs for every name of every
  // round, and fresh lists per pattern were most of the test's time.
  int Search(const std::vector<std::string>& n) {
    bool found = false;
    int value = -1;
    for (const auto& [p, v] : stored) {
      if (Ranks(p, n, ranks_) && (!found || ranks_ < best_)) {
        found = true;
        best_.swap(ranks_);
        value = v;
      }
    }
    return value;
  }

 private:
  std::vector<int> ranks_, best_;
};

std::string Join(const std::vector<std::string>& labels) {
  std::string s;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) s.push_back('.');
    s += labels[i];
  }
  return s;
}

TEST(TrieTest, PropertyAgainstBruteForce) {
  const std::vector<std::string> alphabet = {"a", "b", "c", "*", "+"};
  std::mt19937 rng(20260515);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::vector<std::string>> names;
  // Every name of one to four labels over the alphabet.
  std::vector<std::vector<std::string>> frontier = {{}};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::vector<std::string>> next;
    for (const auto& f : frontier) {
      for (const auto& l : alphabet) {
        auto n = f;
        n.push_back(l);
        next.push_back(n);
        names.push_back(n);
      }
    }
    frontier = std::move(next);
  }
  std::vector<std::string> texts;
  for (const auto& n : names) texts.push_back(Join(n));
  for (int round = 0; round < 200; ++round) {
    DomainTrie<int> plain, optimized;
    Brute brute;
    const size_t count = 1 + pick(12);
    for (size_t i = 0; i < count; ++i) {
      std::vector<std::string> labels;
      const size_t len = 1 + pick(4);
      for (size_t j = 0; j < len; ++j) labels.push_back(alphabet[pick(alphabet.size())]);
      if (len > 1 && pick(4) == 0) labels[0].clear();  // ".rest"
      const int v = static_cast<int>(round * 100 + i);
      const std::string text = Join(labels);
      ASSERT_FALSE(plain.Insert(text, v)) << text;
      ASSERT_FALSE(optimized.Insert(text, v)) << text;
      brute.Insert(labels, v);
    }
    optimized.Optimize();
    for (size_t k = 0; k < names.size(); ++k) {
      const auto& n = names[k];
      const std::string& text = texts[k];
      const int want = brute.Search(n);
      const auto* a = plain.Search(text);
      const auto* b = optimized.Search(text);
      ASSERT_EQ(a ? a->Data() : -1, want) << "round " << round << " name " << text;
      ASSERT_EQ(b ? b->Data() : -1, want) << "optimized, round " << round << " name " << text;
    }
    std::set<std::pair<std::string, int>> reported, expected;
    optimized.Foreach([&](const std::string& d, const int& v) {
      reported.emplace(d, v);
      return true;
    });
    for (const auto& [p, v] : brute.stored) {
      std::string d = Join(p);
      if (!d.empty() && d[0] == '.') d = "+" + d;
      expected.emplace(d, v);
    }
    ASSERT_EQ(reported, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace core::trie
