#include "core/common/format/format.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// (-1, 1) for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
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

// Printable in the sense of Go's unicode.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Format characters, separators other
// than U+0020, private-use and non-characters are not.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(v >> (4 * k)) & 0xF]);
}

void AppendQuotedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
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
  int width = -1;
  int prec = -1;
  char verb = 0;
};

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
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FormatInteger(bool negative, uint64_t mag, const Spec& sp) {
  std::string digits;
  char buf[72];
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  digits.assign(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.prec == 0 && mag == 0) digits.clear();
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && digits[0] != '0') prefix = "0";
    if (base == 2) prefix = "0b";
  }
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

// Shortest decimal digits and decimal-point position of a finite, non-zero double.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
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

std::string FormatFloat(double v, const Spec& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
  } else if ((sp.verb == 'v' || sp.verb == 'g') && sp.prec < 0) {
    const bool neg = std::signbit(v);
    if (v == 0) {
      body = "0";
    } else {
      std::string digits;
      int dp;
      ShortestDigits(v, digits, dp);
      const int exp = dp - 1;
      // Shortest form: exponent notation below 1e-4 and from 1e6 on (strconv's 'g', -1).
      if (exp < -4 || exp >= 6) {
        body = digits.substr(0, 1);
        if (digits.size() > 1) body += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        body += eb;
      } else if (dp <= 0) {
        body = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
      } else if (static_cast<size_t>(dp) >= digits.size()) {
        body = digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
      } else {
        body = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
      }
    }
    if (neg) {
      body.insert(0, "-");
    } else if (sp.plus) {
      body.insert(0, "+");
    }
  } else {
    char fmtbuf[16];
    char verb = sp.verb == 'v' ? 'g' : sp.verb;
    if (verb == 'F') verb = 'f';
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s%s.*%c", sp.plus ? "+" : "", sp.sharp ? "#" : "", verb);
    char buf[512];
    const int prec = sp.prec < 0 ? 6 : sp.prec;
    std::snprintf(buf, sizeof buf, fmtbuf, prec, v);
    body = buf;
  }
  return body;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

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
    AppendArg(out, arg, 'v', false);
  }
  out.push_back(')');
}

void FormatOne(std::string& out, const Arg& arg, const Spec& sp) {
  const char verb = sp.verb;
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
      const uint64_t mag = arg.kind == Kind::kUint ? arg.u
                           : neg                   ? static_cast<uint64_t>(0) - static_cast<uint64_t>(arg.i)
                                                   : static_cast<uint64_t>(arg.i);
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
          Spec s2 = sp;
          if (verb == 'v') s2.verb = 'd';
          body = FormatInteger(neg, mag, s2);
          numeric = true;
          break;
        }
        case 'c':
          AppendRune(body, static_cast<int32_t>(arg.kind == Kind::kInt ? arg.i : static_cast<int64_t>(arg.u)));
          break;
        case 'q': {
          const int32_t r = static_cast<int32_t>(arg.kind == Kind::kInt ? arg.i : static_cast<int64_t>(arg.u));
          body.push_back('\'');
          AppendQuotedRune(body, r, '\'');
          body.push_back('\'');
          break;
        }
        default:
          BadVerb(body, arg, verb);
      }
      break;
    }
    case Kind::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G') {
        body = FormatFloat(arg.f, sp);
        numeric = true;
      } else {
        BadVerb(body, arg, verb);
      }
      break;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kError: {
      if (arg.kind == Kind::kError && arg.isNilError) {
        if (verb == 'v' || verb == 'w') {
          body = "<nil>";
        } else {
          BadVerb(body, arg, verb);
        }
        break;
      }
      std::string_view s = arg.s;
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
        for (int r = 0; r < sp.prec && i < s.size(); ++r) i += DecodeRune(s, i).second;
        s = s.substr(0, i);
      }
      switch (verb) {
        case 'v':
        case 's':
        case 'w':
          if (verb == 'w' && arg.kind != Kind::kError) {
            BadVerb(body, arg, verb);
          } else {
            body = s;
          }
          break;
        case 'q':
          if (sp.sharp && s.find('`') == std::string_view::npos) {
            bool ok = true;
            for (size_t i = 0; i < s.size();) {
              auto [r, n] = DecodeRune(s, i);
              if (r < 0 || (r != '\t' && !IsPrint(r))) ok = false;
              i += n;
            }
            if (ok) {
              body = "`" + std::string(s) + "`";
              break;
            }
          }
          body = Quote(s);
          break;
        case 'x':
        case 'X': {
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* hex = verb == 'x' ? lo : up;
          for (size_t k = 0; k < s.size(); ++k) {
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
        arg.custom(arg.ptr, verb, sp.sharp, body);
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

void AppendArg(std::string& out, const Arg& arg, char verb, bool sharp) {
  Spec sp;
  sp.verb = verb;
  sp.sharp = sharp;
  FormatOne(out, arg, sp);
}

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
    auto readNumber = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Kind::kInt || args[argi].kind == Kind::kUint)) {
          dst = static_cast<int>(args[argi].kind == Kind::kInt ? args[argi].i : static_cast<int64_t>(args[argi].u));
          ++argi;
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
          if (dst > 1000000) dst = 1000000;
          ++i;
        }
      }
    };
    readNumber(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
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
    if (r == '%') {
      out.push_back('%');
      continue;
    }
    if (r < 0 || r > 0x7F) {
      out += "%!";
      AppendRune(out, r < 0 ? 0xFFFD : r);
      out += "(BADVERB)";
      continue;
    }
    sp.verb = static_cast<char>(r);
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[argi];
    if (sp.verb == 'w') {
      if (wrapped != nullptr && arg.kind == Kind::kError) {
        wrapped->push_back(argi);
        sp.verb = 'v';
      }
    }
    FormatOne(out, arg, sp);
    ++argi;
  }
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
