#include "core/common/crypto/chacha.h"

namespace core::crypto {

namespace {

inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void Quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = Rotl(d ^ a, 16);
  c += d;
  b = Rotl(b ^ c, 12);
  a += b;
  d = Rotl(d ^ a, 8);
  c += d;
  b = Rotl(b ^ c, 7);
}

inline uint32_t Load(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void Store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void Init(uint32_t s[16], std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; i++) s[4 + i] = Load(key.data() + 4 * i);
  for (int i = 0; i < 4; i++) s[12 + i] = Load(input.data() + 4 * i);
}

void Rounds(uint32_t x[16], int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    Quarter(x[0], x[4], x[8], x[12]);
    Quarter(x[1], x[5], x[9], x[13]);
    Quarter(x[2], x[6], x[10], x[14]);
    Quarter(x[3], x[7], x[11], x[15]);
    Quarter(x[0], x[5], x[10], x[15]);
    Quarter(x[1], x[6], x[11], x[12]);
    Quarter(x[2], x[7], x[8], x[13]);
    Quarter(x[3], x[4], x[9], x[14]);
  }
}

}  // namespace

std::array<uint8_t, 64> ChaChaBlock(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input, int rounds) {
  uint32_t s[16], x[16];
  Init(s, key, input);
  for (int i = 0; i < 16; i++) x[i] = s[i];
  Rounds(x, rounds);
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; i++) Store(out.data() + 4 * i, x[i] + s[i]);
  return out;
}

std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce) {
  return HChaCha(key, nonce, 20);
}

std::array<uint8_t, 32> HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds) {
  uint32_t x[16];
  Init(x, key, nonce);
  Rounds(x, rounds);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 4; i++) Store(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; i++) Store(out.data() + 16 + 4 * i, x[12 + i]);
  return out;
}

}  // namespace core::crypto
