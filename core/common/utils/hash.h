// Hashing helpers: the process-wide seeded string hash, the flow id derived from
// it, and the MD5 digest value HashType.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"

namespace core::utils {

// Seeded 64-bit hash of a text: equal texts hash equal within one process; the
// seed is drawn at start (never zero) and differs between processes.
uint64_t MapHash(std::string_view s);
// The MapHash of s, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view s);

// A 16-byte MD5 digest; all zeros stands for "no digest".
class HashType {
 public:
  static constexpr std::string_view kTypeName = "utils.HashType";
  HashType() = default;

  bool Equal(const HashType& o) const { return md5_ == o.md5_; }
  friend bool operator==(const HashType& a, const HashType& b) = default;
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  static constexpr int Len() { return 16; }
  bool IsValid() const;

  // 32 lower-case hexadecimal characters.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 or 33 characters decoded as hexadecimal (either case); otherwise
  // "invalid hash length". A failed decode leaves the value unchanged.
  Error UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes; otherwise "invalid hash length".
  Error UnmarshalBinary(std::span<const uint8_t> b);
  void WriteJSON(json::Writer& w) const { w.String(String()); }

  friend HashType MakeHash(std::span<const uint8_t> data);

 private:
  std::array<uint8_t, 16> md5_{};
};

// The MD5 digest of the bytes.
HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Go-compatible hexadecimal decoding errors and helper: decodes src into dst
// (dst.size() >= src.size() / 2), giving the number of bytes written or an error.
Result<size_t> HexDecode(std::span<uint8_t> dst, std::string_view src);
std::string HexEncode(std::span<const uint8_t> src);

}  // namespace core::utils
