#include "core/common/structure/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/common/utils/utils.h"

namespace core::structure {

const Error ErrSyntax = Error::New("invalid syntax");
const Error ErrRange = Error::New("value out of range");

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned magnitude of the digits after any sign. Handles the base prefix and the
// underscore rule (one "_" between two digits, or between the prefix and a digit).
Result<uint64_t> ParseMagnitude(std::string_view s, uint64_t limit) {
  if (s.empty()) return ErrSyntax;
  int base = 10;
  size_t i = 0;
  bool prefixed = false;  // a prefix counts as a digit for the underscore rule
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, i = 2, prefixed = true;
    else if (p == 'b') base = 2, i = 2, prefixed = true;
    else if (p == 'o') base = 8, i = 2, prefixed = true;
    else base = 8, i = 1, prefixed = true;
  }
  if (i == s.size() && i == 2) return ErrSyntax;  // "0x" alone
  uint64_t value = 0;
  bool overflow = false;
  bool lastDigit = prefixed;  // whether the previous character was a digit (or the prefix)
  bool anyDigit = i == 1;     // the bare leading 0 is itself a digit
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!lastDigit) return ErrSyntax;
      lastDigit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return ErrSyntax;
    lastDigit = true;
    anyDigit = true;
    if (overflow) continue;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!anyDigit || !lastDigit) return ErrSyntax;
  if (overflow) return ErrRange;
  return value;
}

}  // namespace

Result<int64_t> ParseIntText(std::string_view s, int bits, bool allowSign) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allowSign) return ErrSyntax;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t maxPositive = (uint64_t{1} << (bits - 1)) - 1;
  const uint64_t limit = negative ? maxPositive + 1 : maxPositive;
  auto mag = ParseMagnitude(s, std::numeric_limits<uint64_t>::max());
  if (!mag) return mag.error();
  if (*mag > limit) return ErrRange;
  if (negative) return static_cast<int64_t>(uint64_t{0} - *mag);
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUintText(std::string_view s, int bits) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return ErrSyntax;
  const uint64_t limit = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  auto mag = ParseMagnitude(s, std::numeric_limits<uint64_t>::max());
  if (!mag) return mag.error();
  if (*mag > limit) return ErrRange;
  return *mag;
}

namespace {

// Whether s (sign removed) is a well-formed decimal or hexadecimal floating-point
// text; writes it without underscores to out. "_" may stand only between two digits, or
// between the 0x prefix and a digit.
bool FloatSyntax(std::string_view s, std::string& out) {
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    hex = true;
    out += "0x";
    i = 2;
  }
  auto isDigit = [&](char c, bool hexDigits) { return hexDigits ? DigitValue(c) < 16 : (c >= '0' && c <= '9'); };
  // Digits with single underscores between them; leadingOK lets one "_" come first.
  auto digits = [&](bool hexDigits, bool leadingOK) {
    size_t n = 0;
    bool last = leadingOK;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '_' && last && i + 1 < s.size() && isDigit(s[i + 1], hexDigits)) {
        last = false;
        ++i;
        continue;
      }
      if (!isDigit(c, hexDigits)) break;
      out += c;
      last = true;
      ++n;
      ++i;
    }
    return n;
  };
  size_t mantissa = digits(hex, hex);
  if (i < s.size() && s[i] == '.') {
    out += '.';
    ++i;
    mantissa += digits(hex, false);
  }
  if (mantissa == 0) return false;
  if (i < s.size()) {
    const char e = static_cast<char>(s[i] | 0x20);
    if ((hex && e != 'p') || (!hex && e != 'e')) return false;
    out += e;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    if (digits(false, false) == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  return i == s.size();
}

}  // namespace

Result<double> ParseFloatText(std::string_view s, int bits) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (utils::EqualFoldASCII(body, "inf") || utils::EqualFoldASCII(body, "infinity")) return negative ? -inf : inf;
  if (utils::EqualFoldASCII(body, "nan")) {
    if (s.size() != body.size()) return ErrSyntax;  // no sign on NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean = negative ? "-" : "";
  if (!FloatSyntax(body, clean)) return ErrSyntax;
  errno = 0;
  double v;
  if (bits == 32) {
    v = static_cast<double>(std::strtof(clean.c_str(), nullptr));
  } else {
    v = std::strtod(clean.c_str(), nullptr);
  }
  if (std::isinf(v)) return ErrRange;
  return v;
}

namespace {

std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The shortest digits that read back to v at its width.
std::string ShortestChars(double v, bool is32, std::chars_format fmt) {
  char buf[64];
  const std::to_chars_result r = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                      : std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string FormatFloatExp(double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) return Special(v);
  std::string out = ShortestChars(v, is32, std::chars_format::scientific);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

std::string FormatFloatShort(double v, bool is32) {
  if (std::isnan(v) || std::isinf(v)) return Special(v);
  // %v of a float: shortest digits, exponent form for exponents below -4 or from 21 up.
  std::string sci = ShortestChars(v, is32, std::chars_format::scientific);
  const int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 21) return sci;
  return ShortestChars(v, is32, std::chars_format::fixed);
}

}  // namespace core::structure
