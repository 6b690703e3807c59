/*
 * Checks the ordered map from outside: text or nodes go in through the two readers, and the
 * resulting order is compared by walking from Oldest with Keys or by matching the exact written
 * output. Failed reads are checked for the message and for the pairs that were stored before the
 * failure. Later cases cover integer keys, moves and deletion.
 */
#include "core/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::orderedmap {
namespace {

// Collects the keys by following Next, so the list order and its links are tested, not the index.
template <class V>
std::vector<std::string> Keys(OrderedMap<std::string, V>& m) {
  std::vector<std::string> out;
  for (auto* p = m.Oldest(); p != nullptr; p = p->Next()) out.push_back(p->Key);
  return out;
}
using S = std::vector<std::string>;

TEST(OrderedMapTest, YAMLKeepsDocumentOrder) {
  OrderedMap<std::string, YAML::Node> m;
  ASSERT_TRUE(m.UnmarshalYAML(YAML::Load("b: 1\na: [x, y]\n")).IsNil());
  EXPECT_EQ(Keys(m), (S{"b", "a"}));
  EXPECT_EQ(m.Oldest()->Key, "b");
  EXPECT_EQ(m.Value("b").as<int>(), 1);
  auto node = m.MarshalYAML();
  ASSERT_TRUE(node.ok());
  YAML::Emitter out;
  out << *node;
  // The node was stored as it was read, so the sequence keeps its flow style.
  EXPECT_EQ(std::string(out.c_str()), "b: 1\na: [x, y]");
  auto js = OrderedMap<std::string, int>();
  ASSERT_TRUE(js.UnmarshalYAML(YAML::Load("b: 1\na: 2")).IsNil());
  EXPECT_EQ(*js.MarshalJSON(), "{\"b\"\n:1\n,\"a\"\n:2\n}");
}

TEST(OrderedMapTest, YAMLErrors) {
  OrderedMap<std::string, int> m;
  EXPECT_EQ(m.UnmarshalYAML(YAML::Load("- a\n- b")).Text(), "pipeline must contain YAML mapping, has 2");
  EXPECT_EQ(m.UnmarshalYAML(YAML::Load("x")).Text(), "pipeline must contain YAML mapping, has 8");
  // The two failures above stored nothing. Here conversion stops at b, so c is not reached.
  Error e = m.UnmarshalYAML(YAML::Load("a: 1\nb: notanumber\nc: 3"));
  EXPECT_FALSE(e.IsNil());
  EXPECT_EQ(Keys(m), (S{"a"}));  // pairs read before the error stay
}

// The second a goes through Set, which replaces the value in place: a ends as 3 but still comes
// before b.
TEST(OrderedMapTest, JSONRepeatedKeyKeepsFirstPosition) {
  OrderedMap<std::string, nlohmann::json> m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"a":1,"b":2,"a":3})").IsNil());
  EXPECT_EQ(Keys(m), (S{"a", "b"}));
  EXPECT_EQ(m.Value("a"), 3);
  EXPECT_EQ(m.Value("b"), 2);
}

TEST(OrderedMapTest, JSONEmptyNullAndEscapes) {
  OrderedMap<std::string, nlohmann::json> m;
  // An empty object still initialises the map, hence {} here and null for the untouched map below.
  ASSERT_TRUE(m.UnmarshalJSON(" { } ").IsNil());
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(*m.MarshalJSON(), "{}");
  OrderedMap<std::string, nlohmann::json> never;
  EXPECT_EQ(*never.MarshalJSON(), "null");
  OrderedMap<std::string, YAML::Node> neverYAML;
  EXPECT_TRUE(neverYAML.MarshalYAML()->IsNull());
  OrderedMap<std::string, nlohmann::json> esc;
  esc.Set("<k>", "a&b");
  esc.Set("n", nlohmann::json{{"x", {1, 2}}});
  EXPECT_EQ(*esc.MarshalJSON(), "{\"\\u003ck\\u003e\"\n:\"a\\u0026b\"\n,\"n\"\n:{\"x\":[1,2]}\n}");
}

TEST(OrderedMapTest, JSONErrors) {
  struct Case {
    std::string in;
    std::string want;
    // The keys left after the failure; where a was read in full before the error, it stays.
    S keysAfter;
  };
  const std::vector<Case> cases = {
      {"[1]", "expect JSON object open with '{'", {}},
      {"5", "expect JSON object open with '{'", {}},
      {R"({"a":1,"b":)", "unexpected EOF", {"a"}},
      {R"({"a":1)", "unexpected EOF", {"a"}},
      {R"({1:2})", "key must be a string, got float64\n", {}},
      {R"({"a":1])", "expect JSON object close with '}'", {"a"}},
  };
  for (const Case& c : cases) {
    OrderedMap<std::string, nlohmann::json> m;
    Error e = m.UnmarshalJSON(c.in);
    EXPECT_EQ(e.Text(), c.want) << c.in;
    EXPECT_EQ(Keys(m), c.keysAfter) << c.in;
  }
  OrderedMap<std::string, nlohmann::json> m;
  EXPECT_TRUE(Is(m.UnmarshalJSON(R"({"a":1,"b":)"), ErrUnexpectedEOF));
  // Whatever follows the object is not read.
  EXPECT_TRUE(m.UnmarshalJSON(R"({"z":1} trailing)").IsNil());
}

TEST(OrderedMapTest, IntegerKeys) {
  OrderedMap<int, int> m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"3":1,"1":2})").IsNil());
  EXPECT_EQ(m.Oldest()->Key, 3);
  EXPECT_EQ(*m.MarshalJSON(), "{\"3\"\n:1\n,\"1\"\n:2\n}");
  // The text x is not valid JSON, so KeyFromText refuses the key.
  EXPECT_FALSE(m.UnmarshalJSON(R"({"x":1})").IsNil());
}

TEST(OrderedMapTest, MovesAndMissingKeys) {
  OrderedMap<std::string, int> m;
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  // Set returns the old value 1 and leaves a in front.
  EXPECT_EQ(m.Set("a", 10), std::make_pair(1, true));
  EXPECT_EQ(Keys(m), (S{"a", "b", "c"}));
  auto v = m.GetAndMoveToFront("c");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 3);
  EXPECT_EQ(m.Oldest()->Key, "c");
  // The order is now c, a, b, so the step back from b gives a.
  EXPECT_EQ(m.Newest()->Prev()->Key, "a");
  EXPECT_TRUE(m.MoveAfter("c", "b").IsNil());
  EXPECT_EQ(Keys(m), (S{"a", "b", "c"}));
  EXPECT_TRUE(m.MoveBefore("c", "a").IsNil());
  EXPECT_EQ(Keys(m), (S{"c", "a", "b"}));
  EXPECT_TRUE(m.MoveBefore("a", "a").IsNil());
  Error e = m.MoveBefore("zz", "a");
  EXPECT_EQ(e.Text(), "missing key: zz");
  ASSERT_NE(As<KeyNotFoundError<std::string>>(e), nullptr);
  EXPECT_EQ(As<KeyNotFoundError<std::string>>(e)->MissingKey, "zz");
  // Here the key exists, and the absent mark is the one named.
  EXPECT_EQ(m.MoveAfter("a", "yy").Text(), "missing key: yy");
  EXPECT_EQ(m.GetAndMoveToBack("q").error().Text(), "missing key: q");
  EXPECT_TRUE(m.MoveToBack("c").IsNil());
  EXPECT_EQ(Keys(m), (S{"a", "b", "c"}));
}

TEST(OrderedMapTest, DeleteOnlyKey) {
  OrderedMap<std::string, int> m;
  m.Set("k", 1);
  EXPECT_EQ(m.Delete("k"), std::make_pair(1, true));
  // The key is gone, so the value is a default int.
  EXPECT_EQ(m.Delete("k"), std::make_pair(0, false));
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Oldest(), nullptr);
  EXPECT_EQ(m.Newest(), nullptr);
  EXPECT_EQ(m.GetPair("k"), nullptr);
}

}  // namespace
}  // namespace core::orderedmap
