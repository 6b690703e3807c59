/*
 * Builds version-4 UUIDs from a 64-bit Mersenne Twister kept per thread, so calls need no lock and
 * only the first on a thread pays for seeding.
 */
#include "core/common/utils/id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace core::utils {

UUID NewIDV4() {
  thread_local std::mt19937_64 gen = [] {
    std::array<uint32_t, 8> seed{};
    if (RAND_bytes(reinterpret_cast<uint8_t*>(seed.data()), static_cast<int>(sizeof seed)) != 1) {
      std::random_device rd;
      for (auto& x : seed) x = rd();
    }
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  std::array<uint8_t, 16> b{};
  const uint64_t hi = gen(), lo = gen();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  // Version 4 goes into the high half of byte 6 and the variant bits 10 into the top of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

}  // namespace core::utils
