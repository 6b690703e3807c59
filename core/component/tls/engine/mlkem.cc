/*
 * Implements ML-KEM-768 and round-3 Kyber768 over polynomials of 256 coefficients mod 3329, and
 * pairs them with X25519 for TLS key shares. A seed expands into a matrix and small noise vectors,
 * which give a decapsulation key that carries its own encapsulation key. Encapsulation derives the
 * encryption randomness from the message, so decapsulation can decrypt, encrypt again and compare.
 * HybridShare is the client's side and ServerKeyExchange the server's; both cut the peer's share
 * and join the two secrets in the order X25519First gives. Ntt comes before MulAcc and InverseNtt
 * after it, and values stay below q between steps.
 */
#include "core/component/tls/engine/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace core::tls::engine {
namespace mlkem {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// Wipes a value of the stack when it goes out of scope.
template <typename T>
struct Wipe {
  // A reference, so the value must be declared before its Wipe: locals are destroyed in reverse
  // order, and the wipe then runs while the value still exists.
  T& v;
  ~Wipe() { OPENSSL_cleanse(&v, sizeof v); }
};

// Reduces at each step, so r * 17 stays below 3329 * 17 and cannot overflow.
constexpr uint16_t Pow17(int e) {
  uint32_t r = 1;
  for (int i = 0; i < e; ++i) r = r * 17 % kQ;
  return static_cast<uint16_t>(r);
}
// Reverses the low 7 bits, the order in which the butterflies use their roots: 1 becomes 64, 3
// becomes 96.
constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
struct Tables {
  // 17^BitRev7(i) mod q. Entry 0 is 1 and is not used by the transforms, which take entries 1 to
  // 127.
  uint16_t zetas[128];
  // 17^(2*BitRev7(i)+1) mod q, the constant of the i-th quadratic factor X^2 - gamma that MulAcc
  // reduces by. Entry 0 is 17, entry 1 is 17^129 = -17 = 3312.
  uint16_t gammas[128];
};
constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 128; ++i) {
    t.zetas[i] = Pow17(BitRev7(i));
    t.gammas[i] = Pow17(2 * BitRev7(i) + 1);
  }
  return t;
}
constexpr Tables kTables = MakeTables();

inline uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
inline uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + b); }
// Adds q before subtracting so the unsigned value cannot go below zero when b < q: Sub(2, 5) is
// 3331 - 5 = 3326.
inline uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// In-place forward transform in seven layers, len 128 down to 2. It stops at pairs because q has
// 256th but no 512th roots of unity, so the result is 128 polynomials of degree one, not 256
// separate values.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      // One root per block: 1 + 2 + 4 + ... + 64 = 127 of them, so i ends at 128.
      uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Undoes Ntt by running the layers backwards and taking the roots from 127 down to 1.
void InverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // The difference is taken as upper minus lower, the reverse of the usual order. That sign
        // cancels the minus in zetas[i] = -(inverse root), so no table of inverses is needed.
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubled the values, hence the factor 128. 128 * 3303 = 422784 = 127 *
  // 3329 + 1, so this multiplication removes it.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain.
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  // Multiplies pair by pair modulo X^2 - gamma: the a1*b1 term wraps into the constant coefficient
  // times gamma. acc must hold zero or a real starting value, since the product is added to it.
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kTables.gammas[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// Hashes the parts as one concatenated message. Only extendable-output digests honour outLen; a
// fixed digest writes its own size, so `out` must have room for that.
void Hash(const EVP_MD* md, std::initializer_list<ByteView> parts, uint8_t* out, size_t outLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (ByteView p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out, outLen);
  } else {
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
  EVP_MD_CTX_free(ctx);
}

// The 64 output bytes are used as two halves: rho and sigma in key generation, the secret and the
// encryption randomness in encapsulation.
void G(std::initializer_list<ByteView> in, uint8_t out[64]) { Hash(EVP_sha3_512(), in, out, 64); }
void H(ByteView in, uint8_t out[32]) { Hash(EVP_sha3_256(), {in}, out, 32); }
void J(std::initializer_list<ByteView> in, uint8_t out[32]) { Hash(EVP_shake256(), in, out, 32); }

// SampleNTT over SHAKE128(rho || j || i).
void SampleNtt(ByteView rho, uint8_t j, uint8_t i, Poly& a) {
  uint8_t idx[2] = {j, i};
  // 168 bytes is one SHAKE128 block. Five give 840 bytes, or 560 candidates, of which about 81%
  // (3329/4096) pass. If they fall short, the hash is redone at twice the length; longer output
  // starts with the same bytes, so the result does not depend on the retries.
  for (size_t len = 168 * 5;; len *= 2) {
    Bytes buf(len);
    Hash(EVP_shake128(), {rho, ByteView(idx, 2)}, buf.data(), len);
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates, low bits first: 01 23 45 gives 0x301 = 769 and
      // 0x452 = 1106.
      uint16_t d1 = static_cast<uint16_t>(buf[p] | (buf[p + 1] & 0x0f) << 8);
      uint16_t d2 = static_cast<uint16_t>(buf[p + 1] >> 4 | buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      // The second candidate needs its own bound check, as the first may just have filled the last
      // slot.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
}

// The matrix Â, or its transpose.
void Matrix(ByteView rho, bool transpose, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // The hash input is always column then row; transposing changes only where the polynomial is
      // stored, so both sides sample the same entries.
      SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), transpose ? a[j][i] : a[i][j]);
    }
  }
}

// SamplePolyCBD with eta 2 over PRF(s, b) = SHAKE256(s || b).
void Cbd2(ByteView s, uint8_t b, Poly& f) {
  uint8_t buf[128];
  Hash(EVP_shake256(), {s, ByteView(&b, 1)}, buf, sizeof buf);
  // Each coefficient uses one nibble: the sum of its two low bits minus the sum of its two high
  // bits, from -2 to 2. Nibble 1100 gives 0 - 2, stored as 3327.
  for (int i = 0; i < kN; ++i) {
    int bits = (buf[i / 2] >> (4 * (i % 2))) & 0x0f;
    int x = (bits & 1) + (bits >> 1 & 1);
    int y = (bits >> 2 & 1) + (bits >> 3 & 1);
    f[i] = static_cast<uint16_t>((x - y + kQ) % kQ);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Packs the coefficients as d-bit values, low bits first, into 32 * d bytes: 384 for d = 12, 320
// for 10, 128 for 4. Each must be below 2^d, or its extra bits would run into the next one.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Raw d-bit values (for d = 12 callers check or reduce them).
void Decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  // Keeps the d bits of one value; bits left over in acc belong to the next.
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Rounds x * 2^d / q to the nearest integer. The mask wraps the top of the range to 0: for d = 1,
// x = 3328 gives 8320 / 3329 = 2, which becomes 0.
inline uint16_t Compress(uint16_t x, int d) {
  return static_cast<uint16_t>(((static_cast<uint32_t>(x) << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
// Approximate inverse of Compress, rounded: bit 1 with d = 1 becomes (3329 + 1) >> 1 = 1665, about
// q/2.
inline uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

// K-PKE.Encrypt of `m` under ek with randomness r.
void PkeEncrypt(ByteView ek, const uint8_t m[32], ByteView r, uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; ++i) {
    Decode(ek.data() + kPolyBytes * i, 12, t[i]);
    for (auto& x : t[i]) x = Reduce(x);
  }
  ByteView rho = ek.subspan(kPolyBytes * kK, 32);
  std::array<Vec, kK> at;
  // Encryption needs the transpose of the matrix used in key generation; otherwise the products
  // would not cancel in PkeDecrypt.
  Matrix(rho, true, at);
  Vec y, e1;
  Poly e2;
  Wipe<Vec> wy{y}, we1{e1};
  Wipe<Poly> we2{e2};
  // Separates the noise draws made from the same r: 0 to 2 for y, 3 to 5 for e1, 6 for e2. Reusing
  // a number would repeat the same polynomial.
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) Cbd2(r, n++, y[i]);
  for (int i = 0; i < kK; ++i) Cbd2(r, n++, e1[i]);
  Cbd2(r, n, e2);
  for (auto& p : y) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAcc(u, at[i][j], y[j]);
    InverseNtt(u);
    // e1 was never transformed, so it is added only after InverseNtt. Compressing also brings
    // values under 2^10, as Encode requires.
    for (int k = 0; k < kN; ++k) u[k] = Compress(Add(u[k], e1[i][k]), kDu);
    Encode(u, kDu, c + 320 * i);
  }
  Poly v{};
  Wipe<Poly> wv{v};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InverseNtt(v);
  for (int k = 0; k < kN; ++k) {
    // Spreads each message bit to 0 or 1665, far enough apart to survive the noise.
    uint16_t mu = Decompress(static_cast<uint16_t>(m[k / 8] >> (k % 8) & 1), 1);
    v[k] = Compress(Add(Add(v[k], e2[k]), mu), kDv);
  }
  Encode(v, kDv, c + 320 * kK);
}

void PkeDecrypt(ByteView dkPke, ByteView c, uint8_t m[32]) {
  Vec u, s;
  Wipe<Vec> ws{s};
  for (int i = 0; i < kK; ++i) {
    Decode(c.data() + 320 * i, kDu, u[i]);
    for (auto& x : u[i]) x = Decompress(x, kDu);
    // The ciphertext carries u in the normal domain, while the key stores s already transformed;
    // only u needs Ntt.
    Ntt(u[i]);
    Decode(dkPke.data() + kPolyBytes * i, 12, s[i]);
    for (auto& x : s[i]) x = Reduce(x);
  }
  Poly w{}, v;
  Wipe<Poly> ww{w};
  for (int i = 0; i < kK; ++i) MulAcc(w, s[i], u[i]);
  InverseNtt(w);
  Decode(c.data() + 320 * kK, kDv, v);
  // The bits are ORed in below, so the buffer must start at zero.
  std::memset(m, 0, 32);
  for (int k = 0; k < kN; ++k) {
    // Removing s*u leaves the message term plus small noise. Compress to one bit then decides: 833
    // to 2496 reads as 1, values nearer 0 or q as 0.
    uint16_t x = Sub(Decompress(v[k], kDv), w[k]);
    m[k / 8] |= static_cast<uint8_t>(Compress(x, 1) << (k % 8));
  }
}

// Encaps_internal: (K, c) for the message m.
void EncapsInternal(ByteView ek, const uint8_t msg[32], Variant v, uint8_t* c, uint8_t key[32]) {
  uint8_t m[32], h[32], kr[64];
  if (v == Variant::kKyber) {
    // Kyber encrypts the hash of the message, so decapsulation recovers that hash and does not
    // hash it again.
    H(ByteView(msg, 32), m);
  } else {
    std::memcpy(m, msg, 32);
  }
  H(ek, h);
  G({ByteView(m, 32), ByteView(h, 32)}, kr);
  // The second half of kr drives all the noise, making the ciphertext a function of ek and m
  // alone. Decapsulate relies on this to rebuild it.
  PkeEncrypt(ek, m, ByteView(kr + 32, 32), c);
  if (v == Variant::kKyber) {
    uint8_t hc[32];
    H(ByteView(c, kCiphertextSize), hc);
    J({ByteView(kr, 32), ByteView(hc, 32)}, key);
  } else {
    std::memcpy(key, kr, 32);
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(dk_.data(), dk_.size()); }
DecapsulationKey::DecapsulationKey(DecapsulationKey&& o) noexcept : dk_(std::move(o.dk_)), variant_(o.variant_) {}
DecapsulationKey& DecapsulationKey::operator=(DecapsulationKey&& o) noexcept {
  // Wipes the old key first, because the move replaces its contents.
  OPENSSL_cleanse(dk_.data(), dk_.size());
  dk_ = std::move(o.dk_);
  variant_ = o.variant_;
  return *this;
}

// Needs at least 64 bytes of seed, which it does not check. The first 32 generate the key; the
// next 32 are stored as z for rejected ciphertexts.
DecapsulationKey DecapsulationKey::FromSeed(ByteView seed, Variant v) {
  DecapsulationKey key;
  key.variant_ = v;
  const uint8_t k = kK;
  uint8_t rs[64];
  if (v == Variant::kKyber) {
    G({seed.first(32)}, rs);
  } else {
    G({seed.first(32), ByteView(&k, 1)}, rs);
  }
  ByteView rho(rs, 32), sigma(rs + 32, 32);
  std::array<Vec, kK> a;
  Matrix(rho, false, a);
  Vec s, e;
  Wipe<Vec> ws{s}, we{e};
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) Cbd2(sigma, n++, s[i]);
  for (int i = 0; i < kK; ++i) Cbd2(sigma, n++, e[i]);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  // Layout: s at 0, ek at 1152 (t, then rho), H(ek) at 2336, z at 2368, ending at 2400. Parse and
  // Decapsulate cut at the same offsets.
  key.dk_.resize(kDecapsulationKeySize);
  uint8_t* out = key.dk_.data();
  for (int i = 0; i < kK; ++i) Encode(s[i], 12, out + kPolyBytes * i);
  uint8_t* ek = out + kPolyBytes * kK;
  for (int i = 0; i < kK; ++i) {
    // Starting from e and accumulating A*s gives t = A*s + e without a separate addition. It stays
    // in the NTT domain, as PkeEncrypt expects.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(t, 12, ek + kPolyBytes * i);
  }
  std::memcpy(ek + kPolyBytes * kK, rho.data(), 32);
  H(ByteView(ek, kEncapsulationKeySize), ek + kEncapsulationKeySize);
  std::memcpy(ek + kEncapsulationKeySize + 32, seed.data() + 32, 32);
  OPENSSL_cleanse(rs, sizeof rs);
  return key;
}

Result<DecapsulationKey> DecapsulationKey::Generate(Variant v) {
  uint8_t seed[kSeedSize];
  if (RAND_bytes(seed, sizeof seed) != 1) return Error::New("mlkem: no randomness");
  auto key = FromSeed(ByteView(seed, sizeof seed), v);
  OPENSSL_cleanse(seed, sizeof seed);
  return key;
}

Result<DecapsulationKey> DecapsulationKey::Parse(ByteView dk, Variant v) {
  if (dk.size() != kDecapsulationKeySize) return Error::New("mlkem: invalid decapsulation key size");
  ByteView ek = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  if (Error err = CheckEncapsulationKey(ek)) return err;
  uint8_t h[32];
  H(ek, h);
  if (CRYPTO_memcmp(h, dk.data() + kPolyBytes * kK + kEncapsulationKeySize, 32) != 0) {
    return Error::New("mlkem: invalid decapsulation key hash");
  }
  DecapsulationKey key;
  key.variant_ = v;
  key.dk_.assign(dk.begin(), dk.end());
  return key;
}

// A view into dk_, valid only while this key lives and is not moved from or assigned to.
ByteView DecapsulationKey::EncapsulationKey() const {
  return ByteView(dk_).subspan(kPolyBytes * kK, kEncapsulationKeySize);
}

Result<Bytes> DecapsulationKey::Decapsulate(ByteView c) const {
  if (c.size() != kCiphertextSize) return Error::New("mlkem: invalid ciphertext size");
  ByteView d(dk_);
  ByteView dkPke = d.first(kPolyBytes * kK);
  ByteView ek = EncapsulationKey();
  ByteView h = d.subspan(kPolyBytes * kK + kEncapsulationKeySize, 32);
  ByteView z = d.subspan(kPolyBytes * kK + kEncapsulationKeySize + 32, 32);
  uint8_t m[32], kr[64], reject[32];
  PkeDecrypt(dkPke, c, m);
  // Uses the stored H(ek) instead of hashing ek again, which is why Parse has to verify it.
  G({ByteView(m, 32), h}, kr);
  Bytes c2(kCiphertextSize);
  PkeEncrypt(ek, m, ByteView(kr + 32, 32), c2.data());
  // Constant-time choice between the real and the rejection secret.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(c[i] ^ c2[i]);
  // diff = 0 wraps to 0xffffffff, and the shift and cast leave 0xff; a diff of 1 to 255 gives at
  // most 254 >> 8 = 0.
  const uint8_t keep = static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);  // 0xff when equal
  Bytes out(32);
  if (variant_ == Variant::kKyber) {
    uint8_t hc[32], pre[32];
    H(c, hc);
    // Kyber swaps z in before the final hash; ML-KEM below computes a complete rejection secret
    // and picks between the two results.
    for (int i = 0; i < 32; ++i) pre[i] = static_cast<uint8_t>((kr[i] & keep) | (z[i] & ~keep));
    J({ByteView(pre, 32), ByteView(hc, 32)}, out.data());
    OPENSSL_cleanse(pre, sizeof pre);
  } else {
    J({z, c}, reject);
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>((kr[i] & keep) | (reject[i] & ~keep));
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(reject, sizeof reject);
  return out;
}

Encapsulation::~Encapsulation() { OPENSSL_cleanse(SharedSecret.data(), SharedSecret.size()); }

// Also decides whether a peer's key is canonical: 12 bits can hold up to 4095, but only values up
// to 3328 are accepted.
Error CheckEncapsulationKey(ByteView ek) {
  if (ek.size() != kEncapsulationKeySize) return Error::New("mlkem: invalid encapsulation key size");
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode(ek.data() + kPolyBytes * i, 12, t);
    for (uint16_t x : t) {
      if (x >= kQ) return Error::New("mlkem: invalid encapsulation key");
    }
  }
  return {};
}

// A given `m` makes the result repeatable; any length other than 0 or 32 is an error.
Result<Encapsulation> Encapsulate(ByteView ek, ByteView m, Variant v) {
  if (Error err = CheckEncapsulationKey(ek)) return err;
  uint8_t msg[32];
  if (m.empty()) {
    if (RAND_bytes(msg, 32) != 1) return Error::New("mlkem: no randomness");
  } else if (m.size() == 32) {
    std::memcpy(msg, m.data(), 32);
  } else {
    return Error::New("mlkem: message must be 32 bytes");
  }
  Encapsulation e;
  e.Ciphertext.resize(kCiphertextSize);
  e.SharedSecret.resize(kSharedSecretSize);
  EncapsInternal(ek, msg, v, e.Ciphertext.data(), e.SharedSecret.data());
  OPENSSL_cleanse(msg, sizeof msg);
  return e;
}

}  // namespace mlkem

namespace {

// X25519MLKEM768: ek then x25519 from the client, ct then x25519 from the server,
// the ML-KEM secret first. X25519Kyber768Draft00: x25519 first everywhere.
bool X25519First(uint16_t group) { return group == kGroupX25519Kyber768Draft00; }
mlkem::Variant VariantOf(uint16_t group) {
  return group == kGroupX25519Kyber768Draft00 ? mlkem::Variant::kKyber : mlkem::Variant::kMLKEM;
}

class HybridShare final : public KeyShare {
 public:
  HybridShare(uint16_t group, KeySharePtr x25519, mlkem::DecapsulationKey dk)
      : group_(group), x25519_(std::move(x25519)), dk_(std::move(dk)) {
    // Reads the members, not the parameters, which were moved from above.
    ByteView ek = dk_.EncapsulationKey();
    const Bytes& x = x25519_->Public();
    if (X25519First(group_)) {
      pub_.assign(x.begin(), x.end());
      pub_.insert(pub_.end(), ek.begin(), ek.end());
    } else {
      pub_.assign(ek.begin(), ek.end());
      pub_.insert(pub_.end(), x.begin(), x.end());
    }
  }
  uint16_t Group() const override { return group_; }
  const Bytes& Public() const override { return pub_; }
  // Only the X25519 half has an EVP_PKEY; the ML-KEM key is not reachable here.
  EVP_PKEY* PrivateKey() const override { return x25519_->PrivateKey(); }

  Result<Bytes> Shared(ByteView peer) const override {
    if (peer.size() != mlkem::kCiphertextSize + 32) return Error::New("tls: invalid server key share");
    bool xFirst = X25519First(group_);
    ByteView ct = xFirst ? peer.subspan(32) : peer.first(mlkem::kCiphertextSize);
    ByteView x = xFirst ? peer.first(32) : peer.subspan(mlkem::kCiphertextSize);
    // A tampered ciphertext of the right size does not fail here; it yields a different secret, so
    // the two sides simply disagree.
    auto k = dk_.Decapsulate(ct);
    if (!k.ok()) return Error::New("tls: invalid server key share");
    auto xs = x25519_->Shared(x);
    if (!xs.ok()) {
      OPENSSL_cleanse(k->data(), k->size());
      return xs.error();
    }
    // The secrets are joined in the same order as the shares on the wire, 32 bytes each.
    Bytes out = xFirst ? *xs : *k;
    const Bytes& second = xFirst ? *k : *xs;
    out.insert(out.end(), second.begin(), second.end());
    OPENSSL_cleanse(k->data(), k->size());
    OPENSSL_cleanse(xs->data(), xs->size());
    return out;
  }

 private:
  uint16_t group_;
  KeySharePtr x25519_;
  mlkem::DecapsulationKey dk_;
  Bytes pub_;
};

}  // namespace

Result<KeySharePtr> NewHybridKeyShare(uint16_t group) {
  if (group != kGroupX25519MLKEM768 && group != kGroupX25519Kyber768Draft00) {
    return Errorf("tls: unsupported key share group 0x%04x", group);
  }
  auto x = NewKeyShare(kGroupX25519);
  if (!x.ok()) return x.error();
  auto dk = mlkem::DecapsulationKey::Generate(VariantOf(group));
  if (!dk.ok()) return dk.error();
  return KeySharePtr(std::make_unique<HybridShare>(group, std::move(*x), std::move(*dk)));
}

Result<ServerKeyExchangeResult> ServerKeyExchange(uint16_t group, ByteView peer) {
  ServerKeyExchangeResult out;
  // Other groups need no encapsulation: a fresh key share is made and combined with the peer's.
  if (group != kGroupX25519MLKEM768 && group != kGroupX25519Kyber768Draft00) {
    auto mine = NewKeyShare(group);
    if (!mine.ok()) return mine.error();
    auto shared = (*mine)->Shared(peer);
    if (!shared.ok()) return shared.error();
    out.Public = (*mine)->Public();
    out.Shared = std::move(*shared);
    return out;
  }
  // The client sends an encapsulation key, 1184 + 32 = 1216 bytes, but gets back a ciphertext,
  // 1088 + 32 = 1120 bytes.
  if (peer.size() != mlkem::kEncapsulationKeySize + 32) return Error::New("tls: invalid client key share");
  bool xFirst = X25519First(group);
  ByteView ek = xFirst ? peer.subspan(32) : peer.first(mlkem::kEncapsulationKeySize);
  ByteView x = xFirst ? peer.first(32) : peer.subspan(mlkem::kEncapsulationKeySize);
  auto enc = mlkem::Encapsulate(ek, {}, VariantOf(group));
  if (!enc.ok()) return Error::New("tls: invalid client key share");
  auto mine = NewKeyShare(kGroupX25519);
  if (!mine.ok()) return mine.error();
  auto xs = (*mine)->Shared(x);
  if (!xs.ok()) return xs.error();
  const Bytes& xp = (*mine)->Public();
  if (xFirst) {
    out.Public = xp;
    out.Public.insert(out.Public.end(), enc->Ciphertext.begin(), enc->Ciphertext.end());
    out.Shared = *xs;
    out.Shared.insert(out.Shared.end(), enc->SharedSecret.begin(), enc->SharedSecret.end());
  } else {
    out.Public = enc->Ciphertext;
    out.Public.insert(out.Public.end(), xp.begin(), xp.end());
    out.Shared = enc->SharedSecret;
    out.Shared.insert(out.Shared.end(), xs->begin(), xs->end());
  }
  OPENSSL_cleanse(xs->data(), xs->size());
  return out;
}

}  // namespace core::tls::engine
