/*
 * Turns configuration-style text and JSON into plain values: bandwidths into bytes per second,
 * UUIDs from and to text, and JSON values into string lists. The bandwidth parser answers 0 for
 * text it can't read, while the UUID and list parsers return an error. UUIDMap accepts arbitrary
 * text by trying ParseUUID first and deriving a name-based UUID when that fails. Byte-level hex
 * decoding is left to HexDecode.
 */
#include "core/common/utils/utils.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "core/common/format/format.h"
#include "core/common/utils/hash.h"

namespace core::utils {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Vertical tab is left out, as in RE2's \s.
bool IsRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A decimal int64 with optional sign, like a strict integer parse.
bool ParseInt64(std::string_view s, int64_t& out) {
  // Leaves out untouched on failure; a sign without digits fails too.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return false;
    }
    // 2^63 may pass here because it is the magnitude of the lowest int64; without a minus sign,
    // the check after the loop rejects it.
    if (v > (uint64_t{1} << 63)) return false;
  }
  if (!neg && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  // Negating while still unsigned avoids overflow for 2^63, which has no positive int64 form.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

// Appends v as unquoted text, calling itself for nested values: ["a",{"k":1}] becomes [a
// map[k:1]], and null becomes <nil>.
void AppendDefaultText(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::string: out += v.get_ref<const std::string&>(); break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case T::number_float: out += Sprintf("%v", v.get<double>()); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDefaultText(out, e);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        AppendDefaultText(out, it.value());
      }
      out.push_back(']');
      break;
    }
    default: out += "<nil>"; break;
  }
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  // The added unit keeps the second call from parsing as an integer, so the recursion is one level
  // deep. "100" gives 100 * 1000000 / 8 = 12500000. A negative number ends as 0, since its minus
  // sign is no digit.
  if (ParseInt64(s, n)) {
    // A bare number means megabits per second.
    const std::string t = std::to_string(n) + " Mbps";
    return StringToBps(t);
  }
  // ^(\d+)\s*([KMGT]?)([Bb])ps$
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsRE2Space(s[i])) ++i;
  // Prefixes are powers of 1000 and upper case only; without one the unit stays 1, as in "800
  // bps".
  uint64_t unit = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': unit = 1000ULL; ++i; break;
      case 'M': unit = 1000000ULL; ++i; break;
      case 'G': unit = 1000000000ULL; ++i; break;
      case 'T': unit = 1000000000000ULL; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  const bool bits = s[i] == 'b';
  // Nothing may follow "ps", not even a space.
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t num = 0;
  for (char c : digits) {
    // The bound leaves room for ten times num plus any digit; beyond it the number is capped
    // instead of wrapping.
    if (num > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      num = std::numeric_limits<uint64_t>::max();
      break;
    }
    num = num * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t r = SaturatingMul(num, unit);
  // The result is in bytes: "8 Kbps" gives 8000 / 8 = 1000, but "8 KBps" gives 8000. A product
  // that was capped is divided as well.
  if (bits) r /= 8;
  return r;
}

std::string UUID::String() const {
  // 8-4-4-4-12 hex digits, written in place (one allocation: every connection's
  // tracker names itself with this).
  static constexpr char kHex[] = "0123456789abcdef";
  // The dashes are already in place, so the loop only steps over them before bytes 4, 6, 8 and 10.
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < b_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = kHex[b_[i] >> 4];
    out[o++] = kHex[b_[i] & 0x0F];
  }
  return out;
}

Result<UUID> ParseUUID(std::string_view s) {
  const std::string_view original = s;
  // The error quotes the text as given, before a prefix or braces are cut off.
  auto bad = [&] { return Errorf("uuid: incorrect UUID format in string %q", original); };
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return bad();
      } else {
        hex.push_back(s[i]);
      }
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return bad();
  }
  std::array<uint8_t, 16> b{};
  // Both forms leave 32 characters in hex, so only a non-hexadecimal one, such as a misplaced
  // dash, can fail here.
  if (auto r = HexDecode(b, hex); !r.ok() || *r != 16) return bad();
  return UUID(b);
}

UUID NewUUIDV4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

// The same namespace and name give the same UUID: the namespace's 16 bytes and the name are hashed
// with SHA-1, and the first 16 of the 20 digest bytes are kept before version and variant are set.
UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  std::string data(reinterpret_cast<const char*>(ns.Bytes().data()), 16);
  data += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

// Text that is no UUID still maps to a repeatable one, with the default UUID as namespace.
UUID UUIDMap(std::string_view s) {
  if (auto u = ParseUUID(s); u.ok()) return *u;
  return NewUUIDV5(UUID(), s);
}

// A lone string becomes a list of one. Array elements need not be strings: ["a",1,true] gives "a",
// "1", "true".
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return Error::New("value format error, must be string or array");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    std::string t;
    AppendDefaultText(t, e);
    out.push_back(std::move(t));
  }
  return out;
}

// Reverses code points, not bytes, so multi-byte characters survive. Replacing an invalid byte
// takes three bytes, so the result can outgrow the reserved size.
std::string Reverse(std::string_view s) {
  std::vector<int32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // An invalid byte decodes as -1, which AppendRune writes as U+FFFD.
    auto [r, n] = core::DecodeRune(s, i);
    runes.push_back(r);
    i += n;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) core::AppendRune(out, *it);
  return out;
}

// Does not return, and abort runs no destructors or exit handlers.
void AbortOperationFailed() {
  std::fputs("operation failed\n", stderr);
  std::abort();
}

}  // namespace core::utils
