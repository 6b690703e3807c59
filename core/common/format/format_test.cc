/*
 * Pins the exact text that Sprintf, Errorf and the quoting and UTF-8 helpers produce, down to
 * single blanks and escapes. The formatting tests build tables of Case pairs and hand them to
 * Check, while the rune tests loop over local tables of their own. Named and Hooked stand for
 * classes that format through String() and through Format(). Non-ASCII text is spelled as hex
 * escapes, so the expected bytes are explicit.
 */
#include "core/common/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common/errors/errors.h"

namespace core {
namespace {

// Has String() but no Format(), so MakeArg stores its text as a string argument and %q and widths
// work as for text.
struct Named {
  static constexpr std::string_view kTypeName = "*main.Named";
  std::string String() const { return "named"; }
};

// A type that formats itself and sees the verb and '#'.
struct Hooked {
  static constexpr std::string_view kTypeName = "main.Hooked";
  // MakeArg tests for this hook before any other kind. Echoing the verb shows what was passed on:
  // %d gives {d}.
  void Format(std::string& out, char verb, bool sharp) const {
    out += sharp ? "main.Hooked{" : "{";
    out.push_back(verb);
    out += "}";
  }
};

struct Case {
  std::string got, want;
};

void Check(std::initializer_list<Case> cases) {
  int i = 0;
  for (const auto& c : cases) {
    // EXPECT lets later cases run after a failure. The message gives the zero-based position in
    // the table, since Case does not hold the format string.
    EXPECT_EQ(c.got, c.want) << "case " << i;
    ++i;
  }
}

TEST(SprintfTest, StringsAndQuoting) {
  // Raw-string expectations hold real backslashes: the input "\xff" is one byte, and quoting it
  // yields four characters between the quotes. The input with a NUL needs its explicit length of
  // 4, since a plain literal would end at the NUL. For %x a precision counts input bytes, so %.2x
  // of hello gives 6865.
  Check({
      {Sprintf("%s|%v|%5s|%-5s|", "ab", "ab", "ab", "ab"), "ab|ab|   ab|ab   |"},
      {Sprintf("%-4s|%4s", "ab", "\xc3\xa9"), "ab  |   \xc3\xa9"},  // width counts runes
      {Sprintf("%.2s|%.0s|", "h\xc3\xa9llo", "x"), "h\xc3\xa9||"},
      // Control characters, quotes and backslashes.
      {Sprintf("%q", "a\"b\\c\n\r\t\a\b\f\v"), R"("a\"b\\c\n\r\t\a\b\f\v")"},
      {Sprintf("%q", std::string("\x00\x01\x1b\x7f", 4)), R"("\x00\x01\x1b\x7f")"},
      // Invalid UTF-8: each bad byte as \x; a truncated sequence byte by byte.
      {Sprintf("%q", "\xff\xfe"), R"("\xff\xfe")"},
      {Sprintf("%q", "a\xe4\xb8"), R"("a\xe4\xb8")"},
      {Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},  // an encoded surrogate
      {Sprintf("%q", "\xc0\x80"), R"("\xc0\x80")"},          // overlong NUL
      // Printable non-ASCII text stays; the replacement character itself is printable.
      {Sprintf("%q", "h\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xef\xbf\xbd \xcc\x80"),
       "\"h\xc3\xa9 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80 \xef\xbf\xbd \xcc\x80\""},
      // Non-printable runes: C1 controls, spaces other than U+0020, format
      // characters, private use, unassigned code points.
      {Sprintf("%q", "\xc2\x85\xc2\xa0\xc2\xad\xe2\x80\x8b\xe2\x80\xa8\xe3\x80\x80\xef\xbb\xbf"),
       R"("\u0085\u00a0\u00ad\u200b\u2028\u3000\ufeff")"},
      {Sprintf("%q", "\xee\x80\x80\xcd\xb8\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf"), R"("\ue000\u0378\U000e0001\U0010ffff")"},
      {Sprintf("%+q", "\xc3\xa9\xf0\x9f\x98\x80!"), R"("\u00e9\U0001f600!")"},
      {Sprintf("%#q|%#q", "abc", "a\nb"), "`abc`|\"a\\nb\""},
      {Sprintf("%#v|%v", "x\"y", "x\"y"), "\"x\\\"y\"|x\"y"},
      {Sprintf("%8q|%-6q|", "a", "b"), "     \"a\"|\"b\"   |"},
      {Quote("tab\there"), R"("tab\there")"},
      {QuoteToASCII("\xe4\xb8\x96"), R"("\u4e16")"},
      // Hexadecimal of texts.
      {Sprintf("%x|%X|% x|%#x|%# x|%.2x", "hi!", "hi!", "hi!", "hi!", "hi!", "hello"),
       "686921|686921|68 69 21|0x686921|0x68 0x69 0x21|6865"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x", std::vector<uint8_t>{0xde, 0xad}), "dead"},
  });
}

TEST(SprintfTest, Integers) {
  // Zero-padded widths include the sign but not a base prefix: %+05d of 5 is +0005, while %#08x of
  // 255 is 0x and eight digits. Precision is a minimum digit count, so %.0d of 0 prints nothing.
  // The int64 minimum has a magnitude that does not fit in int64, so plain signed negation would
  // overflow.
  Check({
      {Sprintf("%d|%v|%d", 42, -7, int64_t{std::numeric_limits<int64_t>::min()}), "42|-7|-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d|%+05d", 42, 42, -42, 5, 5, 5), "   42|42   |-0042|+5| 5|+0005"},
      {Sprintf("%x|%X|%#x|%#X|%x", 255, 255, 255, 255, -255), "ff|FF|0xff|0XFF|-ff"},
      // Zero padding counts digits only: the prefix goes in front of the zeros.
      {Sprintf("%#08x|%08x|%02x|%02x", 255, 255, 0, 0xab), "0x000000ff|000000ff|00|ab"},
      // With a precision, '0' is ignored and the field is padded with blanks.
      {Sprintf("%08.3d|%.3d|%.0d|%5.0d|", 7, -7, 0, 0), "     007|-007||     |"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%c|%c|%c", 65, 0x4E16, 0x110000), "A|\xe4\xb8\x96|\xef\xbf\xbd"},
      {Sprintf("%q|%q|%+q|%q", 'x', 0x263A, 0x263A, '\n'), "'x'|'\xe2\x98\xba'|'\\u263a'|'\\n'"},
      {Sprintf("%U|%#U|%U|%#U", 0x1F600, 'x', 10, 10), "U+1F600|U+0078 'x'|U+000A|U+000A"},
      {Sprintf("%v|%#v|%#v|%d", uint8_t{200}, uint8_t{200}, -5, char('a')), "200|0xc8|-5|97"},
      // %+v asks for field names, not a sign.
      {Sprintf("%+v|%+d", 5, 5), "5|+5"},
      {Sprintf("%t|%v|%5t", true, false, true), "true|false| true"},
  });
}

TEST(SprintfTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // %v picks the shortest digits and turns to an exponent by size: 123456 stays plain but 1e6
  // becomes 1e+06, and 0.0001 stays plain but 0.00001 does not. The 0.1f case needs Arg::is32,
  // because the value widened to double is 0.10000000149011612 and double precision would print
  // all of it.
  Check({
      {Sprintf("%v|%v|%v|%v", 1.5, 1e6, 123456.0, 123456789.0), "1.5|1e+06|123456|1.23456789e+08"},
      {Sprintf("%v|%v|%v|%v", 0.0001, 0.00001, 1e21, 100.0), "0.0001|1e-05|1e+21|100"},
      {Sprintf("%v|%v|%v", 0.1, 0.1f, 16777216.0f), "0.1|0.1|1.6777216e+07"},
      {Sprintf("%v|%v|%v", 0.0, -0.0, 5e-324), "0|-0|5e-324"},
      {Sprintf("%g|%G|%g|%.3g|%.3g", 0.00001234, 1e-10, 100000.0, 1234.5678, 100.0),
       "1.234e-05|1E-10|100000|1.23e+03|100"},
      {Sprintf("%.2f|%6.2f|%-8.3f|%08.3f|%+.1f", 3.14159, 3.14159, 3.14159, -3.14159, 2.0),
       "3.14|  3.14|3.142   |-003.142|+2.0"},
      {Sprintf("%f|%e|%E|%.0e|%F", 1.0, 1234.5678, 1234.5678, 5.0, 2.5),
       "1.000000|1.234568e+03|1.234568E+03|5e+00|2.500000"},
      {Sprintf("%.2v|%10v|%-10v|%010v", 3.14159, 1.5, 1.5, -1.5), "3.1|       1.5|1.5       |-0000001.5"},
      // Infinities carry their sign; NaN shows one only when asked; neither is zero-padded.
      {Sprintf("%v|%v|%v|%+v|%f|%05v|% v", inf, -inf, nan, nan, inf, inf, 1.0), "+Inf|-Inf|NaN|NaN|+Inf| +Inf| 1"},
      {Sprintf("%+f|% f|%+e", nan, nan, 2.0), "+NaN| NaN|+2.000000e+00"},
      {Sprintf("%d|%s", 1.5, 2.5), "%!d(float64=1.5)|%!s(float64=2.5)"},
      {Sprintf("%s", 0.5f), "%!s(float32=0.5)"},
  });
}

TEST(SprintfTest, TypesValuesAndErrors) {
  // Error() is the nil error: %v prints <nil>, %s reports a bad verb, and %T still names the type,
  // which comes from the C++ type and not the value. A vector hands the verb to each element
  // through FormatRange, whereas a vector of uint8_t is taken as bytes.
  Check({
      {Sprintf("%T|%T|%T|%T|%T|%T", 1, "s", Named{}, 1.5, true, Error()), "int|string|*main.Named|float64|bool|*errors.errorString"},
      {Sprintf("%v|%s|%q|%8v|", Named{}, Named{}, Named{}, Named{}), "named|named|\"named\"|   named|"},
      {Sprintf("%v|%d|%#v|%6v|", Hooked{}, Hooked{}, Hooked{}, Hooked{}), "{v}|{d}|main.Hooked{v}|   {v}|"},
      {Sprintf("%v|%s|%q|%x", Error::New("boom"), Error::New("boom"), Error::New("boom"), Error::New("hi")),
       "boom|boom|\"boom\"|6869"},
      {Sprintf("%v|%s", Error(), Error()), "<nil>|%!s(<nil>)"},
      {Sprintf("%v|%d", nullptr, nullptr), "<nil>|%!d(<nil>)"},
      {Sprintf("%v|%q|%d", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}, std::vector<int>{1, 2}),
       "[a b]|[\"a\" \"b\"]|[1 2]"},
      {Sprintf("%v|%#v", std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 0x1f}), "[1 2]|[]byte{0x1, 0x1f}"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
  });
}

TEST(SprintfTest, BadFormats) {
  // The unknown verb %z consumes its argument, but the non-ASCII verb does not, so the 1 after it
  // is also reported as EXTRA. A '*' takes its number from the arguments first: the text x is used
  // up as a bad width, and 7 is then printed without one.
  Check({
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("a", 5), "a%!(EXTRA int=5)"},
      {Sprintf("a", 5, "x"), "a%!(EXTRA int=5, string=x)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-"), "%!(NOVERB)"},
      {Sprintf("%\xc3\xa9", 1), "%!\xc3\xa9(BADVERB)%!(EXTRA int=1)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 7), "%!(BADWIDTH)7"},
  });
}

TEST(ErrorfTest, WrapVerb) {
  const Error cause = Error::New("EOF");
  Error e = Errorf("read %s: %w", "hdr", cause);
  EXPECT_EQ(e.Text(), "read hdr: EOF");
  // The text would be the same with %v; only Is shows that %w kept the cause.
  EXPECT_TRUE(Is(e, cause));
  // %w of something that is not an error is a bad verb and wraps nothing.
  Error bad = Errorf("x %w", 5);
  EXPECT_EQ(bad.Text(), "x %!w(int=5)");
  EXPECT_TRUE(bad.Causes().empty());
  EXPECT_EQ(Errorf("x: %w", Error()).Text(), "x: %!w(<nil>)");
}

TEST(IsPrintTest, AcrossTheRange) {
  struct P {
    int32_t r;
    bool printable;
  };
  // Neighbours mark where a range ends, such as 0xD7A3, the last Hangul syllable, and 0xD7A4.
  // Unassigned code points like 0x378 are not printable, so such results depend on the Unicode
  // data behind IsPrint.
  const P cases[] = {
      {' ', true},      {'~', true},      {0x7F, false},    {0x9F, false},    {0xA0, false},
      {0xA1, true},     {0xAD, false},    {0x300, true},    {0x378, false},   {0x488, true},
      {0x600, false},   {0x2028, false},  {0x3000, false},  {0xAC00, true},   {0xD7A3, true},
      {0xD7A4, false},  {0xE000, false},  {0xFEFF, false},  {0xFFFD, true},   {0xFFFE, false},
      {0x1F600, true},  {0x1D7FF, true},  {0x20000, true},  {0x2A6DF, true},  {0x31350, true},
      {0x2EBF0, false}, {0xE0001, false}, {0xE0100, true},  {0x10FFFD, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.printable) << std::hex << c.r;
}

TEST(RuneTest, DecodeAndAppend) {
  struct D {
    std::string_view in;
    int32_t rune;
    size_t len;
  };
  // Every failure has length 1, so a caller can step one byte and try again. E0 9F BF would give
  // 0x7FF, which fits in two bytes; F4 90 80 80 would give 0x110000, one past the limit.
  const D cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe4\xb8\x96", 0x4E16, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", -1, 1},          // overlong NUL
      {"\xe0\x9f\xbf", -1, 1},     // overlong three-byte form
      {"\xed\xa0\x80", -1, 1},     // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // past U+10FFFF
      {"\xe4\xb8", -1, 1},          // cut short
      {"\x80", -1, 1},
      {"\xff", -1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRune(c.in, 0), (std::pair<int32_t, size_t>{c.rune, c.len})) << Quote(c.in);
  }
  std::string out;
  for (int32_t r : {0x41, 0xE9, 0x4E16, 0x1F600, -1, 0xD800, 0x110000}) AppendRune(out, r);
  EXPECT_EQ(out, "A\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(RuneTest, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct S {
    std::string_view in, out;
  };
  // The literals are split before a letter so that the hex escape does not take in the b or a as
  // another digit. ED allows only 80 to 9F next, so ED A0 80 yields three marks, while E4 B8 is a
  // proper start cut short and yields one.
  const S cases[] = {
      {"", ""},
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe4\xb8", "\xef\xbf\xbd"},                                  // cut short: one
      {"\xe4\xb8" "a", "\xef\xbf\xbd" "a"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: no valid start
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.out) << Quote(c.in);
    // Sanitizing changes a string exactly when it is invalid, so comparing input with output also
    // gives the expected validity.
    EXPECT_EQ(ValidUtf8(c.in), c.in == c.out) << Quote(c.in);
  }
}


namespace typenames {
struct Base {
  // The virtual destructor makes the type polymorphic; without it, typeid of a Base reference
  // would name Base.
  virtual ~Base() = default;
};
struct Plain final : Base {};
template <class T>
struct Holder final : Base {};
}  // namespace typenames

TEST(SprintfTest, RuntimeTypeNameIsThePackageAndTheType) {
  const typenames::Plain plain;
  const typenames::Holder<std::pair<int, int>> holder;
  const typenames::Base& a = plain;
  const typenames::Base& b = holder;
  // Not the compiler's mangled form: the innermost named namespace and the type.
  EXPECT_EQ(RuntimeTypeName(typeid(a)), "typenames.Plain");
  // The :: inside the template argument must not be taken for the end of the package name.
  EXPECT_EQ(RuntimeTypeName(typeid(b)), "typenames.Holder<std::pair<int, int> >");
  EXPECT_EQ(RuntimeTypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace core
