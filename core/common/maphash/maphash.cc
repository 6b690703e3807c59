/*
 * Makes random seeds and hashes byte strings with them. Seeds come from one process-wide atomic
 * counter, started from random_device and scrambled at each draw. Bytes loads the input into two
 * words, by a path chosen on length, and folds them with the seed.
 */
#include "core/common/maphash/maphash.h"

#include <atomic>
#include <cstring>
#include <random>

namespace core::maphash {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;

inline uint64_t Read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t SplitMix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::atomic<uint64_t>& SeedState() {
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  return state;
}

}  // namespace

uint64_t MakeSeed() {
  for (;;) {
    // Adding kGamma again turns the old value from fetch_add into the new state. SplitMix is
    // invertible, so distinct states give distinct seeds and only one state yields 0.
    uint64_t s = SplitMix(SeedState().fetch_add(kGamma, std::memory_order_relaxed) + kGamma);
    if (s != 0) return s;
  }
}

uint64_t Bytes(uint64_t seed, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  seed ^= Fold(seed ^ kP0, kP1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // off is 0, 4 or 8, so the four reads overlap to cover all bytes: length 10 reads at 0, 4, 6
      // and 2.
      const size_t off = (len >> 3) << 2;
      a = (Read32(p) << 32) | Read32(p + off);
      b = (Read32(p + len - 4) << 32) | Read32(p + len - 4 - off);
    } else if (len > 0) {
      a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
    }
  } else {
    size_t i = len;
    while (i > 16) {
      seed = Fold(Read64(p) ^ kP1, Read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = Read64(p + i - 16);
    b = Read64(p + i - 8);
  }
  a ^= kP1;
  b ^= seed;
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  a = static_cast<uint64_t>(r);
  b = static_cast<uint64_t>(r >> 64);
  return Fold(a ^ kP0 ^ len, b ^ kP1 ^ kP2);
}

}  // namespace core::maphash
