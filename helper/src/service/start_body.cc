// The start route's body: the strict JSON reader of the start record and the
// Content-Type check.
#include "helper/src/service/start_body.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/common/format/format.h"

namespace helper::service {

using core::Error;
using core::Result;
using core::Sprintf;

// ---------------------------------------------------------------------------
// The start body's reader. It follows the usual strict JSON reader of the
// desktop side exactly: the same messages, the same order of checks and the
// same positions (line from 1, column = bytes consumed on that line).

namespace {

struct Number {
  enum Kind { kU64, kI64, kF64 } kind = kU64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

const double* Pow10Table() {
  static const auto* table = [] {
    auto* t = new double[309];
    for (int i = 0; i <= 308; ++i) t[i] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Shortest round-trip text of a double in the reader's style: 1.0, 1e21, 1.5e-7, 0.0001.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::stoi(std::string(sci.substr(e + 1)));
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);
  int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// A string as the reader's messages quote it: the usual backslash escapes, and
// control characters (C0, DEL and C1) as \u{hex}; everything else as it stands.
std::string DebugQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = core::DecodeRune(s, i);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if ((r >= 0 && r < 0x20) || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
          out += Sprintf("\\u{%x}", r);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

class StartBodyReader {
 public:
  explicit StartBodyReader(std::string_view s) : s_(s) {}

  Result<StartParams> Decode() {
    StartParams out;
    if (!DeserializeStruct(out) || !End()) return Error::New(Message());
    return out;
  }

 private:
  struct Failure {
    std::string msg;
    bool positioned = false;
    size_t line = 0;
    size_t column = 0;
  };

  // ---- positions and failures
  void PositionOf(size_t idx, size_t& line, size_t& column) const {
    size_t startOfLine = 0;
    line = 1;
    for (size_t j = 0; j < idx; ++j) {
      if (s_[j] == '\n') {
        ++line;
        startOfLine = j + 1;
      }
    }
    column = idx - startOfLine;
  }
  bool FailAt(size_t idx, std::string msg) {
    err_ = Failure{std::move(msg), true, 0, 0};
    PositionOf(idx, err_->line, err_->column);
    return false;
  }
  bool Fail(std::string msg) { return FailAt(i_, std::move(msg)); }
  bool PeekFail(std::string msg) { return FailAt(std::min(s_.size(), i_ + 1), std::move(msg)); }
  bool Custom(std::string msg) {
    err_ = Failure{std::move(msg)};
    return false;
  }
  void FixPosition() {
    if (err_ && !err_->positioned) {
      err_->positioned = true;
      PositionOf(i_, err_->line, err_->column);
    }
  }
  std::string Message() const { return Sprintf("%s at line %d column %d", err_->msg, err_->line, err_->column); }

  // ---- bytes
  int Peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int PeekOrNull() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  int Next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int NextOrNull() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }
  void Eat() { ++i_; }
  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
  int ParseWhitespace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return Peek();
  }

  // ---- the record
  bool DeserializeStruct(StartParams& out) {
    int peek = ParseWhitespace();
    if (peek < 0) return PeekFail("EOF while parsing a value");
    bool ok;
    if (peek == '[') {
      Eat();
      ok = VisitSeq(out);
      auto saved = err_;
      err_.reset();
      bool endOk = EndSeq();
      if (!ok) {
        err_ = saved;
      } else if (!endOk) {
        ok = false;
      }
    } else if (peek == '{') {
      Eat();
      ok = VisitMap(out);
      auto saved = err_;
      err_.reset();
      bool endOk = EndMap();
      if (!ok) {
        err_ = saved;
      } else if (!endOk) {
        ok = false;
      }
    } else {
      ok = PeekInvalidType("struct StartParams");
    }
    if (!ok) FixPosition();
    return ok;
  }

  bool End() {
    if (ParseWhitespace() >= 0) return PeekFail("trailing characters");
    return true;
  }

  bool VisitMap(StartParams& out) {
    bool first = true;
    bool havePath = false;
    bool haveArg = false;
    for (;;) {
      int p = ParseWhitespace();
      if (p == '}') break;
      if (p == ',' && !first) {
        Eat();
        p = ParseWhitespace();
      } else if (p >= 0) {
        if (!first) return PeekFail("expected `,` or `}`");
        first = false;
      } else {
        return PeekFail("EOF while parsing an object");
      }
      int field;
      if (p == '"') {
        Eat();
        std::string key;
        if (!ParseStr(key)) return false;
        field = key == "path" ? 0 : key == "arg" ? 1 : 2;
      } else if (p == '}') {
        return PeekFail("trailing comma");
      } else if (p >= 0) {
        return PeekFail("key must be a string");
      } else {
        return PeekFail("EOF while parsing a value");
      }
      if (field == 0) {
        if (havePath) return Custom("duplicate field `path`");
        if (!ParseObjectColon() || !DeserializeString(out.path)) return false;
        havePath = true;
      } else if (field == 1) {
        if (haveArg) return Custom("duplicate field `arg`");
        if (!ParseObjectColon() || !DeserializeString(out.arg)) return false;
        haveArg = true;
      } else {
        if (!ParseObjectColon() || !IgnoreValue()) return false;
      }
    }
    if (!havePath) return Custom("missing field `path`");
    if (!haveArg) return Custom("missing field `arg`");
    return true;
  }

  bool VisitSeq(StartParams& out) {
    bool first = true;
    std::string* fields[2] = {&out.path, &out.arg};
    for (int k = 0; k < 2; ++k) {
      int p = ParseWhitespace();
      if (p == ']') return Custom(Sprintf("invalid length %d, expected struct StartParams with 2 elements", k));
      if (p == ',' && !first) {
        Eat();
        p = ParseWhitespace();
      } else if (p >= 0) {
        if (!first) return PeekFail("expected `,` or `]`");
        first = false;
      } else {
        return PeekFail("EOF while parsing a list");
      }
      if (p == ']') return PeekFail("trailing comma");
      if (p < 0) return PeekFail("EOF while parsing a value");
      if (!DeserializeString(*fields[k])) return false;
    }
    return true;
  }

  bool EndSeq() {
    int p = ParseWhitespace();
    if (p == ']') {
      Eat();
      return true;
    }
    if (p == ',') {
      Eat();
      if (ParseWhitespace() == ']') return PeekFail("trailing comma");
      return PeekFail("trailing characters");
    }
    if (p >= 0) return PeekFail("trailing characters");
    return PeekFail("EOF while parsing a list");
  }

  bool EndMap() {
    int p = ParseWhitespace();
    if (p == '}') {
      Eat();
      return true;
    }
    if (p == ',') return PeekFail("trailing comma");
    if (p >= 0) return PeekFail("trailing characters");
    return PeekFail("EOF while parsing an object");
  }

  bool ParseObjectColon() {
    int p = ParseWhitespace();
    if (p == ':') {
      Eat();
      return true;
    }
    if (p >= 0) return PeekFail("expected `:`");
    return PeekFail("EOF while parsing an object");
  }

  bool DeserializeString(std::string& out) {
    int p = ParseWhitespace();
    if (p < 0) return PeekFail("EOF while parsing a value");
    if (p == '"') {
      Eat();
      return ParseStr(out);
    }
    return PeekInvalidType("a string");
  }

  // Always fails: with the syntax error met on the way, or "invalid type".
  bool PeekInvalidType(std::string_view expected) {
    std::string found;
    switch (PeekOrNull()) {
      case 'n':
        Eat();
        if (!ParseIdent("ull")) return false;
        found = "null";
        break;
      case 't':
        Eat();
        if (!ParseIdent("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        Eat();
        if (!ParseIdent("alse")) return false;
        found = "boolean `false`";
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        bool positive = PeekOrNull() != '-';
        if (!positive) Eat();
        Number n;
        if (!ParseInteger(positive, n)) return false;
        if (n.kind == Number::kU64) {
          found = Sprintf("integer `%d`", n.u);
        } else if (n.kind == Number::kI64) {
          found = Sprintf("integer `%d`", n.i);
        } else {
          found = "floating point `" + FormatFloat(n.f) + "`";
        }
        break;
      }
      case '"': {
        Eat();
        std::string s;
        if (!ParseStr(s)) return false;
        found = "string " + DebugQuote(s);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        return PeekFail("expected value");
    }
    Custom(Sprintf("invalid type: %s, expected %s", found, expected));
    FixPosition();
    return false;
  }

  bool ParseIdent(std::string_view ident) {
    for (char expected : ident) {
      int c = Next();
      if (c < 0) return Fail("EOF while parsing a value");
      if (c != static_cast<unsigned char>(expected)) return Fail("expected ident");
    }
    return true;
  }

  // ---- numbers (only read to describe a value of the wrong type)
  static bool Overflows(uint64_t a, uint64_t digit) {
    constexpr uint64_t kMax = UINT64_MAX;
    return a >= kMax / 10 && (a > kMax / 10 || digit > kMax % 10);
  }

  bool ParseInteger(bool positive, Number& n) {
    int c = Next();
    if (c < 0) return Fail("EOF while parsing a value");
    if (c == '0') {
      if (IsDigit(PeekOrNull())) return PeekFail("invalid number");
      return ParseNumber(positive, 0, n);
    }
    if (c >= '1' && c <= '9') {
      uint64_t sig = static_cast<uint64_t>(c - '0');
      for (;;) {
        int d = PeekOrNull();
        if (!IsDigit(d)) return ParseNumber(positive, sig, n);
        uint64_t digit = static_cast<uint64_t>(d - '0');
        if (Overflows(sig, digit)) {
          n.kind = Number::kF64;
          return ParseLongInteger(positive, sig, n.f);
        }
        Eat();
        sig = sig * 10 + digit;
      }
    }
    return Fail("invalid number");
  }

  bool ParseNumber(bool positive, uint64_t sig, Number& n) {
    int c = PeekOrNull();
    if (c == '.') {
      n.kind = Number::kF64;
      return ParseDecimal(positive, sig, 0, n.f);
    }
    if (c == 'e' || c == 'E') {
      n.kind = Number::kF64;
      return ParseExponent(positive, sig, 0, n.f);
    }
    if (positive) {
      n.kind = Number::kU64;
      n.u = sig;
    } else {
      int64_t neg = static_cast<int64_t>(0 - sig);
      if (neg >= 0) {
        n.kind = Number::kF64;
        n.f = -static_cast<double>(sig);
      } else {
        n.kind = Number::kI64;
        n.i = neg;
      }
    }
    return true;
  }

  bool ParseLongInteger(bool positive, uint64_t sig, double& f) {
    int exponent = 0;
    for (;;) {
      int c = PeekOrNull();
      if (IsDigit(c)) {
        Eat();
        ++exponent;
      } else if (c == '.') {
        return ParseDecimal(positive, sig, exponent, f);
      } else if (c == 'e' || c == 'E') {
        return ParseExponent(positive, sig, exponent, f);
      } else {
        return F64FromParts(positive, sig, exponent, f);
      }
    }
  }

  bool ParseDecimal(bool positive, uint64_t sig, int exponentBefore, double& f) {
    Eat();
    int exponentAfter = 0;
    while (IsDigit(PeekOrNull())) {
      uint64_t digit = static_cast<uint64_t>(PeekOrNull() - '0');
      if (Overflows(sig, digit)) {
        while (IsDigit(PeekOrNull())) Eat();
        int c = PeekOrNull();
        if (c == 'e' || c == 'E') return ParseExponent(positive, sig, exponentBefore + exponentAfter, f);
        return F64FromParts(positive, sig, exponentBefore + exponentAfter, f);
      }
      Eat();
      sig = sig * 10 + digit;
      --exponentAfter;
    }
    if (exponentAfter == 0) {
      if (Peek() >= 0) return PeekFail("invalid number");
      return PeekFail("EOF while parsing a value");
    }
    int c = PeekOrNull();
    if (c == 'e' || c == 'E') return ParseExponent(positive, sig, exponentBefore + exponentAfter, f);
    return F64FromParts(positive, sig, exponentBefore + exponentAfter, f);
  }

  bool ParseExponent(bool positive, uint64_t sig, int startingExp, double& f) {
    Eat();
    bool positiveExp = true;
    if (PeekOrNull() == '+') {
      Eat();
    } else if (PeekOrNull() == '-') {
      Eat();
      positiveExp = false;
    }
    int c = Next();
    if (c < 0) return Fail("EOF while parsing a value");
    if (!IsDigit(c)) return Fail("invalid number");
    int32_t exp = c - '0';
    while (IsDigit(PeekOrNull())) {
      int32_t digit = PeekOrNull() - '0';
      Eat();
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || digit > INT32_MAX % 10)) {
        // Exponent overflow: an error instead of infinity, zero otherwise.
        if (sig != 0 && positiveExp) return Fail("number out of range");
        while (IsDigit(PeekOrNull())) Eat();
        f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    int64_t finalExp = positiveExp ? static_cast<int64_t>(startingExp) + exp : static_cast<int64_t>(startingExp) - exp;
    finalExp = std::clamp<int64_t>(finalExp, INT32_MIN, INT32_MAX);
    return F64FromParts(positive, sig, static_cast<int>(finalExp), f);
  }

  bool F64FromParts(bool positive, uint64_t sig, int exponent, double& out) {
    double f = static_cast<double>(sig);
    const double* pow10 = Pow10Table();
    for (;;) {
      uint32_t mag = exponent < 0 ? 0u - static_cast<uint32_t>(exponent) : static_cast<uint32_t>(exponent);
      if (mag <= 308) {
        if (exponent >= 0) {
          f *= pow10[mag];
          if (std::isinf(f)) return Fail("number out of range");
        } else {
          f /= pow10[mag];
        }
        break;
      }
      if (f == 0) break;
      if (exponent >= 0) return Fail("number out of range");
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  bool IgnoreInteger() {
    int c = NextOrNull();
    if (c == '0') {
      if (IsDigit(PeekOrNull())) return PeekFail("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (IsDigit(PeekOrNull())) Eat();
    } else {
      return Fail("invalid number");
    }
    c = PeekOrNull();
    if (c == '.') return IgnoreDecimal();
    if (c == 'e' || c == 'E') return IgnoreExponent();
    return true;
  }

  bool IgnoreDecimal() {
    Eat();
    bool any = false;
    while (IsDigit(PeekOrNull())) {
      Eat();
      any = true;
    }
    if (!any) return PeekFail("invalid number");
    int c = PeekOrNull();
    if (c == 'e' || c == 'E') return IgnoreExponent();
    return true;
  }

  bool IgnoreExponent() {
    Eat();
    if (PeekOrNull() == '+' || PeekOrNull() == '-') Eat();
    if (!IsDigit(NextOrNull())) return Fail("invalid number");
    while (IsDigit(PeekOrNull())) Eat();
    return true;
  }

  // ---- strings
  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool DecodeHexEscape(uint32_t& n) {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return Fail("EOF while parsing a string");
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = HexVal(s_[i_]);
      ++i_;
      if (v < 0) return Fail("invalid escape");
      n = (n << 4) + static_cast<uint32_t>(v);
    }
    return true;
  }

  bool ParseEscape(std::string& out) {
    int c = Next();
    if (c < 0) return Fail("EOF while parsing a string");
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return Fail("invalid escape");
    }
    uint32_t n;
    if (!DecodeHexEscape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return Fail("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      core::AppendRune(out, static_cast<int32_t>(n));
      return true;
    }
    for (char want : {'\\', 'u'}) {
      int p = Peek();
      if (p < 0) return Fail("EOF while parsing a string");
      Eat();
      if (p != want) return Fail("unexpected end of hex escape");
    }
    uint32_t n2;
    if (!DecodeHexEscape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return Fail("lone leading surrogate in hex escape");
    core::AppendRune(out, static_cast<int32_t>((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
    return true;
  }

  void SkipToEscape() {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
  }

  // The opening quote has been eaten.
  bool ParseStr(std::string& out) {
    std::string scratch;
    size_t start = i_;
    for (;;) {
      SkipToEscape();
      if (i_ == s_.size()) return Fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        scratch.append(s_.substr(start, i_ - start));
        ++i_;
        if (!core::ValidUtf8(scratch)) return Fail("invalid unicode code point");
        out = std::move(scratch);
        return true;
      }
      if (c == '\\') {
        scratch.append(s_.substr(start, i_ - start));
        ++i_;
        if (!ParseEscape(scratch)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return Fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool IgnoreStr() {
    for (;;) {
      SkipToEscape();
      if (i_ == s_.size()) return Fail("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        int e = Next();
        if (e < 0) return Fail("EOF while parsing a string");
        switch (e) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case 'u': {
            uint32_t ignored;
            if (!DecodeHexEscape(ignored)) return false;
            break;
          }
          default:
            return Fail("invalid escape");
        }
        continue;
      }
      return Fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // ---- skipping a value of an unknown member, without recursion but within the nesting limit
  bool IgnoreValue() {
    std::vector<char> stack;
    std::optional<char> enclosing;
    for (;;) {
      int peek = ParseWhitespace();
      if (peek < 0) return PeekFail("EOF while parsing a value");
      std::optional<char> frame;
      switch (peek) {
        case 'n': Eat(); if (!ParseIdent("ull")) return false; break;
        case 't': Eat(); if (!ParseIdent("rue")) return false; break;
        case 'f': Eat(); if (!ParseIdent("alse")) return false; break;
        case '-': Eat(); if (!IgnoreInteger()) return false; break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (!IgnoreInteger()) return false;
          break;
        case '"': Eat(); if (!IgnoreStr()) return false; break;
        case '[':
        case '{':
          // The record's own bracket, the open ones here, and this one.
          if (2 + stack.size() + (enclosing ? 1 : 0) > static_cast<size_t>(kMaxNesting)) {
            return PeekFail("recursion limit exceeded");
          }
          if (enclosing) stack.push_back(*enclosing);
          enclosing.reset();
          Eat();
          frame = static_cast<char>(peek);
          break;
        default:
          return PeekFail("expected value");
      }
      bool acceptComma;
      char cur;
      if (frame) {
        acceptComma = false;
        cur = *frame;
      } else if (enclosing) {
        acceptComma = true;
        cur = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        acceptComma = true;
        cur = stack.back();
        stack.pop_back();
      } else {
        return true;
      }
      for (;;) {
        int p = ParseWhitespace();
        if (p == ',' && acceptComma) {
          Eat();
          break;
        }
        if ((p == ']' && cur == '[') || (p == '}' && cur == '{')) {
          Eat();
          if (stack.empty()) return true;
          cur = stack.back();
          stack.pop_back();
          acceptComma = true;
          continue;
        }
        if (p >= 0) {
          if (acceptComma) return PeekFail(cur == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        return PeekFail(cur == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (cur == '{') {
        int p = ParseWhitespace();
        if (p == '"') {
          Eat();
        } else if (p >= 0) {
          return PeekFail("expected `\"`");
        } else {
          return PeekFail("EOF while parsing an object");
        }
        if (!IgnoreStr()) return false;
        p = ParseWhitespace();
        if (p == ':') {
          Eat();
        } else if (p >= 0) {
          return PeekFail("expected `:`");
        } else {
          return PeekFail("EOF while parsing an object");
        }
      }
      enclosing = cur;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::optional<Failure> err_;
};

}  // namespace

Result<StartParams> DecodeStartParams(std::string_view body) { return StartBodyReader(body).Decode(); }

// ---------------------------------------------------------------------------
// Content type: a media type (type "/" subtype ["+" suffix] *(";" param)) whose
// type is application and subtype json, case-insensitively.

namespace {

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool IsJsonContentType(std::string_view v) {
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u < 0x7F) || u == '\t')) return false;
  }
  auto isWs = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  size_t typeStart = i;
  while (i < v.size() && IsTokenChar(v[i]) && v[i] != '+') ++i;
  std::string_view type = v.substr(typeStart, i - typeStart);
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  size_t subStart = i;
  while (i < v.size() && IsTokenChar(v[i]) && v[i] != '+') ++i;
  std::string_view subtype = v.substr(subStart, i - subStart);
  if (subtype.empty()) return false;
  if (i < v.size() && v[i] == '+') {
    ++i;
    size_t sufStart = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    if (i == sufStart) return false;
  }
  // Parameters.
  for (;;) {
    while (i < v.size() && isWs(v[i])) ++i;
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    while (i < v.size() && isWs(v[i])) ++i;
    if (i == v.size()) break;
    size_t nameStart = i;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    if (i == nameStart || i == v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else {
      size_t valStart = i;
      while (i < v.size() && IsTokenChar(v[i])) ++i;
      if (i == valStart) return false;
    }
  }
  return EqualsFold(type, "application") && EqualsFold(subtype, "json");
}

}  // namespace helper::service
