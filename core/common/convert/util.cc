// The base64 forms, the unique names, the random host and user agent, and the
// Shadowsocks method check of the converter.
#include <array>
#include <mutex>
#include <random>

#include "core/common/convert/convert.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/utils.h"
#include "core/common/format/format.h"

namespace core::convert {

namespace internal {

namespace {

// Digit values of both alphabets; kBreak for "\r" and "\n", kFill for "=", kBad otherwise.
constexpr int8_t kBad = -1, kBreak = -2, kFill = -3;
// Wraps the array because a function cannot return a bare one. Entries are signed so the three
// negative marks fit beside the digits 0 to 63.
struct DigitTable {
  int8_t v[256];
};
constexpr DigitTable MakeTable(bool urlAlphabet) {
  DigitTable t{};
  for (int c = 0; c < 256; ++c) {
    const int d = utils::Base64Value(static_cast<char>(c));
    // Folds every negative answer into kBad, so none can be mistaken for kBreak or kFill.
    t.v[c] = static_cast<int8_t>(d < 0 ? kBad : d);
  }
  // The two alphabets differ only in digits 62 and 63, so "+" and "/" go out and "-" and "_" come
  // in.
  if (urlAlphabet) {
    t.v[static_cast<unsigned char>('+')] = kBad;
    t.v[static_cast<unsigned char>('/')] = kBad;
    t.v[static_cast<unsigned char>('-')] = 62;
    t.v[static_cast<unsigned char>('_')] = 63;
  }
  t.v[static_cast<unsigned char>('\r')] = kBreak;
  t.v[static_cast<unsigned char>('\n')] = kBreak;
  t.v[static_cast<unsigned char>('=')] = kFill;
  return t;
}
constexpr DigitTable kStdDigits = MakeTable(false);
constexpr DigitTable kURLDigits = MakeTable(true);

constexpr std::string_view kUserAgents[] = {
#include "core/common/convert/useragents.inc"
};

// Each entry starts with "." or "-", so RandHost can append it to its label without a separator. A
// new entry must do the same.
constexpr std::string_view kHostSuffixes[] = {
    "-cdn.aliyuncs.com",   ".cloudfront.net",       ".akamaized.net",         ".azureedge.net",
    ".blob.core.windows.net", ".s3.amazonaws.com", ".storage.googleapis.com", ".fastly.net",
    ".cdn.cloudflare.net", ".b-cdn.net",            ".kxcdn.com",             ".edgekey.net",
    ".edgesuite.net",      ".llnwd.net",            ".r2.dev",                ".file.myqcloud.com",
    ".oss-cn-hangzhou.aliyuncs.com", ".digitaloceanspaces.com", ".backblazeb2.com", ".wasabisys.com",
};

// One generator per thread, seeded at its first use there, so callers need no lock. The reference
// must not be handed to another thread.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

}  // namespace

// Decodes groups of four digits into three bytes, with a fast loop for unbroken groups and a
// slower one for line breaks, padding and the tail. Without "padded" a "=" fails; with it a short
// last group must have its fill. On failure ok is false and out still holds the bytes decoded so
// far, so callers test ok first.
Decoded DecodeForm(std::string_view text, bool urlAlphabet, bool padded) {
  const int8_t* digits = urlAlphabet ? kURLDigits.v : kStdDigits.v;
  Decoded d;
  // An upper bound: three bytes for each full four characters, plus room for a short tail. The
  // writes through "out" are unchecked and rely on it; done() cuts the string to the bytes
  // written.
  d.out.resize(text.size() / 4 * 3 + 3);
  char* out = d.out.data();
  const size_t size = text.size();
  size_t i = 0;
  auto done = [&](bool ok) {
    d.out.resize(static_cast<size_t>(out - d.out.data()));
    d.ok = ok;
    return std::move(d);
  };
  auto skipBreaks = [&] {
    while (i < size && digits[static_cast<unsigned char>(text[i])] == kBreak) ++i;
  };
  for (;;) {
    // The common case: four digits in a row.
    while (i + 4 <= size) {
      // The cast to unsigned char keeps bytes above 0x7f from becoming negative indexes.
      const int a = digits[static_cast<unsigned char>(text[i])], b = digits[static_cast<unsigned char>(text[i + 1])],
                c = digits[static_cast<unsigned char>(text[i + 2])], e = digits[static_cast<unsigned char>(text[i + 3])];
      // The sign bit survives the OR, so one test finds a mark among the four. Nothing has been
      // consumed yet, and the slow loop below reads the same characters again.
      if ((a | b | c | e) < 0) break;
      const uint32_t bits = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                            static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(e);
      *out++ = static_cast<char>(bits >> 16);
      *out++ = static_cast<char>((bits >> 8) & 0xff);
      *out++ = static_cast<char>(bits & 0xff);
      i += 4;
    }
    int vals[4];
    int n = 0;
    bool sawPad = false;
    while (n < 4) {
      skipBreaks();
      if (i == size) break;
      const int v = digits[static_cast<unsigned char>(text[i])];
      if (v == kFill) {
        // Padding ends the text: "xx==" or "xxx=", then line breaks only.
        if (!padded || n < 2) return done(false);
        ++i;
        // Two digits need two fills, and line breaks may stand between them; three digits need
        // one.
        if (n == 2) {
          skipBreaks();
          if (i == size || text[i] != '=') return done(false);
          ++i;
        }
        sawPad = true;
        break;
      }
      if (v < 0) return done(false);
      vals[n++] = v;
      ++i;
    }
    if (n == 0) return done(true);
    // One digit holds 6 bits, less than a byte.
    if (n == 1) return done(false);
    if (n < 4 && padded && !sawPad) return done(false);  // a padded form needs its fill
    uint32_t bits = 0;
    // Absent digits count as zero bits. "TWE=" has the digits 19, 22 and 4 and gives the two bytes
    // "Ma"; "TQ==" gives just "M". Leftover low bits are dropped unchecked, so "TR==" gives "M"
    // too.
    for (int k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<uint32_t>(k < n ? vals[k] : 0);
    *out++ = static_cast<char>(bits >> 16);
    if (n > 2) *out++ = static_cast<char>((bits >> 8) & 0xff);
    if (n > 3) *out++ = static_cast<char>(bits & 0xff);
    if (n < 4) {
      // Only line breaks may follow the last group; its bytes stay either way.
      skipBreaks();
      // A full group goes round the loop again; a short one must be the last.
      return done(i == size);
    }
  }
}

// Tries the unpadded standard form, then the padded one. Text without "=" is settled by the first
// pass, since the second accepts nothing more there.
Decoded tryDecodeBase64(std::string_view text) {
  Decoded raw = DecodeForm(text, false, false);
  if (raw.ok) return raw;
  return DecodeForm(text, false, true);
}

// Swaps the two characters in place and leaves any "=" as it is, so the length does not change.
std::string urlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Takes the unpadded URL form only. A failure and an empty text both give an empty string.
std::string decodeUrlSafe(std::string_view text) {
  Decoded d = DecodeForm(text, true, false);
  return d.ok ? std::move(d.out) : std::string();
}

// The first use of a name returns it unchanged and stores 0; later uses count up, so "a" is
// followed by "a-01" and "a-02". The registry must be shared by all the links whose names are to
// differ.
std::string uniqueName(NameRegistry& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  ++it->second;
  return Sprintf("%s-%02d", name, static_cast<int64_t>(it->second));
}

std::span<const std::string_view> UserAgents() { return kUserAgents; }
std::span<const std::string_view> HostSuffixes() { return kHostSuffixes; }

// Replaces the value where the key already stands, keeping its place, and appends otherwise.
// Callers rely on this to write a default first and override it later.
void Put(structure::Map& m, std::string_view key, structure::Value v) {
  for (auto& [k, e] : m) {
    if (k.IsString() && k.AsString() == key) {
      e = std::move(v);
      return;
    }
  }
  m.emplace_back(structure::Value(key), std::move(v));
}

// The pointer leads into the map, so it must not outlive the map or be kept across a change to it.
// Null means the key is absent.
const structure::Value* Get(const structure::Map& m, std::string_view key) {
  for (const auto& [k, e] : m) {
    if (k.IsString() && k.AsString() == key) return &e;
  }
  return nullptr;
}

}  // namespace internal

using internal::Decoded;
using internal::DecodeForm;

Result<std::string> TryDecodeBase64(std::string_view text) {
  // A length divisible by four selects the padded form for both alphabets, any other length the
  // unpadded one. "TWFu" passes as padded because a full last group needs no fill.
  const bool whole = text.size() % 4 == 0;
  Decoded a = DecodeForm(text, false, whole);
  if (a.ok) return std::move(a.out);
  Decoded b = DecodeForm(text, true, whole);
  if (b.ok) return std::move(b.out);
  return Error::New(std::string("invalid base64-encoded string"));
}

// Text that does not decode comes back unchanged, so callers may pass plain text as well.
std::string DecodeBase64(std::string_view text) {
  Decoded d = internal::tryDecodeBase64(text);
  return d.ok ? std::move(d.out) : std::string(text);
}

std::string RandUserAgent() {
  auto list = internal::UserAgents();
  // Both bounds are inclusive, hence the minus one; an empty list would wrap it round.
  std::uniform_int_distribution<size_t> pick(0, list.size() - 1);
  return std::string(list[pick(internal::Rng())]);
}

void SetUserAgent(httpclient::Header& headers) {
  // Names are compared in canonical form, so "user-agent" counts too. One non-empty value is
  // enough to leave the headers untouched.
  const std::string key = httpclient::CanonicalHeaderKey("User-Agent");
  for (const auto& [k, v] : headers) {
    if (httpclient::CanonicalHeaderKey(k) == key && !v.empty()) return;
  }
  // Any empty values go; one random agent takes their place.
  std::erase_if(headers, [&key](const auto& p) { return httpclient::CanonicalHeaderKey(p.first) == key; });
  headers.emplace_back(key, RandUserAgent());
}

std::string RandHost() {
  const auto id = utils::NewUUIDV4().Bytes();
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string enc;
  for (size_t i = 0; i < id.size(); i += 3) {
    uint32_t bits = static_cast<uint32_t>(id[i]) << 16;
    if (i + 1 < id.size()) bits |= static_cast<uint32_t>(id[i + 1]) << 8;
    if (i + 2 < id.size()) bits |= id[i + 2];
    const size_t rem = id.size() - i;
    // One left-over byte gives two digits and two give three, without fill: 16 bytes make five
    // groups of four and then two digits, 22 in all.
    const size_t digits = rem >= 3 ? 4 : rem + 1;
    for (size_t k = 0; k < digits; ++k) enc.push_back(kAlphabet[(bits >> (18 - 6 * k)) & 63]);
  }
  std::string s;
  for (char c : enc) {
    if (c == '-' || c == '_') continue;
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Sixteen random bytes leave 22 digits; with fewer than 8 left after the removals
  // (practically never) the text is padded with digits of a fresh draw.
  while (s.size() < 8) s.push_back(static_cast<char>('a' + internal::Rng()() % 26));
  auto suffixes = internal::HostSuffixes();
  std::uniform_int_distribution<size_t> pick(0, suffixes.size() - 1);
  // Needs at least eight characters: substr(6, 2) throws on fewer than six, and size() - 8 would
  // wrap below eight. The label has 3 + 3 + 2 + 1 + 8 = 17 characters before the suffix.
  std::string host = s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8);
  host += suffixes[pick(internal::Rng())];
  return host;
}

namespace {

std::mutex verifierMu;
// Callers hold verifierMu while they use the reference.
MethodVerifier& Verifier() {
  static MethodVerifier v;
  return v;
}

// The key size of a 2022 method, 0 for any other method.
size_t Key2022Size(std::string_view method) {
  if (method == "2022-blake3-aes-128-gcm" || method == "2022-blake3-aes-128-ccm") return 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305" ||
      method == "2022-blake3-chacha8-poly1305" || method == "2022-blake3-aes-256-ccm") {
    return 32;
  }
  return 0;
}

// Names in the first list must match exactly, those in the second in any letter case. The password
// matters only for the 2022 methods, where each key must decode to the method's key size.
bool DefaultVerify(std::string_view method, std::string_view password) {
  static constexpr std::string_view kLibrary[] = {
      "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
      "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
      "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a"};
  static constexpr std::string_view kStream[] = {"RC4-MD5",     "AES-128-CTR", "AES-192-CTR", "AES-256-CTR",
                                                 "AES-128-CFB", "AES-192-CFB", "AES-256-CFB", "CHACHA20",
                                                 "CHACHA20-IETF", "XCHACHA20"};
  for (auto m : kLibrary) {
    if (m == method) return true;
  }
  for (auto m : kStream) {
    if (utils::EqualFoldASCII(m, method)) return true;
  }
  const size_t size = Key2022Size(method);
  if (size == 0) return false;
  // One key, or identity keys and the user key, joined by ":".
  std::string_view rest = password;
  for (;;) {
    std::string_view part = rest.substr(0, rest.find(':'));
    auto key = utils::DecodeBase64(part);
    if (!key || key->size() != size) return false;
    // No ":" was left, so this was the last key. An empty piece, as after a trailing ":", has
    // already failed the size check.
    if (part.size() == rest.size()) return true;
    rest.remove_prefix(part.size() + 1);
  }
}

}  // namespace

// An empty verifier brings DefaultVerify back.
void SetMethodVerifier(MethodVerifier verifier) {
  std::lock_guard lock(verifierMu);
  Verifier() = std::move(verifier);
}

bool VerifyMethod(std::string_view cipher, std::string_view password) {
  MethodVerifier v;
  {
    std::lock_guard lock(verifierMu);
    // Copies the verifier under the lock and calls it after release, so a slow one blocks nobody
    // and one that calls SetMethodVerifier does not deadlock.
    v = Verifier();
  }
  return v ? v(cipher, password) : DefaultVerify(cipher, password);
}

}  // namespace core::convert
