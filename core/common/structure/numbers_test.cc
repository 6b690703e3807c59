/*
 * Checks the parsers that turn configuration texts into numbers and the formatters that turn
 * floating-point numbers back into texts. Table-driven cases pass a text and a bit width to a
 * parser, then compare the value or the exact error text. Two error texts are told apart: one for
 * a malformed text, one for a well-formed number that does not fit the width. The formatter checks
 * pin exact output, exponent padding included.
 */
#include "core/common/structure/numbers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace core::structure {
namespace {

TEST(NumbersTest, IntegerTexts) {
  struct Case {
    const char* text;
    int bits;
    bool ok;
    int64_t want;
    const char* reason;
  };
  // The prefix picks the base, so "0x1bb" is 1*256 + 11*16 + 11 = 443 and a bare leading zero
  // means octal: "010" is 8, while "08" fails because 8 is no octal digit. One underscore may
  // stand between digits or right after a prefix, but not doubled, leading or trailing.
  const Case cases[] = {
      {"443", 64, true, 443, ""},
      {"0x1bb", 64, true, 443, ""},
      {"0X1BB", 64, true, 443, ""},
      {"010", 64, true, 8, ""},
      {"0o17", 64, true, 15, ""},
      {"0b101", 64, true, 5, ""},
      {"0", 64, true, 0, ""},
      {"-12", 64, true, -12, ""},
      {"+12", 64, true, 12, ""},
      {"1_000", 64, true, 1000, ""},
      {"0x_1f", 64, true, 31, ""},
      {"0_7", 64, true, 7, ""},
      {"1__0", 64, false, 0, "invalid syntax"},
      {"_1", 64, false, 0, "invalid syntax"},
      {"1_", 64, false, 0, "invalid syntax"},
      {"08", 64, false, 0, "invalid syntax"},
      {"0x", 64, false, 0, "invalid syntax"},
      {"", 64, false, 0, "invalid syntax"},
      {"-", 64, false, 0, "invalid syntax"},
      {"12a", 64, false, 0, "invalid syntax"},
      {" 1", 64, false, 0, "invalid syntax"},
      {"127", 8, true, 127, ""},
      {"128", 8, false, 0, "value out of range"},
      {"-128", 8, true, -128, ""},
      {"-129", 8, false, 0, "value out of range"},
      {"9223372036854775807", 64, true, INT64_MAX, ""},
      {"-9223372036854775808", 64, true, INT64_MIN, ""},
      {"9223372036854775808", 64, false, 0, "value out of range"},
      {"99999999999999999999999", 64, false, 0, "value out of range"},
  };
  for (const Case& c : cases) {
    auto r = ParseIntText(c.text, c.bits);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // EXPECT_EQ lets the loop go on after a mismatch, so both flags are tested before the value is
    // read from a result that may hold an error.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().Text(), c.reason) << c.text;
    }
  }
}

TEST(NumbersTest, UnsignedTexts) {
  EXPECT_EQ(*ParseUintText("65535", 16), 65535u);
  EXPECT_EQ(ParseUintText("65536", 16).error().Text(), "value out of range");
  // A sign counts as bad syntax for unsigned texts, even a plus, unlike in the signed parser.
  EXPECT_EQ(ParseUintText("-1", 64).error().Text(), "invalid syntax");
  EXPECT_EQ(ParseUintText("+1", 64).error().Text(), "invalid syntax");
  EXPECT_EQ(*ParseUintText("18446744073709551615", 64), UINT64_MAX);
  EXPECT_EQ(ParseUintText("18446744073709551616", 64).error().Text(), "value out of range");
}

TEST(NumbersTest, FloatTexts) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  };
  // Hexadecimal floats need a "p" exponent, a power of two: "0x1.8p1" is 1.5 * 2 = 3, while "0x1"
  // alone is refused.
  const Case cases[] = {
      {"1.5", true, 1.5},      {"-2.25e2", true, -225},   {".5", true, 0.5},     {"5.", true, 5},
      {"1e3", true, 1000},     {"0x1p-2", true, 0.25},    {"0x1.8p1", true, 3},  {"1_000.5", true, 1000.5},
      {"1e", false, 0},        {"e3", false, 0},          {"0x1", false, 0},     {"1.5x", false, 0},
      {"", false, 0},          {".", false, 0},           {"1._5", false, 0},    {"nan(1)", false, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseFloatText(c.text, 64);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_TRUE(std::isinf(*ParseFloatText("Inf", 64)));
  EXPECT_TRUE(std::isinf(*ParseFloatText("-infinity", 64)));
  EXPECT_TRUE(std::isnan(*ParseFloatText("NaN", 64)));
  EXPECT_EQ(ParseFloatText("1e400", 64).error().Text(), "value out of range");
  EXPECT_EQ(ParseFloatText("1e39", 32).error().Text(), "value out of range");
  // With width 32 the text is rounded to a float before it is widened, so the result differs from
  // the double 0.1.
  EXPECT_EQ(*ParseFloatText("0.1", 32), static_cast<double>(0.1f));
}

TEST(NumbersTest, ExponentForm) {
  EXPECT_EQ(FormatFloatExp(1.5, false), "1.5E+00");
  EXPECT_EQ(FormatFloatExp(100, false), "1E+02");
  EXPECT_EQ(FormatFloatExp(0.001, false), "1E-03");
  EXPECT_EQ(FormatFloatExp(-2.5e-300, false), "-2.5E-300");
  // The flag marks a value that came from a float: the shortest digits are then sought at float
  // precision, giving 1E-01 instead of the long tail 0.1f shows as a double.
  EXPECT_EQ(FormatFloatExp(0.1f, true), "1E-01");
  EXPECT_EQ(FormatFloatExp(0.1, false), "1E-01");
  EXPECT_EQ(FormatFloatExp(std::numeric_limits<double>::infinity(), false), "+Inf");
  EXPECT_EQ(FormatFloatExp(std::nan(""), false), "NaN");
  EXPECT_EQ(FormatFloatShort(1.5, false), "1.5");
  EXPECT_EQ(FormatFloatShort(100, false), "100");
  EXPECT_EQ(FormatFloatShort(1e-7, false), "1e-07");
  EXPECT_EQ(FormatFloatShort(1e21, false), "1e+21");
}

}  // namespace
}  // namespace core::structure
