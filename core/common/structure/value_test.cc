/*
 * Pins down how YAML and JSON text turns into a tree of Value nodes: scalar kinds, key order,
 * repeated keys, aliases, merge keys and nesting limits. Each test parses a small document, checks
 * ok(), and then walks the result with Find, AsMap and AsList. Many expected errors are compared
 * word for word, so both the wording and the line numbers in them are part of what is tested.
 * Larger inputs are generated in loops, with keys and lines numbered so that the expected
 * positions can be worked out by hand.
 */
#include "core/common/structure/value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace core::structure {
namespace {

// Parses one scalar as the value of key k, so an empty text becomes "k: " and tests a missing
// value. A parse failure is recorded here and yields a null Value; "<missing>" keeps an absent key
// distinct from a key whose value is null.
Value One(std::string_view yaml) {
  auto doc = ParseYAML(Sprintf("k: %s\n", yaml));
  EXPECT_TRUE(doc.ok()) << yaml << ": " << doc.error().Text();
  if (!doc.ok()) return Value();
  const Value* v = doc->Find("k");
  return v ? *v : Value("<missing>");
}

TEST(ValueTest, ScalarsKeepTheirKind) {
  struct Case {
    const char* yaml;
    Value want;
  };
  // Quotes or a !!str tag keep digits as text. A leading zero means octal, so 010 is 1*8+0 = 8,
  // but 08 has a digit octal lacks and comes out as the float 8. The twenty-digit row is 2^64-1,
  // which fits only an unsigned 64-bit integer.
  const Case cases[] = {
      {"443", Value(443)},
      {"'443'", Value("443")},
      {"\"443\"", Value("443")},
      {"0x1bb", Value(443)},
      {"010", Value(8)},
      {"0o10", Value(8)},
      {"-7", Value(-7)},
      {"1_000", Value(1000)},
      {"18446744073709551615", Value(18446744073709551615ul)},
      {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},
      {"08", Value(8.0)},
      {".inf", Value(std::numeric_limits<double>::infinity())},
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value("yes")},
      {"~", Value()},
      {"null", Value()},
      {"", Value()},
      {"''", Value("")},
      {"!!str 5", Value("5")},
      {"!!float 5", Value(5.0)},
      {"1.2.3", Value("1.2.3")},
      {"127.0.0.1:7890", Value("127.0.0.1:7890")},
      {"+", Value("+")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(One(c.yaml), c.want) << c.yaml << " gave " << One(c.yaml).TypeName() << " " << One(c.yaml).String();
  }
}

TEST(ValueTest, MapsAndLists) {
  auto doc = ParseYAML("name: a\nlist: [1, two, null]\nnested: {x: 1}\n5: five\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  ASSERT_TRUE(doc->IsMap());
  // The single integer key 5 is enough to change the type name of the whole outer mapping; the
  // nested one, with only the key x, keeps the string-keyed name.
  EXPECT_FALSE(doc->HasTextKeys());
  EXPECT_EQ(doc->TypeName(), "map[interface {}]interface {}");
  EXPECT_EQ(doc->Find("list")->TypeName(), "[]interface {}");
  EXPECT_EQ(doc->Find("list")->AsList().size(), 3u);
  EXPECT_TRUE(doc->Find("list")->AsList()[2].IsNull());
  EXPECT_EQ(doc->Find("nested")->TypeName(), "map[string]interface {}");
  // Entries stay in document order, so the fourth pair is the last line, and its key is the
  // integer 5, not the text "5".
  EXPECT_EQ(doc->AsMap()[3].first, Value(5));
}

TEST(ValueTest, RepeatedKeyIsAnError) {
  auto doc = ParseYAML("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Text(), "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1");
}

// A mapping of n keys "k0: 0" … on lines 1…n, followed by the extra text.
std::string ManyKeys(int n, std::string_view extra = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  s += extra;
  return s;
}

TEST(ValueTest, RepeatedKeysInSmallAndLargeMappings) {
  struct Case {
    std::string yaml;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {ManyKeys(20, "k5: again\n"), "yaml: unmarshal errors:\n  line 21: mapping key \"k5\" already defined at line 6"},
      {ManyKeys(3, "k0: again\n"), "yaml: unmarshal errors:\n  line 4: mapping key \"k0\" already defined at line 1"},
      {ManyKeys(20, "1: a\n'1': b\n1.0: c\n"), nullptr},  // an integer, a text and a float differ
      {ManyKeys(20, "0.0: a\n-0.0: b\n"), "yaml: unmarshal errors:\n  line 22: mapping key \"-0\" already defined at line 21"},
      {ManyKeys(20, "~: a\nnull: b\n"), "yaml: unmarshal errors:\n  line 22: mapping key \"<nil>\" already defined at line 21"},
      {ManyKeys(20, "? [1, 2]\n: v\n? [1, 2]\n: w\n"),
       "yaml: unmarshal errors:\n  line 23: mapping key \"[1 2]\" already defined at line 21"},
      {"{a: 1, b: {a: 2}, c: [{a: 3}]}", nullptr},  // the same key in different mappings
  };
  for (const Case& c : cases) {
    auto doc = ParseYAML(c.yaml);
    if (c.error == nullptr) {
      EXPECT_TRUE(doc.ok()) << c.yaml << ": " << doc.error().Text();
    } else {
      // This stops the whole test on an unexpected success, since error() is read next.
      ASSERT_FALSE(doc.ok()) << c.yaml;
      EXPECT_EQ(doc.error().Text(), c.error) << c.yaml;
    }
  }
}

TEST(ValueTest, HugeMappingKeepsOrderAndFindsALateRepeat) {
  constexpr int kKeys = 10000;
  auto doc = ParseYAML(ManyKeys(kKeys));
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  ASSERT_EQ(doc->AsMap().size(), size_t{kKeys});
  EXPECT_EQ(doc->AsMap()[kKeys - 1].first, Value("k9999"));
  EXPECT_EQ(doc->AsMap()[kKeys - 1].second, Value(kKeys - 1));
  auto repeated = ParseYAML(ManyKeys(kKeys, "k77: x\n"));
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().Text(), "yaml: unmarshal errors:\n  line 10001: mapping key \"k77\" already defined at line 78");
}

TEST(ValueTest, AliasesShareTheAnchoredNode) {
  auto doc = ParseYAML("x: &a {y: [1, 2]}\nz: *a\n&k key: 1\nw: {*k : 2}\ns: &t text\nu: *t\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(*doc->Find("z"), *doc->Find("x"));
  // The anchor &k sits on the key, not on the value 1, so *k stands for the text "key" and w
  // becomes {key: 2}.
  EXPECT_EQ(*doc->Find("w")->Find("key"), Value(2));
  EXPECT_EQ(*doc->Find("u"), Value("text"));
  // A node that contains an alias of itself is refused, not followed forever.
  EXPECT_FALSE(ParseYAML("a: &x [1, *x]\n").ok());
  EXPECT_FALSE(ParseYAML("a: &x {b: *x}\n").ok());
  EXPECT_FALSE(ParseYAML("a: *missing\n").ok());
}

TEST(ValueTest, NestedAliasesAreNotExpandedCopyByCopy) {
  // Ten levels of ten aliases each: 10^10 leaves if every alias were a copy.
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Levels are written in rising order because an alias can only name an anchor defined earlier.
  // For i = 1 the line is "l1: &l1 [*l0, *l0, ...]".
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) s += (k ? ", " : "") + prev;
    s += "]\n";
  }
  auto doc = ParseYAML(s);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Value* top = doc->Find("l10");
  ASSERT_NE(top, nullptr);
  ASSERT_EQ(top->AsList().size(), 10u);
  // Addresses are compared because separate but equal copies would also pass a comparison by
  // value.
  EXPECT_EQ(&top->AsList()[0].AsList(), &top->AsList()[9].AsList());
}

TEST(ValueTest, MergeKeysFillWhatIsMissing) {
  auto doc = ParseYAML("base: &b {type: ss, port: 1}\nproxy: {<<: *b, port: 2, name: x}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Value* p = doc->Find("proxy");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p->Find("port"), Value(2));
  EXPECT_EQ(*p->Find("type"), Value("ss"));
  // The plain << is consumed by the merge and leaves no entry behind.
  EXPECT_EQ(p->Find("<<"), nullptr);
  EXPECT_FALSE(ParseYAML("a: {<<: 5}\n").ok());

  // Several maps: the first that has a key gives it; explicit keys win wherever they stand.
  auto list = ParseYAML("a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\nc: {w: 0, <<: [*a, *b], x: 3}\n");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // x is 3 although it is written after the merge, y comes from a because a is listed before b,
  // and only b supplies z.
  EXPECT_EQ(list->Find("c")->String(), "map[w:0 x:3 y:1 z:2]");
  EXPECT_FALSE(ParseYAML("a: {<<: [{x: 1}, 5]}\n").ok());
  // A quoted "<<" is an ordinary key.
  auto quoted = ParseYAML("a: {'<<': {x: 1}}\n");
  ASSERT_TRUE(quoted.ok());
  EXPECT_NE(quoted->Find("a")->Find("<<"), nullptr);
  // Into a mapping large enough to be indexed.
  auto big = ParseYAML("base: &b {k3: merged, extra: merged}\nm:\n" + std::string("  <<: *b\n") +
                       [] {
                         std::string s;
                         for (int i = 0; i < 20; ++i) s += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
                         return s;
                       }());
  ASSERT_TRUE(big.ok()) << big.error().Text();
  const Value* m = big->Find("m");
  ASSERT_NE(m, nullptr);
  // Twenty explicit keys plus extra; k3 is in both mappings but counts once and is not reported as
  // a repeat.
  EXPECT_EQ(m->AsMap().size(), 21u);
  EXPECT_EQ(*m->Find("k3"), Value(3));
  EXPECT_EQ(*m->Find("extra"), Value("merged"));
}

TEST(ValueTest, SyntaxErrorsAndDepth) {
  EXPECT_FALSE(ParseYAML("a: [1, 2\n").ok());
  auto line = ParseYAML("a: 1\nb: 2\nc: [1, 2\n");
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Text(), "yaml: line 4: end of sequence flow not found");
  // Nesting beyond 256 levels is refused, however it is written, long before the stack runs out.
  std::string block;
  for (int i = 0; i < 400; ++i) block += std::string(2 * i, ' ') + "a:\n";
  std::string blockList;
  for (int i = 0; i < 400; ++i) blockList += std::string(2 * i, ' ') + "-\n";
  std::string flowMaps;
  for (int i = 0; i < 300; ++i) flowMaps += "{a: ";
  // The flow cases are never closed, so the depth error has to be raised before the parser reaches
  // the end of input and reports that instead.
  const std::string deepCases[] = {std::string(300, '['), std::string(100000, '['), block, blockList, flowMaps};
  for (const std::string& deep : deepCases) {
    auto r = ParseYAML(deep);
    // Only the first 40 characters are printed, as one input is 100000 long.
    ASSERT_FALSE(r.ok()) << deep.substr(0, 40);
    EXPECT_EQ(r.error().Text(), "yaml: exceeded max depth of 256") << deep.substr(0, 40);
  }
  auto fine = ParseYAML(std::string(200, '[') + std::string(200, ']'));
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty.ok());
  // An empty document is a success holding null, not an error.
  EXPECT_TRUE(empty->IsNull());
}

TEST(ValueTest, JSONNumbersAreFloats) {
  auto doc = ParseJSON(R"({"port": 443, "alpn": ["h2"], "x": null, "ok": true})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc->Find("port"), Value(443.0));
  // The same 443 that YAML reads as an integer is a float from JSON.
  EXPECT_EQ(doc->Find("port")->TypeName(), "float64");
  EXPECT_TRUE(doc->Find("x")->IsNull());
  EXPECT_FALSE(ParseJSON("{").ok());
  EXPECT_FALSE(ParseJSON(std::string(300, '[')).ok());
}

}  // namespace
}  // namespace core::structure
