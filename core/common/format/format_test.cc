#include "core/common/format/format.h"

#include <gtest/gtest.h>

#include "core/common/errors/errors.h"

namespace core {
namespace {

struct Named {
  static constexpr std::string_view kTypeName = "*main.Named";
  std::string String() const { return "named"; }
};

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "a", 42, -7), "a|42|-7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%q", "a\"b\n\x01\xff" "é"), "\"a\\\"b\\n\\x01\\xffé\""},
      {Sprintf("%q", "\u00a0\u200b"), "\"\\u00a0\\u200b\""},
      {Sprintf("%T|%T|%T", 1, "s", Named{}), "int|string|*main.Named"},
      {Sprintf("%v|%s", Named{}, Named{}), "named|named"},
      {Sprintf("%v|%v|%v", 1.5, 1e6, 123456.0), "1.5|1e+06|123456"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%t|%v", true, false), "true|false"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("a", 5), "a%!(EXTRA int=5)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%-4s|%4s", "ab", "é"), "ab  |   é"},
      {Sprintf("%.2s", "héllo"), "hé"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace core
