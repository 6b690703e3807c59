#include "core/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "core/component/cidr/cidr.h"

namespace core::trie {
namespace {

std::shared_ptr<const DomainSet> Build(std::initializer_list<std::string_view> patterns) {
  DomainTrie<Empty> t;
  for (auto p : patterns) EXPECT_FALSE(t.Insert(p, {})) << p;
  return NewDomainSet(t);
}

std::vector<std::string> All(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

std::string Bin(const DomainSet& s) {
  std::ostringstream out;
  EXPECT_FALSE(s.WriteBin(out));
  return out.str();
}

Result<std::shared_ptr<const DomainSet>> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadDomainSetBin(in);
}

TEST(DomainSet, Has) {
  struct Case {
    std::initializer_list<std::string_view> patterns;
    std::vector<std::string> in, out;
  } cases[] = {
      {{"b.c", "+.d.e", "*.f.g"}, {"b.c", "B.C", "d.e", "a.d.e", "x.a.d.e", "a.f.g"}, {"a.b.c", "f.g", "x.a.f.g", "c", ""}},
      {{"*.b.c", "ma.b.c"}, {"a.b.c", "ma.b.c", "m.b.c"}, {"x.y.b.c", "b.c"}},
      {{"a.*.b.c"}, {"a.x.b.c", "a.long-label.b.c"}, {"m.x.b.c", "x.b.c", "a.b.c"}},
      {{"*.b.c"}, {"x.b.c"}, {"a.x.b.c"}},
      {{".b.c"}, {"a.b.c", "x.a.b.c"}, {"b.c"}},
      {{"+.+.b.c", "+.b.c"}, {"b.c", "a.b.c"}, {"c"}},  // one key twice
      {{"bücher.de", "+.ÄB.de"}, {"BÜCHER.de", "äb.de", "x.Äb.de"}, {"bucher.de"}},
      {{"*"}, {"anything"}, {"a.b"}},
  };
  for (const Case& c : cases) {
    auto s = Build(c.patterns);
    ASSERT_TRUE(s);
    for (const auto& n : c.in) EXPECT_TRUE(s->Has(n)) << n;
    for (const auto& n : c.out) EXPECT_FALSE(s->Has(n)) << n;
    // The binary form answers the same.
    auto back = Read(Bin(*s));
    ASSERT_TRUE(back) << back.error().Text();
    for (const auto& n : c.in) EXPECT_TRUE((*back)->MatchDomain(n)) << n;
    for (const auto& n : c.out) EXPECT_FALSE((*back)->MatchDomain(n)) << n;
    EXPECT_EQ(All(**back), All(*s));
    EXPECT_EQ(Bin(**back), Bin(*s));
  }
  EXPECT_EQ(NewDomainSet(DomainTrie<Empty>()), nullptr);
  // A long name (past the stack buffer) and a name with a byte of no code point.
  auto s = Build({"+.example.com"});
  EXPECT_TRUE(s->Has(std::string(300, 'a') + ".example.com"));
  EXPECT_FALSE(s->Has("\xff.example.co"));
}

TEST(DomainSet, ForeachInKeyOrderAndStops) {
  auto s = Build({"b.c", "+.d.e", "*.f.g", "a.b.c"});
  // Keys: c.b, c.b.a, e.d, e.d.+ (and e.d), g.f.*
  EXPECT_EQ(All(*s), (std::vector<std::string>{"b.c", "a.b.c", "d.e", "+.d.e", "*.f.g"}));
  int calls = 0;
  s->Foreach([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

std::string Count(int64_t n) {
  std::ostringstream out;
  EXPECT_FALSE(cidr::WriteCount(out, n));
  return out.str();
}
std::string Word(uint64_t w) { return Count(static_cast<int64_t>(w)); }

TEST(DomainSet, BinaryFormErrors) {
  const std::string good = Bin(*Build({"b.c"}));
  // One key "c.b": three nodes in a chain, leaf at node 3... laid out as counts and words.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"\x02" + good.substr(1), "version is invalid"},
      {"\x01" + Count(0), "length is invalid"},
      {"\x01" + Count(-5), "length is invalid"},
      {"\x01" + Count(int64_t{1} << 40), "length is invalid"},
      {"\x01" + Count(1) + Word(1) + Count(0), "length is invalid"},
      {"\x01" + Count(1) + Word(1) + Count(1) + Word(1) + Count(0), "length is invalid"},
      {good.substr(0, good.size() - 1), "unexpected EOF"},
      {"\x01" + Count(1000000), "EOF"},  // the count sizes nothing
      {good.substr(0, 12), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Arrays that disagree are refused before any lookup could read outside them.
TEST(DomainSet, InconsistentArraysAreRefused) {
  auto form = [](std::vector<uint64_t> leaves, std::vector<uint64_t> bitmap, std::string labels) {
    std::string b = "\x01" + Count(static_cast<int64_t>(leaves.size()));
    for (auto w : leaves) b += Word(w);
    b += Count(static_cast<int64_t>(bitmap.size()));
    for (auto w : bitmap) b += Word(w);
    return b + Count(static_cast<int64_t>(labels.size())) + labels;
  };
  // A good one: root with edge 'a' to a leaf node: bits 0 (edge), 1 (root closes), 1 (node 1 closes).
  ASSERT_TRUE(Read(form({0b10}, {0b110}, "a")));
  EXPECT_TRUE((*Read(form({0b10}, {0b110}, "a")))->Has("a"));
  EXPECT_TRUE((*Read(form({0b100}, {0b11100}, "ab")))->Has("b"));
  struct Case {
    std::vector<uint64_t> leaves, bitmap;
    std::string labels;
  } bad[] = {
      {{0b10}, {0b110}, "ab"},           // a label without a 0 bit
      {{0b10}, {0b100}, "a"},            // a node without its closing bit
      {{0b10}, {0b1110}, "a"},           // a closing bit without a node
      {{0b10}, {0b110, 0}, "a"},         // a bitmap word past the last 1 bit
      {{0b1000}, {0b110}, "a"},          // a leaf for a node that does not exist
      {{0b10, 0}, {0b110}, "a"},         // leaves longer than the nodes
      {{0b10}, {0b1010}, "ab"},          // two edges, two nodes
      {{0b10}, {0b11001}, "ab"},         // counts agree, but node 1's first edge leads to itself
      {{0b100}, {0b11100}, "ba"},         // the root's edges out of order
      {{0b100}, {0b11100}, "aa"},         // two edges with one byte
  };
  for (const Case& c : bad) {
    auto r = Read(form(c.leaves, c.bitmap, c.labels));
    ASSERT_FALSE(r) << c.bitmap[0];
    EXPECT_EQ(r.error().Text(), "length is invalid");
  }
}

// A set large enough for many index samples and words: every stored name is found,
// near misses are not, and the walk gives every pattern back.
TEST(DomainSet, LargeSet) {
  std::mt19937 rng(3);
  DomainTrie<Empty> t;
  std::vector<std::string> names;
  for (int i = 0; i < 6000; ++i) {
    names.push_back("n" + std::to_string(rng() % 100000) + ".e" + std::to_string(i % 977) + ".test");
    ASSERT_FALSE(t.Insert(i % 3 ? names.back() : "+." + names.back(), {}));
  }
  auto s = NewDomainSet(t);
  ASSERT_TRUE(s);
  auto back = Read(Bin(*s));
  ASSERT_TRUE(back);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(s->Has(names[i])) << names[i];
    ASSERT_EQ(s->Has("x." + names[i]), t.Search("x." + names[i]) != nullptr) << names[i];
    ASSERT_EQ((*back)->Has("n" + names[i]), t.Search("n" + names[i]) != nullptr) << names[i];
  }
  size_t count = 0;
  t.Foreach([&](const std::string&, const Empty&) { return ++count > 0; });
  EXPECT_EQ(All(*s).size(), count);
}

// The key order of a large build, whatever the order of its patterns: labels with
// long shared runs, keys that begin others, repeats and bytes over 0x7f (in UTF-8
// code points). The walk gives the keys strictly ascending (compared as unsigned
// bytes) and the bytes do not depend on the input order.
TEST(DomainSet, LargeBuildsSortTheirKeys) {
  std::mt19937 rng(5);
  const char* labels[] = {"a", "ab", "abc", "com", "co", "x-1", "\xc3\xa9", "\xe2\x82\xac", "zz", "b"};
  std::vector<std::string> patterns;
  for (int i = 0; i < 20000; ++i) {
    std::string p = (rng() % 4 == 0) ? "+." : "";
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) p += std::string(k ? "." : "") + labels[rng() % 10];
    patterns.push_back(p + ".example.test");
  }
  auto shuffled = patterns;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto a = DomainSet::FromPatterns(patterns);
  auto b = DomainSet::FromPatterns(shuffled);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Bin(*a), Bin(*b));
  // The key of a pattern: its code points reversed.
  auto key = [](const std::string& p) {
    std::vector<std::string> points;
    for (size_t i = 0; i < p.size();) {
      size_t n = 1;
      const auto c = static_cast<unsigned char>(p[i]);
      if (c >= 0xf0) n = 4; else if (c >= 0xe0) n = 3; else if (c >= 0xc0) n = 2;
      points.push_back(p.substr(i, n));
      i += n;
    }
    std::string k;
    for (size_t i = points.size(); i-- > 0;) k += points[i];
    return k;
  };
  const auto all = All(*a);
  std::set<std::string> distinct;
  for (const auto& p : patterns) distinct.insert(key(p));
  ASSERT_EQ(all.size(), distinct.size());
  for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(key(all[i - 1]), key(all[i])) << all[i - 1] << " / " << all[i];
  for (const auto& p : patterns) {
    if (p.rfind("+.", 0) == 0) ASSERT_TRUE(a->Has("q." + p.substr(2))) << p;
    else ASSERT_TRUE(a->Has(p)) << p;
  }
}

// Has agrees with the trie's Search on random patterns of whole labels.
TEST(DomainSet, AgreesWithTheTrie) {
  std::mt19937 rng(11);
  const char* labels[] = {"a", "b", "c", "*"};
  auto name = [&](int maxLabels, bool wild) {
    std::string n;
    const int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxLabels));
    for (int i = 0; i < count; ++i) {
      if (i) n += '.';
      n += labels[rng() % (wild ? 4 : 3)];
    }
    return n;
  };
  for (int round = 0; round < 300; ++round) {
    DomainTrie<Empty> t;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      std::string p = name(4, true);
      const unsigned lead = rng() % 4;
      if (lead == 1) p = "+." + p;
      if (lead == 2) p = "." + p;
      ASSERT_FALSE(t.Insert(p, {})) << p;
    }
    auto s = NewDomainSet(t);
    ASSERT_TRUE(s);
    auto back = Read(Bin(*s));
    ASSERT_TRUE(back);
    for (int q = 0; q < 60; ++q) {
      const std::string host = name(5, false);
      const bool want = t.Search(host) != nullptr;
      ASSERT_EQ(s->Has(host), want) << host << " round " << round;
      ASSERT_EQ((*back)->Has(host), want) << host;
    }
  }
}

}  // namespace
}  // namespace core::trie

namespace core::trie {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// tests/rule_forms/write_forms.py builds the same set from the layout alone: WriteBin
// gives its bytes, and the reader answers the same on its file.
TEST(DomainSet, MatchesTheIndependentWriter) {
  const std::string dir = ::testing::TempDir() + "domain-set-forms";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(std::system(("python3 " WRITE_FORMS " " + dir).c_str()), 0);
  const std::string theirs = Slurp(dir + "/domain.bin");
  auto ours = Build({"b.c", "+.d.e", "*.f.g", "a.*.b.c", ".h.i", "ma.b.c", "x-1.example.com", "+.example.org"});
  EXPECT_EQ(Bin(*ours), theirs);
  auto read = Read(theirs);
  ASSERT_TRUE(read) << read.error().Text();
  for (std::string_view n : {"b.c", "a.d.e", "x.f.g", "a.q.b.c", "z.h.i", "h.i", "ma.b.c", "m.b.c", "x-1.example.com",
                             "example.org", "a.example.org", "example.com", "a.b.c.d"}) {
    EXPECT_EQ((*read)->Has(n), ours->Has(n)) << n;
  }
  EXPECT_EQ(All(**read), All(*ours));
}

}  // namespace
}  // namespace core::trie
