#include "core/common/crypto/chacha.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// The keystream one block at a time.
void XorBlocks(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter, int rounds,
               uint8_t* out, const uint8_t* in, size_t len) {
  uint8_t input[16];
  std::memcpy(input + 4, nonce.data(), 12);
  for (size_t off = 0; off < len; off += 64, counter++) {
    Store(input, counter);
    const auto ks = ChaChaBlock(key, std::span<const uint8_t, 16>(input, 16), rounds);
    const size_t step = std::min<size_t>(64, len - off);
    for (size_t i = 0; i < step; i++) out[off + i] = in[off + i] ^ ks[i];
  }
}

#if defined(__x86_64__)
// Four blocks in one 512-bit register per state row (a block's row in each
// 128-bit lane), two such sets interleaved: eight blocks per step, and one
// set for the last four blocks or fewer.
#define CORE_CHACHA_TARGET __attribute__((target("avx512f")))
#define CORE_CHACHA_INLINE __attribute__((target("avx512f"), always_inline)) inline

struct Rows {
  __m512i a, b, c, d;
};

CORE_CHACHA_INLINE void Half(Rows& r) {
  r.a = _mm512_add_epi32(r.a, r.b);
  r.d = _mm512_rol_epi32(_mm512_xor_si512(r.d, r.a), 16);
  r.c = _mm512_add_epi32(r.c, r.d);
  r.b = _mm512_rol_epi32(_mm512_xor_si512(r.b, r.c), 12);
  r.a = _mm512_add_epi32(r.a, r.b);
  r.d = _mm512_rol_epi32(_mm512_xor_si512(r.d, r.a), 8);
  r.c = _mm512_add_epi32(r.c, r.d);
  r.b = _mm512_rol_epi32(_mm512_xor_si512(r.b, r.c), 7);
}

// One double round: columns, then diagonals (each row turned into place and back).
CORE_CHACHA_INLINE void DoubleRound(Rows& r) {
  Half(r);
  r.b = _mm512_shuffle_epi32(r.b, static_cast<_MM_PERM_ENUM>(0x39));
  r.c = _mm512_shuffle_epi32(r.c, static_cast<_MM_PERM_ENUM>(0x4E));
  r.d = _mm512_shuffle_epi32(r.d, static_cast<_MM_PERM_ENUM>(0x93));
  Half(r);
  r.b = _mm512_shuffle_epi32(r.b, static_cast<_MM_PERM_ENUM>(0x93));
  r.c = _mm512_shuffle_epi32(r.c, static_cast<_MM_PERM_ENUM>(0x4E));
  r.d = _mm512_shuffle_epi32(r.d, static_cast<_MM_PERM_ENUM>(0x39));
}

// The four blocks of r (input added back) in order into ks[256].
CORE_CHACHA_INLINE void Emit(const Rows& r, const Rows& s, uint8_t* ks) {
  const __m512i a = _mm512_add_epi32(r.a, s.a), b = _mm512_add_epi32(r.b, s.b);
  const __m512i c = _mm512_add_epi32(r.c, s.c), d = _mm512_add_epi32(r.d, s.d);
  const __m512i t0 = _mm512_shuffle_i32x4(a, b, 0x44), t1 = _mm512_shuffle_i32x4(a, b, 0xEE);
  const __m512i t2 = _mm512_shuffle_i32x4(c, d, 0x44), t3 = _mm512_shuffle_i32x4(c, d, 0xEE);
  _mm512_storeu_si512(ks, _mm512_shuffle_i32x4(t0, t2, 0x88));
  _mm512_storeu_si512(ks + 64, _mm512_shuffle_i32x4(t0, t2, 0xDD));
  _mm512_storeu_si512(ks + 128, _mm512_shuffle_i32x4(t1, t3, 0x88));
  _mm512_storeu_si512(ks + 192, _mm512_shuffle_i32x4(t1, t3, 0xDD));
}

CORE_CHACHA_INLINE void XorInto(uint8_t* out, const uint8_t* in, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm512_storeu_si512(out + i, _mm512_xor_si512(_mm512_loadu_si512(in + i), _mm512_loadu_si512(ks + i)));
  }
  for (; i < n; i++) out[i] = in[i] ^ ks[i];
}

// Four little-endian words in each 128-bit lane.
CORE_CHACHA_INLINE __m512i Row(const uint8_t* p) {
  return _mm512_set4_epi32(static_cast<int>(Load(p + 12)), static_cast<int>(Load(p + 8)), static_cast<int>(Load(p + 4)),
                           static_cast<int>(Load(p)));
}

// The counter advanced by n in every lane.
CORE_CHACHA_INLINE __m512i Step(size_t n) {
  const int v = static_cast<int>(n);
  return _mm512_set_epi32(0, 0, 0, v, 0, 0, 0, v, 0, 0, 0, v, 0, 0, 0, v);
}

// Sets of four blocks from the state s on (the counter four more per set),
// their rounds interleaved: one set alone waits on its own chain of
// dependent steps, several fill the vector unit.
template <size_t... J>
CORE_CHACHA_INLINE void SetsOf(const Rows& s, int rounds, uint8_t* ks, std::index_sequence<J...>) {
  const __m512i d[sizeof...(J)] = {_mm512_add_epi32(s.d, Step(4 * J))...};
  Rows x[sizeof...(J)] = {Rows{s.a, s.b, s.c, d[J]}...};
  for (int i = 0; i < rounds; i += 2) (DoubleRound(x[J]), ...);
  (Emit(x[J], Rows{s.a, s.b, s.c, d[J]}, ks + 256 * J), ...);
}

// Keystream for `blocks` blocks (at most kMaxSets sets of four) into ks.
constexpr size_t kMaxSets = 5;
CORE_CHACHA_INLINE size_t Keystream(const Rows& s, int rounds, size_t blocks, uint8_t* ks) {
  const size_t sets = std::min(kMaxSets, (blocks + 3) / 4);
  switch (sets) {
    case 1: SetsOf(s, rounds, ks, std::make_index_sequence<1>{}); break;
    case 2: SetsOf(s, rounds, ks, std::make_index_sequence<2>{}); break;
    case 3: SetsOf(s, rounds, ks, std::make_index_sequence<3>{}); break;
    case 4: SetsOf(s, rounds, ks, std::make_index_sequence<4>{}); break;
    default: SetsOf(s, rounds, ks, std::make_index_sequence<5>{}); break;
  }
  return sets;
}

CORE_CHACHA_INLINE Rows Initial(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter) {
  // Each row's four words in every lane, the counter one more per lane.
  Rows s;
  s.a = _mm512_set4_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865);
  s.b = Row(key.data());
  s.c = Row(key.data() + 16);
  s.d = _mm512_add_epi32(_mm512_set4_epi32(static_cast<int>(Load(nonce.data() + 8)), static_cast<int>(Load(nonce.data() + 4)),
                                           static_cast<int>(Load(nonce.data())), static_cast<int>(counter)),
                         _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  return s;
}

// skip: keystream bytes dropped before the first XORed one (the one-time key
// block of the AEAD). With a sink, its first 32 bytes go to the sink's Key,
// and each piece of ciphertext to its Text (out after the XOR when sealing,
// in before it when opening).
CORE_CHACHA_TARGET void XorWide(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter,
                                int rounds, uint8_t* out, const uint8_t* in, size_t len, size_t skip, ChaChaPolySink* sink,
                                bool seal) {
  Rows s = Initial(key, nonce, counter);
  alignas(64) uint8_t ks[256 * kMaxSets];
  while (len > 0 || skip > 0) {
    const size_t sets = Keystream(s, rounds, (skip + len + 63) / 64, ks);
    if (sink != nullptr && skip > 0) sink->Key(ks);
    const size_t n = std::min(len, 256 * sets - skip);
    if (sink != nullptr && !seal && n > 0) sink->Text(in, n);
    XorInto(out, in, ks + skip, n);
    if (sink != nullptr && seal && n > 0) sink->Text(out, n);
    skip = 0;
    out += n;
    in += n;
    len -= n;
    s.d = _mm512_add_epi32(s.d, Step(4 * sets));
  }
  std::memset(ks, 0, sizeof ks);
}
#undef CORE_CHACHA_TARGET
#undef CORE_CHACHA_INLINE

bool HaveWideVectors() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return false;  // OSXSAVE
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6) != 0xE6) return false;  // the OS saves the SSE, AVX and AVX-512 state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 16)) != 0;  // AVX-512F
}
#endif

}  // namespace

bool ChaChaWide() {
#if defined(__x86_64__)
  static const bool wide = HaveWideVectors();
  return wide;
#else
  return false;
#endif
}

void ChaChaXor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter, int rounds,
               uint8_t* out, const uint8_t* in, size_t len) {
#if defined(__x86_64__)
  // A single block is the scalar code's: the four-block step computes more than it saves.
  if (len > 64 && ChaChaWide()) return XorWide(key, nonce, counter, rounds, out, in, len, 0, nullptr, false);
#endif
  XorBlocks(key, nonce, counter, rounds, out, in, len);
}

void ChaChaPolyXor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, int rounds, bool seal,
                   ChaChaPolySink& sink, uint8_t* out, const uint8_t* in, size_t len) {
#if defined(__x86_64__)
  if (ChaChaWide()) return XorWide(key, nonce, 0, rounds, out, in, len, 64, &sink, seal);
#endif
  uint8_t input[16] = {};
  std::memcpy(input + 4, nonce.data(), 12);
  auto block = ChaChaBlock(key, std::span<const uint8_t, 16>(input, 16), rounds);
  sink.Key(block.data());
  std::memset(block.data(), 0, block.size());
  if (!seal && len > 0) sink.Text(in, len);
  XorBlocks(key, nonce, 1, rounds, out, in, len);
  if (seal && len > 0) sink.Text(out, len);
}

namespace {
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
using U128 = unsigned __int128;
}  // namespace

Poly1305::Poly1305(const uint8_t key[32])
    : r0_(Load64(key) & 0x0ffffffc0fffffffULL),
      r1_(Load64(key + 8) & 0x0ffffffc0ffffffcULL),
      // r1 is a multiple of 4, so 2^130 = 5 folds its product with the top limb into 5/4 r1.
      s1_(r1_ + (r1_ >> 2)),
      pad0_(Load64(key + 16)),
      pad1_(Load64(key + 24)) {}

Poly1305::~Poly1305() {
  volatile uint64_t* p[] = {&r0_, &r1_, &s1_, &h0_, &h1_, &h2_, &pad0_, &pad1_};
  for (volatile uint64_t* v : p) *v = 0;
}

// h = (h + m + 2^128) * r, reduced partially: h2 stays a few bits.
void Poly1305::Block(const uint8_t* m) {
  U128 t = static_cast<U128>(h0_) + Load64(m);
  h0_ = static_cast<uint64_t>(t);
  t = static_cast<U128>(h1_) + Load64(m + 8) + static_cast<uint64_t>(t >> 64);
  h1_ = static_cast<uint64_t>(t);
  h2_ += static_cast<uint64_t>(t >> 64) + 1;
  const U128 d0 = static_cast<U128>(h0_) * r0_ + static_cast<U128>(h1_) * s1_;
  U128 d1 = static_cast<U128>(h0_) * r1_ + static_cast<U128>(h1_) * r0_ + h2_ * s1_;
  uint64_t d2 = h2_ * r0_;
  h0_ = static_cast<uint64_t>(d0);
  d1 += static_cast<uint64_t>(d0 >> 64);
  h1_ = static_cast<uint64_t>(d1);
  d2 += static_cast<uint64_t>(d1 >> 64);
  // The bits from 2^130 up, times 5, back into the bottom.
  const uint64_t c = (d2 >> 2) + (d2 & ~uint64_t{3});
  h2_ = d2 & 3;
  t = static_cast<U128>(h0_) + c;
  h0_ = static_cast<uint64_t>(t);
  t = static_cast<U128>(h1_) + static_cast<uint64_t>(t >> 64);
  h1_ = static_cast<uint64_t>(t);
  h2_ += static_cast<uint64_t>(t >> 64);
}

void Poly1305::UpdatePadded(const uint8_t* p, size_t n) {
  for (; n >= 16; p += 16, n -= 16) Block(p);
  if (n > 0) {
    uint8_t last[16] = {};
    std::memcpy(last, p, n);
    Block(last);
  }
}

void Poly1305::Final(uint8_t tag[16]) {
  // h mod 2^130 - 5: h + 5 reaches 2^130 exactly when h is at least p.
  U128 t = static_cast<U128>(h0_) + 5;
  const uint64_t g0 = static_cast<uint64_t>(t);
  t = static_cast<U128>(h1_) + static_cast<uint64_t>(t >> 64);
  const uint64_t g1 = static_cast<uint64_t>(t);
  const uint64_t g2 = h2_ + static_cast<uint64_t>(t >> 64);
  const uint64_t mask = 0 - (g2 >> 2);
  const uint64_t f0 = (h0_ & ~mask) | (g0 & mask), f1 = (h1_ & ~mask) | (g1 & mask);
  t = static_cast<U128>(f0) + pad0_;
  Store64(tag, static_cast<uint64_t>(t));
  Store64(tag + 8, f1 + pad1_ + static_cast<uint64_t>(t >> 64));
}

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
