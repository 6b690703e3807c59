/*
 * Builds JSON text by appending to one string, and reads JSON back through nlohmann with a
 * shortcut for compact objects. Writer methods that add a value first call BeforeValue, which
 * places commas from a stack of open containers, so calls must nest as the JSON does. Text goes
 * through AppendString and floating-point numbers through FormatFloating. Parse scans the depth
 * before it runs the library and turns exceptions into errors. ObjectMembers tries CanonicalScan
 * on the raw text and falls back to Parse and Dump when the scan refuses it.
 */
#include "core/common/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/common/format/format.h"

namespace core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Uses the exponent form when the magnitude is nonzero and below low or at least high. Without a
// precision, to_chars gives the shortest digits that read back as the same F. With limits 1e-6 and
// 1e21, 1e20 is written out in full and 1e21 becomes 1e+21; -0.0 stays fixed and keeps its sign.
template <class F>
std::string FormatFloating(F v, F low, F high) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  char buf[400];
  const F a = std::fabs(v);
  const bool exp = a != 0 && (a < low || a >= high);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 becomes e-7, as the reader of the other side prints it.
    const size_t n = s.size();
    // 1e-07 has n = 5, so indexes 1 to 3 hold 'e', '-' and '0', and the zero goes. In 1.5e-10 the
    // digit is '1', and in 5e-324 the 'e' is not at n - 4, so both stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

}  // namespace

// The bytes written as they are inside a string literal.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // 0x7F counts as plain. Bytes from 0x80 on stay false, which sends them to the UTF-8 decoding in
  // AppendString.
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Looks for the first byte that is not plain and, if there is none, copies the text whole.
// Otherwise the second loop copies in runs: start marks the first byte not yet written, and each
// escape flushes s from start to i before it is added. s must not view out's own storage, since
// growing out can move it.
void AppendString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    // Most texts (names, keys, addresses) need no escape: one copy with the quotes.
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    // An empty view may have a null data pointer, which memcpy must not get.
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  // i already stands on the first special byte; start at 0 makes the first flush include the plain
  // prefix before it.
  size_t start = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto [rune, n] = DecodeRune(s, i);
    if (rune < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      // Moves on by one byte, not by a sequence, so the truncated pair E4 B8 gives two
      // replacements.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // A valid character stays in the pending run and is copied with the next flush.
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

std::string FormatDouble(double v) { return FormatFloating<double>(v, 1e-6, 1e21); }
// Formats at float precision: widened to double, 0.1f would print as 0.10000000149011612.
std::string FormatFloat(float v) { return FormatFloating<float>(v, 1e-6f, 1e21f); }

// Writes the comma due before a value or key. In {"a":1,"b":2} the first key finds the flag false
// and sets it, the value 1 only clears afterKey_, and the second key finds the flag true and adds
// the comma. At top level the stack is empty and no comma is written.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_.push_back(',');
    hasValue_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which has to mark the outer container, not this new one.
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  // The outer container's flag was set when this one began, so its next value gets a comma.
  if (!hasValue_.empty()) hasValue_.pop_back();
  afterKey_ = false;
  out_.push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  hasValue_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  if (!hasValue_.empty()) hasValue_.pop_back();
  afterKey_ = false;
  out_.push_back(']');
  return *this;
}

// The key takes the member's comma; afterKey_ then tells the next BeforeValue to write none
// between ':' and the value.
Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 chars.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  out_ += FormatDouble(v);
  return *this;
}

Writer& Writer::Float(float v) {
  BeforeValue();
  out_ += FormatFloat(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Counts as one value for the commas, however many values the text nests.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

// Walks the value recursively, so stack use grows with its nesting. Floats take the Writer's form
// here: 100.0 becomes 100, where Dump keeps 100.0.
void WriteNlohmann(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: w.Null(); break;
    case T::boolean: w.Bool(v.get<bool>()); break;
    case T::number_integer: w.Int(v.get<int64_t>()); break;
    case T::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case T::number_float: w.Double(v.get<double>()); break;
    case T::string: w.String(v.get_ref<const std::string&>()); break;
    case T::binary: w.Null(); break;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) WriteNlohmann(w, e);
      w.EndArray();
      break;
    case T::object:
      // nlohmann's objects are ordered maps already: keys come out sorted.
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteNlohmann(w, it.value());
      }
      w.EndObject();
      break;
  }
}

std::string Dump(const nlohmann::json& j) {
  // Indent -1 gives compact text. The replace handler matters: the default one throws on invalid
  // UTF-8.
  const std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<", ">" and "&" can only occur inside strings, so escaping them everywhere is safe.
  std::string out;
  // A lower bound, since escapes only lengthen: '<' grows from 1 byte to 6, U+2028 from 3 to 6.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {
// Deepest nesting accepted, as other JSON readers bound it; deeper input would
// only exhaust the stack of whoever walks the value.
constexpr int kMaxDepth = 10000;

// Counts open brackets outside strings in one pass without recursion. A backslash shields the next
// char, so \" does not end a string. Balance is not checked here; that is left to the parser.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}
}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  if (TooDeep(text)) return Error::New("json: exceeded max depth");
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // This handler must precede the one for std::exception, the base class of the library's
    // exceptions.
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      if (size_t p = msg.find("] "); p != std::string::npos) msg.erase(0, p + 2);
    }
    return Error::New("json: " + msg);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

namespace {
// A reader of the compact subset whose text Dump writes back unchanged: strings of
// printable ASCII without '"', '\\', '<', '>' and '&'; integers of up to 18 digits
// (no "-0"); the literals; arrays; objects with keys in strictly rising byte order
// (nlohmann sorts them). No whitespace. False for anything else.
struct CanonicalScan {
  std::string_view t;
  // The next unread byte. After a false result its position means nothing to the callers, which
  // drop the scan.
  size_t at = 0;

  bool String() {
    if (at >= t.size() || t[at] != '"') return false;
    for (++at; at < t.size(); ++at) {
      const char c = t[at];
      if (c == '"') {
        ++at;
        return true;
      }
      // Bytes from 0x80 on fail whether char is signed (negative, below 0x20) or unsigned (above
      // 0x7E).
      if (c < 0x20 || c > 0x7E || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return false;
  }
  // Takes only the digits: for 1.5 it stops after 1 and succeeds, and the caller then refuses the
  // '.' where it needs a comma or closing bracket. Eighteen digits always fit int64_t.
  bool Integer() {
    size_t p = at;
    if (p < t.size() && t[p] == '-') ++p;
    const size_t first = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    const size_t digits = p - first;
    if (digits == 0 || digits > 18 || (digits > 1 && t[first] == '0')) return false;
    if (first != at && digits == 1 && t[first] == '0') return false;
    at = p;
    return true;
  }
  bool Literal(std::string_view word) {
    if (t.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  bool Value(int depth) {
    // The depth limit bounds the recursion; ObjectMembers hands deeper text to Parse.
    if (at >= t.size() || depth > 64) return false;
    switch (t[at]) {
      case '"':
        return String();
      case '[':
        return Array(depth + 1);
      case '{':
        return Object(depth + 1, nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Integer();
    }
  }
  bool Array(int depth) {
    ++at;
    if (at < t.size() && t[at] == ']') {
      ++at;
      return true;
    }
    for (;;) {
      if (!Value(depth)) return false;
      if (at >= t.size()) return false;
      if (t[at] == ']') {
        ++at;
        return true;
      }
      // After a comma another value must follow, so [1,] fails in Value on the ']'.
      if (t[at++] != ',') return false;
    }
  }
  // The top-level object (members set) keeps its members' texts, any order; a
  // nested one must have its keys sorted.
  bool Object(int depth, std::map<std::string, std::string>* members, MemberViews* views = nullptr) {
    ++at;
    if (at < t.size() && t[at] == '}') {
      ++at;
      return true;
    }
    std::string_view last;
    bool first = true;
    for (;;) {
      const size_t keyStart = at;
      if (!String()) return false;
      // Cuts off both quotes: in {"ab":1} keyStart is 1 and at is 5, giving 2 chars from index 2.
      const std::string_view key = t.substr(keyStart + 1, at - keyStart - 2);
      // Equal keys fail too, as Dump would keep just one of them.
      if (members == nullptr && views == nullptr && !first && !(last < key)) return false;
      last = key;
      first = false;
      if (at >= t.size() || t[at++] != ':') return false;
      const size_t valueStart = at;
      if (!Value(depth)) return false;
      // Assignment, not insertion, lets a later duplicate replace the earlier value.
      if (members != nullptr) (*members)[std::string(key)] = std::string(t.substr(valueStart, at - valueStart));
      if (views != nullptr) views->emplace_back(key, t.substr(valueStart, at - valueStart));
      if (at >= t.size()) return false;
      if (t[at] == '}') {
        ++at;
        return true;
      }
      if (t[at++] != ',') return false;
    }
  }
};
}  // namespace

std::optional<MemberViews> ObjectMemberViews(std::string_view text) {
  MemberViews views;
  CanonicalScan scan{text};
  // The scan must end exactly at the end of the text, so trailing bytes give nullopt. An empty
  // object gives an empty list instead.
  if (text.empty() || text[0] != '{' || !scan.Object(0, nullptr, &views) || scan.at != text.size()) return std::nullopt;
  // Key order, a later duplicate winning (as in the map).
  std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  MemberViews out;
  out.reserve(views.size());
  for (const auto& member : views) {
    // The stable sort left equal keys in text order, so overwriting keeps the last: a:1, b:3, a:2
    // becomes a:2, b:3.
    if (!out.empty() && out.back().first == member.first) {
      out.back() = member;
    } else {
      out.push_back(member);
    }
  }
  return out;
}

std::map<std::string, std::string> ObjectMembers(std::string_view text) {
  std::map<std::string, std::string> members;
  CanonicalScan scan{text};
  if (!text.empty() && text[0] == '{' && scan.Object(0, &members) && scan.at == text.size()) return members;
  // A scan that failed midway may have stored members already.
  members.clear();
  if (auto parsed = Parse(text); parsed && parsed->is_object()) {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) members[it.key()] = Dump(it.value());
  }
  return members;
}

}  // namespace core::json
