/*
 * Checks the writer's exact bytes, the reader's errors and the agreement between the two ways of
 * splitting an object. Most tests compare whole output strings, so a change in escaping, number
 * form, comma or key order shows up directly. The object test runs each text through ObjectMembers
 * and through MembersByParsing, a plain parse-and-dump reference, and then checks
 * ObjectMemberViews against the same result where it returns views.
 */
#include "core/common/json/json.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace core::json {
namespace {

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  // The control-byte case passes its length because a view made from the bare literal would end at
  // the leading NUL. "a\xff" and "b" are separate literals because b is a hex digit and would join
  // the escape.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      // Valid multi-byte text passes through unchanged.
      {"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one replacement character.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
}

TEST(JSONNumberTest, Floats) {
  struct Case {
    double in;
    std::string_view want;
  };
  // 0.000001 and 1e21 sit on the limits: the lower one is still fixed, the upper one already has
  // an exponent. 1e-7 covers the dropped exponent zero, and 1.5e-10 and 5e-324 the exponents that
  // must stay whole.
  const Case cases[] = {
      {0, "0"},          {-0.0, "-0"},          {1, "1"},           {1.5, "1.5"},
      {0.1, "0.1"},      {100, "100"},          {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {123456789.0, "123456789"}, {0.000001, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"}, {-2.5e300, "-2.5e+300"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
  // Fails if the float is widened to double before formatting, as more digits would appear.
  EXPECT_EQ(FormatFloat(0.1f), "0.1");
  EXPECT_EQ(FormatFloat(1e21f), "1e+21");
  EXPECT_EQ(FormatDouble(std::nan("")), "null");
}

struct Point {
  int x, y;
  // Writes y before x, so the expected text shows that the type's own order is kept.
  void WriteJSON(Writer& w) const { w.BeginObject().Member("y", y).Member("x", x).EndObject(); }
};

TEST(JSONWriterTest, Structure) {
  Writer w;
  w.BeginObject();
  w.Member("z", 1).Member("a", "t").Key("list").BeginArray().Int(-1).Uint(2).Bool(true).Null().EndArray();
  w.Key("empty").BeginObject().EndObject();
  // The comma between [] and the object depends on the outer array being marked when the inner one
  // begins, not when it ends.
  w.Key("nested").BeginArray().BeginArray().EndArray().BeginObject().Member("k", false).EndObject().EndArray();
  w.Key("raw").Raw("{\"pre\":1}");
  w.Member("pt", Point{1, 2});
  w.EndObject();
  // Keys stay in the order written.
  EXPECT_EQ(w.str(),
            R"({"z":1,"a":"t","list":[-1,2,true,null],"empty":{},"nested":[[],{"k":false}],"raw":{"pre":1},)"
            R"("pt":{"y":2,"x":1}})");
}

TEST(JSONWriterTest, ValuesByType) {
  // An unordered_map has no set iteration order, so the output proves the sort. Order is by byte:
  // "C" (0x43) precedes "a" (0x61), and "a" precedes its extension "aa".
  std::unordered_map<std::string, int> m = {{"b", 2}, {"a", 1}, {"C", 3}, {"aa", 4}};
  EXPECT_EQ(Marshal(m), R"({"C":3,"a":1,"aa":4,"b":2})");
  std::map<std::string, std::vector<std::string>> lists = {{"x", {"1", "<"}}};
  EXPECT_EQ(Marshal(lists), R"({"x":["1","\u003c"]})");
  EXPECT_EQ(Marshal(std::optional<int>()), "null");
  EXPECT_EQ(Marshal(std::optional<int>(7)), "7");
  // A whole double is written without a fraction: 2, not 2.0.
  EXPECT_EQ(Marshal(std::vector<double>{0.5, 2}), "[0.5,2]");
  EXPECT_EQ(Marshal(std::vector<int>{}), "[]");
  // The largest uint64_t does not fit int64_t, so this value has to go through Uint.
  EXPECT_EQ(Marshal(uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

TEST(JSONParseTest, GoodAndBadInput) {
  auto v = Parse(R"({"b":[1,2.5,"x"],"a":{"c":null},"n":-3})");
  // Stops the test on failure, because the lines below dereference v.
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)["b"][2], "x");
  // Written back with sorted keys and the writer's escaping.
  Writer w;
  w.Value(*v);
  EXPECT_EQ(w.str(), R"({"a":{"c":null},"b":[1,2.5,"x"],"n":-3})");

  for (std::string_view bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\xff\"", "1 2", "{\"a\":\"\\u12\"}"}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Text().substr(0, 6), "json: ") << bad;
    }
  }
  // The brackets balance, so depth alone is wrong with this text: 20000 levels against a limit of
  // 10000.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth");
  // Brackets inside strings do not count as nesting.
  EXPECT_TRUE(Parse("[\"" + std::string(20000, '[') + "\"]").ok());
}

TEST(JSONDumpTest, NlohmannTextWithTheCoreEscapes) {
  nlohmann::json j;
  j["b"] = "<a>&\xe2\x80\xa8\xe2\x80\xa9";
  // These numbers show the library's forms, 1e-07 and 100.0, where FormatDouble gives 1e-7 and
  // 100.
  j["a"] = {1.5, 1e-7, 100.0, -3};
  j["c"] = "x\xff";
  EXPECT_EQ(Dump(j), "{\"a\":[1.5,1e-07,100.0,-3],\"b\":\"\\u003ca\\u003e\\u0026\\u2028\\u2029\",\"c\":\"x\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace core::json

// The members of an object as the proxy answers once wrote them: parsed by
// nlohmann, each value dumped again, later duplicates winning, nothing for what is
// no object. ObjectMembers gives the same bytes, whatever the input.
std::map<std::string, std::string> MembersByParsing(std::string_view text) {
  std::map<std::string, std::string> fields;
  // Bad input and values that are not objects both leave the map empty.
  if (auto parsed = core::json::Parse(text); parsed && parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) fields[it.key()] = core::json::Dump(it.value());
  }
  return fields;
}

TEST(JSONObjectMembersTest, SameBytesAsParsingAndDumping) {
  std::string bigGroup = R"({"type":"Selector","now":"m0","all":[)";
  // The first name goes in without a comma, giving "m0","m1" and so on up to "m1999".
  for (int i = 0; i < 2000; ++i) bigGroup += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  bigGroup += R"(],"hidden":false,"icon":"","expectedStatus":"*","fixed":"","testUrl":"http://t/generate_204"})";
  // The checks at the end pick entries 1, 4 and 8 by index, so a case added before those shifts
  // them.
  const std::string cases[] = {
      R"({"type":"Shadowsocks","id":"00000000-0000-0000-0000-000000000001"})",
      bigGroup,
      R"({"b":1,"a":-2,"c":0,"d":true,"e":false,"f":null,"g":[],"h":{},"i":[[1,[2]],{"x":"y"}]})",
      R"({"n":{"b":1,"a":2}})",                                 // nested keys unsorted
      R"({"a":1,"a":2,"b":"x","b":"y"})",                       // duplicates
      R"({"f":1.50,"g":1e3,"h":-0,"i":0.1,"j":123456789012345678901234})",  // number forms
      R"({"s":"a\/b","t":"\u00e9","u":"<&>","v":"tab\there","w":"\u0001","x":"é","y":"\u2028"})",
      "{\"bad\":\"\xff\xfe\"}",                                  // invalid UTF-8
      R"( { "a" : [ 1 , 2 ] , "b" : { } } )",                   // whitespace
      R"({"a":01})", R"({"a":1,})", R"({"a":"open)", R"({"a")", "", "[1,2]", "\"s\"", "7", "null",
      R"({"a":1} trailing)", R"({"a":+1})", R"({"a":.5})", R"({"a":tru})", R"({"a":1}{"b":2})",
      R"({"":"empty key","a":{"":1,"b":[{"d":1,"c":2}]}})",
      R"({"k\"q":1,"k\\":2})",
  };
  for (const std::string& c : cases) {
    const auto want = MembersByParsing(c);
    EXPECT_EQ(core::json::ObjectMembers(c), want) << c;
    // The views, where the text allows them, hold the same members in the same order.
    if (auto views = core::json::ObjectMemberViews(c)) {
      // Building a map hides wrong order and repeated keys, so the two checks after the comparison
      // test the list itself for sorting and size.
      const std::map<std::string, std::string> fromViews(views->begin(), views->end());
      EXPECT_EQ(fromViews, want) << c;
      EXPECT_TRUE(std::is_sorted(views->begin(), views->end())) << c;
      EXPECT_EQ(views->size(), want.size()) << c;
    }
  }
  // Compact text is split in place; spaced text is not.
  EXPECT_TRUE(core::json::ObjectMemberViews(cases[1]).has_value());
  // Repeated keys at the top level do not prevent splitting; the later one wins afterwards.
  EXPECT_TRUE(core::json::ObjectMemberViews(cases[4]).has_value());
  // This text starts with a space, so it is refused at its first byte.
  EXPECT_FALSE(core::json::ObjectMemberViews(cases[8]).has_value());
}
