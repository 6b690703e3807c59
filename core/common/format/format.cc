/*
 * Turns a Go-style format string and a list of typed arguments into text, and holds the UTF-8 and
 * quoting helpers this needs. FormatArgs walks the format, fills a Spec from the flags, width and
 * precision before a verb, and hands it with one argument to FormatOne, which builds the body by
 * kind and verb and passes it to Pad. Mistakes in a format do not fail the call: they appear in
 * the output as notes starting with %!. DecodeRune underlies validation, quoting, string precision
 * and padding, so width counts runes, with a malformed byte counting as one.
 */
#include "core/common/format/format.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>

namespace core {

// Gives the last two parts of the demangled name joined by a dot. For example, core::(anonymous
// namespace)::CodeError becomes core.CodeError, and a name without a namespace, such as int, is
// returned as it is.
std::string RuntimeTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free. The views below point into
  // this buffer, so it has to live until the result strings are built.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string_view full = status == 0 && demangled ? std::string_view(demangled.get()) : type.name();
  // The qualified name's parts, split at the "::" outside template arguments;
  // unnamed namespaces name no package.
  std::vector<std::string_view> parts;
  // Depth is above zero inside template arguments and parentheses, so std::vector<core::Error>
  // splits into std and vector<core::Error>, not at the inner "::".
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    const char c = full[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      parts.push_back(full.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(full.substr(start));
  std::erase(parts, std::string_view("(anonymous namespace)"));
  if (parts.size() == 1) return std::string(parts[0]);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

// Decodes the rune at s[i] and returns it with its length in bytes; i must be below s.size().
// Malformed input gives {-1, 1}, so a caller that adds the length always moves forward, and can
// tell a bad byte from a correctly encoded U+FFFD.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits of byte i + k, or -1 when the string ends first or the byte is not
  // of the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2 and the result
  // needs no further check.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong forms, such as E0 80 80 for zero, and the UTF-16 surrogates, which UTF-8
    // may not encode.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// The reverse of DecodeRune. A value that is no valid code point, including the -1 for malformed
// input, is written as U+FFFD, so what is appended is well-formed. U+00E9 takes the two-byte
// branch: C0 | 3 and 80 | 29 (hex) give C3 A9.
void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// The length of the maximal invalid subpart at s[i], where no valid sequence
// starts: the bytes that could still begin one, at least 1.
size_t InvalidRunAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  // The allowed range of the second byte. It is narrower after E0 and F0 to shut out overlong
  // forms, after ED to shut out surrogates, and after F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // E2 82 41 stops at k = 2, so the first two bytes count as one bad run. ED A0 80 stops at k =
    // 1, because A0 lies above the 9F limit.
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    if (r < 0) return false;
    i += n;
  }
  return true;
}

// Copies valid sequences byte for byte and puts one U+FFFD in place of each maximal invalid
// subpart. The result can be longer than s, since a single bad byte becomes three.
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    if (r >= 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // The n from DecodeRune is 1 on failure, which would give a truncated sequence several
      // replacement characters instead of one.
      i += InvalidRunAt(s, i);
    }
  }
  return out;
}

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space
// (the code points quoting leaves as they are), from the generated range table.
struct RuneRange {
  int32_t lo, hi;
};
// The binary search in IsPrintRune needs these ranges in ascending order and without overlap; both
// ends are inclusive.
constexpr RuneRange kPrintRanges[] = {
#include "core/common/format/unicode_print.inc"
};

bool IsPrintRune(int32_t r) {
  if (r < 0x20) return false;
  // ASCII is settled here without the table, while 0x7F and above go on to the search.
  if (r < 0x7F) return true;
  size_t lo = 0, hi = std::size(kPrintRanges);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (r < kPrintRanges[mid].lo) {
      hi = mid;
    } else if (r > kPrintRanges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Writes exactly `digits` lower-case digits, high nibble first, with leading zeros: 0xe9 with 4
// gives 00e9. Higher bits of v that do not fit are dropped.
void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(v >> (4 * k)) & 0xF]);
}

void AppendQuotedRune(std::string& out, int32_t r, char quote, bool asciiOnly = false) {
  // This test comes first because both characters are printable and would otherwise be written
  // without their backslash. The other kind of quote needs no escape.
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x7F && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, static_cast<uint64_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<uint64_t>(r), 4);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<uint64_t>(r), 8);
  }
}

// Counts a malformed byte as one rune, in step with DecodeRune. This is a count of code points,
// not of columns on a screen.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // %#v and %+v: Go syntax and field names; '#' and '+' then mean nothing else.
  bool sharpV = false, plusV = false;
  // Minus one means not given, for precision as well. That must stay distinct from 0, since %.0f
  // asks for no decimals while %f takes the default of 6.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Appends body filled up to sp.width; a body that is already as wide is written whole, never cut.
// The minus flag wins over zero, and zeros are used only when the caller says numeric, which
// FormatOne does for finite floats.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // "-1.5" in width 7 has 3 places to fill and becomes "-0001.5".
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Go's integer layout: zero padding (%05d) becomes a precision that leaves room
// for the sign; the 0x prefix and sign go before those zeros; the result is then
// padded with spaces only. Sets `done` when the whole field is already written
// (precision 0 and value 0 print only padding).
std::string FormatInteger(bool negative, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  int prec = 0;
  if (sp.prec >= 0) {
    prec = sp.prec;
    if (prec == 0 && mag == 0) return std::string();
  } else if (sp.zero && !sp.minus && sp.width >= 0) {
    // For %05d and -42 the precision is 5 - 1 = 4, so the digits become 0042 and the result -0042.
    // The 0x prefix is not taken off the width: %#06x of 255 gives 0x0000ff.
    prec = sp.width;
    if (negative || sp.plus || sp.space) --prec;
  }
  // Base 2 is the longest case, with 64 digits for a 64-bit value.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (prec > 0 && digits.size() < static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  }
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    // Octal needs just a leading zero, so none is added when padding, or the value 0 itself,
    // already provides it.
    if (base == 8 && digits[0] != '0') prefix = "0";
    if (base == 2) prefix = "0b";
  }
  if (sp.verb == 'O') prefix = "0o";
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (sp.plus) {
    sign = "+";
  } else if (sp.space) {
    sign = " ";
  }
  return sign + prefix + digits;
}

// Shortest decimal digits (round-trip for the value's own width) and the
// decimal-point position of a finite, non-zero value.
template <class F>
void ShortestDigits(F v, std::string& digits, int& dp) {
  char buf[64];
  // The scientific form always has an 'e', which the split below relies on. For 0.00025 it is
  // 2.5e-04, giving digits "25" and dp = -3, that is 0.25 times ten to the power -3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
}

// The shortest form of %v and %g: exponent form for exponents below -4 and from
// 6 on, like strconv's 'g' with precision -1.
std::string ShortestG(double v, bool is32, bool upper) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int dp;
  if (is32) {
    // Narrowing first matters: 0.1f held in a double would print as 0.10000000149011612, but as a
    // float it gives 0.1.
    ShortestDigits(static_cast<float>(v), digits, dp);
  } else {
    ShortestDigits(v, digits, dp);
  }
  std::string body = std::signbit(v) ? "-" : "";
  const int exp = dp - 1;
  // The exponent counts from the first digit: 100000 has 5 and stays in full, while 1000000 has 6
  // and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    body += digits.substr(0, 1);
    if (digits.size() > 1) body += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    body += eb;
  } else if (dp <= 0) {
    // Digits "25" with dp = -3 give "0." + "000" + "25".
    body += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // The point lies at or past the last digit, so zeros fill the gap: "3" with dp = 3 gives 300.
    body += digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    body += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return body;
}

// Formats a float the way Go's fmt does. `special` is set for infinities and NaN,
// which are never padded with zeros.
std::string FormatFloat(double v, bool is32, const Spec& sp, bool& special) {
  special = false;
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    char verb = sp.verb == 'v' ? 'g' : sp.verb;
    if (verb == 'F') verb = 'f';
    if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
      num = ShortestG(v, is32, verb == 'G');
    } else {
      char fmtbuf[16];
      // Builds the C format first, such as %#.*e, so that snprintf takes the precision as an
      // argument.
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.*%c", sp.sharp ? "#" : "", verb);
      char buf[512];
      const int prec = sp.prec < 0 ? 6 : std::min(sp.prec, 400);
      std::snprintf(buf, sizeof buf, fmtbuf, prec, v);
      num = buf;
    }
    // From here on num starts with a sign or a space, which lets the code below test num[1] for
    // Inf and NaN and drop an unwanted plus at the end.
    if (num[0] != '-') num.insert(0, "+");
  }
  if (sp.space && num[0] == '+' && !sp.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    special = true;
    // NaN loses its plus sign unless a sign flag asks for one. Infinity keeps it, so positive
    // infinity prints as +Inf even without flags.
    if (num[1] == 'N' && !sp.space && !sp.plus) num.erase(0, 1);
    return num;
  }
  if (sp.plus || num[0] != '+') return num;
  return num.substr(1);
}

}  // namespace

namespace {
std::string QuoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // A malformed byte is escaped by its own value, one byte at a time, so the original bytes
      // can still be read from the quoted text.
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendQuotedRune(out, r, '"', asciiOnly);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool IsPrint(int32_t r) { return IsPrintRune(r); }
std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

namespace fmtdetail {
namespace {

void BadVerb(std::string& out, const Arg& arg, char verb) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  if (arg.kind == Kind::kNil || (arg.kind == Kind::kError && arg.isNilError)) {
    out += "<nil>";
  } else {
    out += arg.typeName;
    out.push_back('=');
    // The plain v form is accepted for each built-in kind that gets here, so FormatOne does not
    // come back to BadVerb. Nil was handled above.
    AppendArg(out, arg, 'v', false);
  }
  out.push_back(')');
}

// Builds the text of one argument in body and pads it at the end. BadVerb notes go into body too,
// so the width applies to them as well.
void FormatOne(std::string& out, const Arg& arg, const Spec& sp) {
  const char verb = sp.verb;
  // %T needs just the type name, so it is answered before the switch on kind and works for any
  // argument.
  if (verb == 'T') {
    Pad(out, arg.kind == Kind::kNil ? std::string_view("<nil>") : arg.typeName, sp, false);
    return;
  }
  std::string body;
  bool numeric = false;
  switch (arg.kind) {
    case Kind::kNil:
      if (verb == 'v' || verb == 'p' || verb == 's' || verb == 'w') {
        if (verb == 'v') {
          body = "<nil>";
        } else {
          BadVerb(body, arg, verb);
        }
      } else {
        BadVerb(body, arg, verb);
      }
      break;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        body = arg.i ? "true" : "false";
      } else {
        BadVerb(body, arg, verb);
      }
      break;
    case Kind::kInt:
    case Kind::kUint: {
      const bool neg = arg.kind == Kind::kInt && arg.i < 0;
      // Subtracting in unsigned arithmetic gives the right magnitude for the smallest int64 as
      // well, whose negation would overflow as a signed value.
      const uint64_t mag = arg.kind == Kind::kUint ? arg.u
                           : neg                   ? static_cast<uint64_t>(0) - static_cast<uint64_t>(arg.i)
                                                   : static_cast<uint64_t>(arg.i);
      // Large unsigned values are capped first so that the cast cannot turn them negative; either
      // way they end up as U+FFFD.
      const int64_t asRune = arg.kind == Kind::kInt ? arg.i : static_cast<int64_t>(std::min<uint64_t>(arg.u, 0x7FFFFFFF));
      const int32_t rune = (asRune < 0 || asRune > 0x10FFFF) ? 0xFFFD : static_cast<int32_t>(asRune);
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b': {
          Spec s2 = sp;
          if (verb == 'v') {
            // %#v shows unsigned values in hexadecimal, like Go syntax for bytes and sizes.
            if (sp.sharpV && arg.kind == Kind::kUint) {
              s2.verb = 'x';
              s2.sharp = true;
            } else {
              s2.verb = 'd';
            }
          }
          body = FormatInteger(neg, mag, s2);
          break;
        }
        case 'c':
          AppendRune(body, rune);
          break;
        case 'q':
          body.push_back('\'');
          AppendQuotedRune(body, rune, '\'', sp.plus);
          body.push_back('\'');
          break;
        case 'U': {
          char buf[24];
          // A negative value is shown as its 64-bit two's complement, so -1 gives
          // U+FFFFFFFFFFFFFFFF. That is 18 characters and fits buf.
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(neg ? 0 - mag : mag));
          body = buf;
          if (sp.sharp && !neg && mag <= 0x10FFFF && IsPrintRune(static_cast<int32_t>(mag))) {
            body += " '";
            AppendRune(body, static_cast<int32_t>(mag));
            body += "'";
          }
          break;
        }
        default:
          BadVerb(body, arg, verb);
      }
      break;
    }
    case Kind::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') {
        bool special = false;
        body = FormatFloat(arg.f, arg.is32, sp, special);
        // Infinities and NaN are then padded with spaces even under the zero flag.
        numeric = !special;
      } else {
        BadVerb(body, arg, verb);
      }
      break;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kError: {
      if (arg.kind == Kind::kError && arg.isNilError) {
        if (verb == 'v') {
          body = "<nil>";
        } else {
          BadVerb(body, arg, verb);
        }
        break;
      }
      std::string_view s = arg.s;
      // The bytes 1 and 255 print as []byte{0x1, 0xff}, without leading zeros.
      if (arg.kind == Kind::kBytes && verb == 'v' && sp.sharpV) {
        body = "[]byte{";
        for (size_t k = 0; k < s.size(); ++k) {
          if (k) body += ", ";
          body += "0x";
          char buf[4];
          auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(s[k]), 16);
          body.append(buf, res.ptr);
        }
        body.push_back('}');
        break;
      }
      // As a list of decimal numbers: the bytes of "hi" print as [104 105]. Both list forms leave
      // the switch before precision is applied, so it does not shorten them.
      if (arg.kind == Kind::kBytes && (verb == 'v' || verb == 'd')) {
        body.push_back('[');
        for (size_t k = 0; k < s.size(); ++k) {
          if (k) body.push_back(' ');
          body += std::to_string(static_cast<unsigned char>(s[k]));
        }
        body.push_back(']');
        break;
      }
      if (sp.prec >= 0 && (verb == 's' || verb == 'v' || verb == 'q')) {
        // Precision counts runes.
        size_t i = 0;
        // Stops at whichever comes first, the precision or the end of the text. %.2s of "héllo"
        // keeps 3 bytes, "hé", and never splits a character.
        for (int r = 0; r < sp.prec && i < s.size(); ++r) i += DecodeRune(s, i).second;
        s = s.substr(0, i);
      } else if (sp.prec >= 0 && (verb == 'x' || verb == 'X')) {
        // ... and bytes for hexadecimal.
        s = s.substr(0, std::min(s.size(), static_cast<size_t>(sp.prec)));
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'w':
          // An error arrives here still under %w when FormatArgs was given no wrapped list; its
          // text is then printed as with %s.
          if (verb == 'w' && arg.kind != Kind::kError) {
            BadVerb(body, arg, verb);
          } else if (verb == 'v' && sp.sharpV && arg.kind == Kind::kString) {
            body = Quote(s);
          } else {
            body = s;
          }
          break;
        case 'q':
          // %#q prefers a backquoted raw string. That form has no escapes, so a backquote, a
          // malformed byte or an unprintable rune other than tab sends the text to the
          // double-quoted form below.
          if (sp.sharp && s.find('`') == std::string_view::npos) {
            bool ok = true;
            for (size_t i = 0; i < s.size();) {
              auto [r, n] = DecodeRune(s, i);
              if (r < 0 || (r != '\t' && !IsPrintRune(r))) ok = false;
              i += n;
            }
            if (ok) {
              body = "`" + std::string(s) + "`";
              break;
            }
          }
          body = QuoteWith(s, sp.plus);
          break;
        case 'x':
        case 'X': {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* hex = verb == 'x' ? lo : up;
          for (size_t k = 0; k < s.size(); ++k) {
            // For "hi", %x gives 6869, "% x" gives 68 69, %#x gives 0x6869 and "%# x" gives 0x68
            // 0x69.
            if (k && sp.space) body.push_back(' ');
            if (sp.sharp && (k == 0 || sp.space)) body += verb == 'x' ? "0x" : "0X";
            const auto c = static_cast<unsigned char>(s[k]);
            body.push_back(hex[c >> 4]);
            body.push_back(hex[c & 0xF]);
          }
          break;
        }
        default:
          BadVerb(body, arg, verb);
      }
      break;
    }
    case Kind::kCustom:
      if (verb == 'w') {
        BadVerb(body, arg, verb);
      } else {
        // The callback gets the verb and one flag for both # forms, but no width or precision; Pad
        // below applies the width to whatever it wrote.
        arg.custom(arg.ptr, verb, sp.sharp || sp.sharpV, body);
      }
      break;
    case Kind::kPointer:
      if (verb == 'v' || verb == 'p') {
        body = "0x";
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(arg.ptr), 16);
        body.append(buf, res.ptr);
      } else {
        BadVerb(body, arg, verb);
      }
      break;
  }
  Pad(out, body, sp, numeric);
}

}  // namespace

// Formats one argument without width or precision. For v the sharp flag is stored as sharpV, the
// same split FormatArgs makes, because FormatOne looks for Go syntax there.
void AppendArg(std::string& out, const Arg& arg, char verb, bool sharp) {
  Spec sp;
  sp.verb = verb;
  if (verb == 'v') {
    sp.sharpV = sharp;
  } else {
    sp.sharp = sharp;
  }
  FormatOne(out, arg, sp);
}

// Arguments are taken strictly from left to right through argi. wrapped may be null; otherwise it
// receives the index of each non-nil error that a %w verb names, which errdetail::Format uses to
// collect the causes.
std::string FormatArgs(std::string_view f, std::span<const Arg> args, std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (c != '%') {
      const size_t next = f.find('%', i);
      const size_t end = next == std::string_view::npos ? f.size() : next;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      const char fl = f[i];
      if (fl == '-') {
        // Minus cancels zero whichever comes first, so %-05d and %0-5d both pad with spaces on the
        // right.
        sp.minus = true;
        sp.zero = false;
      } else if (fl == '+') {
        sp.plus = true;
      } else if (fl == '#') {
        sp.sharp = true;
      } else if (fl == ' ') {
        sp.space = true;
      } else if (fl == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    // Reads a width or precision, either as digits or, for *, from the next argument. It moves i
    // and argi itself, so the width must be read before the precision and both before the value is
    // taken.
    auto readNumber = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Kind::kInt || args[argi].kind == Kind::kUint)) {
          dst = static_cast<int>(args[argi].kind == Kind::kInt ? args[argi].i : static_cast<int64_t>(args[argi].u));
          ++argi;
          // A negative width means left-justify: %*d with -5 and 42 pads 42 on the right to 5
          // places. A negative precision is kept as it is and reads as not given.
          if (dst < 0 && &dst == &sp.width) {
            sp.minus = true;
            dst = -dst;
          }
        } else {
          out += "%!(BADWIDTH)";
          if (argi < args.size()) ++argi;
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          dst = dst * 10 + (f[i] - '0');
          // Capping at each step keeps the next multiplication by ten within int, however many
          // digits the format has.
          if (dst > 1000000) dst = 1000000;
          ++i;
        }
      }
    };
    readNumber(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so %.f prints no decimals.
      sp.prec = 0;
      readNumber(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    auto [r, n] = DecodeRune(f, i);
    i += n;
    // Flags and width before a second % are dropped, and no value argument is used.
    if (r == '%') {
      out.push_back('%');
      continue;
    }
    // The argument is not consumed here: it stays for the next verb, or is reported as EXTRA at
    // the end.
    if (r < 0 || r > 0x7F) {
      out += "%!";
      AppendRune(out, r < 0 ? 0xFFFD : r);
      out += "(BADVERB)";
      continue;
    }
    sp.verb = static_cast<char>(r);
    if (sp.verb == 'v') {
      // Clearing the plain flags stops %+v from putting a plus sign on numbers and %#v from
      // reaching the # handling of other verbs.
      sp.sharpV = sp.sharp;
      sp.plusV = sp.plus;
      sp.sharp = false;
      sp.plus = false;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[argi];
    if (sp.verb == 'w') {
      if (wrapped != nullptr && arg.kind == Kind::kError && !arg.isNilError) {
        wrapped->push_back(argi);
        // A recorded error prints as plain text. If it is nil or the argument is no error, the
        // verb stays w, and FormatOne writes a note such as %!w(<nil>).
        sp.verb = 'v';
      }
    }
    FormatOne(out, arg, sp);
    ++argi;
  }
  // Arguments no verb used are listed after the text, each as its type name and value, so a format
  // with too few verbs shows in the output.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Kind::kNil) {
        out += "<nil>";
      } else {
        out += args[k].typeName;
        out.push_back('=');
        AppendArg(out, args[k], 'v', false);
      }
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace core
