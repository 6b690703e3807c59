// Sealing helpers for the VLESS encryption and Vision fuzzers: the fuzzer's bytes
// become records under a fixed united key, so the readers get past authentication.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/vless/encryption/common.h"

namespace fuzzing {

namespace enc = core::vless::encryption;

inline const std::vector<uint8_t>& FixedUnitedKey() {
  static const std::vector<uint8_t> k(96, 0x42);
  return k;
}
inline const std::vector<uint8_t>& FixedContext() {
  static const std::vector<uint8_t> c(16, 0x24);
  return c;
}

// Appends records of at most `chunk` plaintext bytes each (1..8192) to wire; with
// `mask`, their headers are masked as XorConn does.
inline void SealRecords(const uint8_t* data, size_t size, size_t chunk, bool useAES, std::vector<uint8_t>& wire,
                        enc::CTR* mask = nullptr) {
  auto aead = enc::NewAEAD(FixedContext(), FixedUnitedKey(), useAES);
  chunk = std::clamp<size_t>(chunk, 1, enc::kMaxPlain);
  for (size_t off = 0; off < size; off += chunk) {
    const size_t n = std::min(chunk, size - off);
    const size_t at = wire.size();
    wire.resize(at + enc::kHeaderSize + n + enc::kOverhead);
    enc::EncodeHeader(wire.data() + at, n + enc::kOverhead);
    aead->Seal(wire.data() + at + enc::kHeaderSize, nullptr, {data + off, n}, {wire.data() + at, enc::kHeaderSize});
    if (mask) mask->XORKeyStream(wire.data() + at, enc::kHeaderSize);
  }
}

}  // namespace fuzzing
