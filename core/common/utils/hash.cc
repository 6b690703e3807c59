#include "core/common/utils/hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "core/common/format/format.h"

namespace core::utils {
namespace {

// OpenSSL keeps per-thread state that it makes on first use. Made on a worker thread of
// the runtime or of the blocking pool, that state outlives the thread's owner's view of
// it and shows as a leak at exit; made here, at load time on the main thread, it is the
// main thread's and is released by OpenSSL's own clean-up.
[[maybe_unused]] const bool kCryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

uint64_t DrawSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (uint64_t{rd()} << 32) ^ rd();
  return s;
}

const uint64_t kSeed = DrawSeed();

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMul2 = 0xBF58476D1CE4E5B9ULL;
constexpr uint64_t kMul3 = 0x94D049BB133111EBULL;

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= kMul2;
  x ^= x >> 27;
  x *= kMul3;
  x ^= x >> 31;
  return x;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  // "%#U" of the byte as a code point: U+0067 'g', the character only when printable.
  std::string text = Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
  const bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    text += " '";
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    text += "'";
  }
  return Error::New(std::move(text));
}

}  // namespace

uint64_t MapHash(std::string_view s) {
  uint64_t h = kSeed ^ (static_cast<uint64_t>(s.size()) * kMul1);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    h = Mix(h ^ (chunk * kMul1)) + kMul1;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < s.size(); ++k) tail |= uint64_t{static_cast<uint8_t>(s[i + k])} << (8 * k);
  return Mix(h ^ (tail * kMul1) ^ kSeed);
}

std::array<uint8_t, 8> GlobalID(std::string_view s) {
  const uint64_t h = MapHash(s);
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

bool HashType::IsValid() const {
  for (uint8_t b : md5_) {
    if (b != 0) return true;
  }
  return false;
}

std::string HashType::String() const { return HexEncode(md5_); }

Error HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != 16) return Error::New("invalid hash length");
  std::array<uint8_t, 16> tmp{};
  auto r = HexDecode(tmp, text);
  if (!r.ok()) return r.error();
  md5_ = tmp;
  return Error();
}

Error HashType::UnmarshalBinary(std::span<const uint8_t> b) {
  if (b.size() != 16) return Error::New("invalid hash length");
  std::memcpy(md5_.data(), b.data(), 16);
  return Error();
}

HashType MakeHash(std::span<const uint8_t> data) {
  HashType h;
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.md5_.data(), &len, EVP_md5(), nullptr);
  return h;
}

Result<size_t> HexDecode(std::span<uint8_t> dst, std::string_view src) {
  size_t i = 0, j = 1;
  for (; j < src.size(); j += 2) {
    const auto p = static_cast<unsigned char>(src[j - 1]), q = static_cast<unsigned char>(src[j]);
    const int a = HexValue(p);
    if (a < 0) return InvalidByte(p);
    const int b = HexValue(q);
    if (b < 0) return InvalidByte(q);
    if (i >= dst.size()) return Error::New("encoding/hex: destination too short");
    dst[i++] = static_cast<uint8_t>((a << 4) | b);
  }
  if (src.size() % 2 == 1) {
    const auto last = static_cast<unsigned char>(src[j - 1]);
    if (HexValue(last) < 0) return InvalidByte(last);
    return Error::New("encoding/hex: odd length hex string");
  }
  return i;
}

std::string HexEncode(std::span<const uint8_t> src) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(src.size() * 2);
  for (uint8_t b : src) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace core::utils
