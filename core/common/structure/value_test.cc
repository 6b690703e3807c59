#include "core/common/structure/value.h"

#include <cmath>

#include <gtest/gtest.h>

namespace core::structure {
namespace {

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
  EXPECT_FALSE(doc->HasTextKeys());
  EXPECT_EQ(doc->TypeName(), "map[interface {}]interface {}");
  EXPECT_EQ(doc->Find("list")->TypeName(), "[]interface {}");
  EXPECT_EQ(doc->Find("list")->AsList().size(), 3u);
  EXPECT_TRUE(doc->Find("list")->AsList()[2].IsNull());
  EXPECT_EQ(doc->Find("nested")->TypeName(), "map[string]interface {}");
  EXPECT_EQ(doc->AsMap()[3].first, Value(5));
}

TEST(ValueTest, RepeatedKeyIsAnError) {
  auto doc = ParseYAML("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Text(), "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 1");
}

TEST(ValueTest, MergeKeysFillWhatIsMissing) {
  auto doc = ParseYAML("base: &b {type: ss, port: 1}\nproxy: {<<: *b, port: 2, name: x}\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const Value* p = doc->Find("proxy");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p->Find("port"), Value(2));
  EXPECT_EQ(*p->Find("type"), Value("ss"));
  EXPECT_EQ(p->Find("<<"), nullptr);
  EXPECT_FALSE(ParseYAML("a: {<<: 5}\n").ok());
}

TEST(ValueTest, SyntaxErrorsAndDepth) {
  EXPECT_FALSE(ParseYAML("a: [1, 2\n").ok());
  std::string deep(300, '[');
  EXPECT_FALSE(ParseYAML(deep).ok());
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->IsNull());
}

TEST(ValueTest, JSONNumbersAreFloats) {
  auto doc = ParseJSON(R"({"port": 443, "alpn": ["h2"], "x": null, "ok": true})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc->Find("port"), Value(443.0));
  EXPECT_EQ(doc->Find("port")->TypeName(), "float64");
  EXPECT_TRUE(doc->Find("x")->IsNull());
  EXPECT_FALSE(ParseJSON("{").ok());
  EXPECT_FALSE(ParseJSON(std::string(300, '[')).ok());
}

}  // namespace
}  // namespace core::structure
