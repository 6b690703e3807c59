#include "core/transport/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/common/crypto/chacha.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/stream.h"

namespace core::shadowsocks {

namespace {
// The platform's algorithms fetched once: a legacy method pointer is looked up
// again at every initialisation, which costs more than sealing a datagram.
const EVP_CIPHER* Fetched(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) throw std::runtime_error(std::string("cipher unavailable: ") + name);
  return c;  // kept for the life of the process
}
// Clears key material on the stack. The C library's form is a plain memset
// the compiler may not drop; OPENSSL_cleanse goes byte by byte through a
// pointer, which cost a tenth of a datagram's seal here.
inline void Wipe(void* p, size_t n) { ::explicit_bzero(p, n); }

// HMAC-SHA1 with the key's two padded blocks absorbed once, so that one key
// serves several messages (HKDF's expand runs one per output block). The
// digest's own block functions: the EVP layer looks its algorithm up and
// allocates at every initialisation, which cost more than a datagram's seal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class HmacSha1 {
 public:
  explicit HmacSha1(std::span<const uint8_t> key) {
    uint8_t pad[64] = {};
    if (key.size() > sizeof pad) {
      SHA1(key.data(), key.size(), pad);
    } else if (!key.empty()) {
      std::memcpy(pad, key.data(), key.size());
    }
    for (auto& p : pad) p ^= 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (auto& p : pad) p ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
    Wipe(pad, sizeof pad);
  }
  ~HmacSha1() {
    Wipe(&inner_, sizeof inner_);
    Wipe(&outer_, sizeof outer_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // The MAC of a followed by b.
  void Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[SHA_DIGEST_LENGTH]) const {
    SHA_CTX c = inner_;
    uint8_t inner[SHA_DIGEST_LENGTH];
    if (!a.empty()) SHA1_Update(&c, a.data(), a.size());
    if (!b.empty()) SHA1_Update(&c, b.data(), b.size());
    SHA1_Final(inner, &c);
    c = outer_;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(out, &c);
    Wipe(&c, sizeof c);
    Wipe(inner, sizeof inner);
  }

 private:
  SHA_CTX inner_, outer_;
};
#pragma GCC diagnostic pop

// SHA-1's block function on the SHA extensions, and HKDF-SHA1 on it: the
// subkey of a datagram is ten block computations at most, and the digest
// API's buffering and bookkeeping around them cost as much as the blocks.
// Taken only where the CPU has the extensions; elsewhere the HMAC above.
#if defined(__x86_64__) || defined(__i386__)
#define CORE_SS_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))
#define CORE_SS_SHA_INLINE __attribute__((target("sha,ssse3,sse4.1"), always_inline)) inline
struct Sha1State {
  __m128i abcd;  // A in the highest lane
  __m128i e;     // E in the highest lane
};

template <int I>
CORE_SS_SHA_INLINE void Sha1Group(__m128i& abcd, __m128i& prev, __m128i (&w)[4], __m128i e0) {
  __m128i wi;
  if constexpr (I < 4) {
    wi = w[I];
  } else {
    // W(i) from the four before it; the ring keeps the last four.
    wi = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[(I - 4) & 3], w[(I - 3) & 3]), w[(I - 2) & 3]),
                            w[(I - 1) & 3]);
    w[I & 3] = wi;
  }
  const __m128i e = I == 0 ? _mm_add_epi32(e0, wi) : _mm_sha1nexte_epu32(prev, wi);
  prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
}

template <size_t... I>
CORE_SS_SHA_INLINE void Sha1Rounds(__m128i& abcd, __m128i& prev, __m128i (&w)[4], __m128i e0,
                                          std::index_sequence<I...>) {
  (Sha1Group<static_cast<int>(I)>(abcd, prev, w, e0), ...);
}

// One block into s, its sixteen message words given four to a register (the
// first word in the highest lane), as the rounds take them.
CORE_SS_SHA_INLINE void Sha1Words(Sha1State& s, __m128i (&w)[4]) {
  __m128i abcd = s.abcd, prev = s.abcd;
  Sha1Rounds(abcd, prev, w, s.e, std::make_index_sequence<20>{});
  s.e = _mm_sha1nexte_epu32(prev, s.e);
  s.abcd = _mm_add_epi32(abcd, s.abcd);
}

// One 64-byte block into s.
CORE_SS_SHA_INLINE void Sha1Block(Sha1State& s, const uint8_t* block) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i w[4];
  for (int i = 0; i < 4; i++) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), swap);
  }
  __m128i abcd = s.abcd, prev = s.abcd;
  Sha1Rounds(abcd, prev, w, s.e, std::make_index_sequence<20>{});
  s.e = _mm_sha1nexte_epu32(prev, s.e);
  s.abcd = _mm_add_epi32(abcd, s.abcd);
}

template <size_t... I>
CORE_SS_SHA_INLINE void Sha1Rounds2(__m128i& abcd1, __m128i& prev1, __m128i (&w1)[4], __m128i e1, __m128i& abcd2,
                                    __m128i& prev2, __m128i (&w2)[4], __m128i e2, std::index_sequence<I...>) {
  ((Sha1Group<static_cast<int>(I)>(abcd1, prev1, w1, e1), Sha1Group<static_cast<int>(I)>(abcd2, prev2, w2, e2)), ...);
}

// Two independent blocks, their rounds interleaved.
CORE_SS_SHA_INLINE void Sha1Block2(Sha1State& s1, const uint8_t* block1, Sha1State& s2, const uint8_t* block2) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i w1[4], w2[4];
  for (int i = 0; i < 4; i++) {
    w1[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block1 + 16 * i)), swap);
    w2[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block2 + 16 * i)), swap);
  }
  __m128i abcd1 = s1.abcd, prev1 = s1.abcd, abcd2 = s2.abcd, prev2 = s2.abcd;
  Sha1Rounds2(abcd1, prev1, w1, s1.e, abcd2, prev2, w2, s2.e, std::make_index_sequence<20>{});
  s1.e = _mm_sha1nexte_epu32(prev1, s1.e);
  s1.abcd = _mm_add_epi32(abcd1, s1.abcd);
  s2.e = _mm_sha1nexte_epu32(prev2, s2.e);
  s2.abcd = _mm_add_epi32(abcd2, s2.abcd);
}

CORE_SS_SHA_TARGET inline Sha1State Sha1Initial() {
  return {_mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89), static_cast<int>(0x98BADCFE), 0x10325476),
          _mm_set_epi32(static_cast<int>(0xC3D2E1F0), 0, 0, 0)};
}

// The digest of s as bytes.
CORE_SS_SHA_TARGET inline void Sha1Digest(const Sha1State& s, uint8_t out[SHA_DIGEST_LENGTH]) {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(s.abcd, swap));
  const uint32_t e = static_cast<uint32_t>(_mm_extract_epi32(s.e, 3));
  out[16] = static_cast<uint8_t>(e >> 24);
  out[17] = static_cast<uint8_t>(e >> 16);
  out[18] = static_cast<uint8_t>(e >> 8);
  out[19] = static_cast<uint8_t>(e);
}

// HMAC-SHA1 of one key (at most a block) as the two states its padded
// blocks leave.
struct Sha1Hmac {
  Sha1State inner, outer;
};
CORE_SS_SHA_TARGET inline Sha1Hmac Sha1HmacKey(std::span<const uint8_t> key) {
  alignas(16) uint8_t ipad[64] = {}, opad[64];
  std::memcpy(ipad, key.data(), key.size());
  for (size_t i = 0; i < sizeof ipad; i++) {
    opad[i] = ipad[i] ^ 0x5c;
    ipad[i] ^= 0x36;
  }
  Sha1Hmac h{Sha1Initial(), Sha1Initial()};
  Sha1Block2(h.inner, ipad, h.outer, opad);
  Wipe(ipad, sizeof ipad);
  Wipe(opad, sizeof opad);
  return h;
}

bool HaveShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// A digest as the first words of the next message: A-D are the state's
// register as it stands, E the highest lane of the other (the rest zero).
CORE_SS_SHA_INLINE __m128i Sha1E(const Sha1State& s) {
  return _mm_and_si128(s.e, _mm_set_epi32(-1, 0, 0, 0));
}

// The outer hash of an HMAC: its padded key's state, then one block of the
// inner digest (20 bytes), the padding's 0x80 and the length of 84 bytes.
CORE_SS_SHA_INLINE Sha1State Sha1Outer(const Sha1State& outer, const Sha1State& inner) {
  __m128i w[4] = {inner.abcd, _mm_or_si128(Sha1E(inner), _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0)),
                  _mm_setzero_si128(), _mm_set_epi32(0, 0, 0, (64 + SHA_DIGEST_LENGTH) * 8)};
  Sha1State s = outer;
  Sha1Words(s, w);
  return s;
}

// The two padded-key states of an HMAC keyed with a digest (20 bytes, so
// the rest of the block is the pad byte alone), their rounds interleaved.
CORE_SS_SHA_INLINE Sha1Hmac Sha1HmacOfDigest(const Sha1State& d) {
  const __m128i i36 = _mm_set1_epi32(0x36363636), i5c = _mm_set1_epi32(0x5c5c5c5c);
  const __m128i e = Sha1E(d);
  __m128i wi[4] = {_mm_xor_si128(d.abcd, i36), _mm_xor_si128(e, i36), i36, i36};
  __m128i wo[4] = {_mm_xor_si128(d.abcd, i5c), _mm_xor_si128(e, i5c), i5c, i5c};
  Sha1Hmac h{Sha1Initial(), Sha1Initial()};
  __m128i abcd1 = h.inner.abcd, prev1 = h.inner.abcd, abcd2 = h.outer.abcd, prev2 = h.outer.abcd;
  Sha1Rounds2(abcd1, prev1, wi, h.inner.e, abcd2, prev2, wo, h.outer.e, std::make_index_sequence<20>{});
  h.inner.e = _mm_sha1nexte_epu32(prev1, h.inner.e);
  h.inner.abcd = _mm_add_epi32(abcd1, h.inner.abcd);
  h.outer.e = _mm_sha1nexte_epu32(prev2, h.outer.e);
  h.outer.abcd = _mm_add_epi32(abcd2, h.outer.abcd);
  return h;
}

// The subkey on the extensions; false (nothing written) when the CPU lacks
// them or the sizes do not fit the one-block messages. From the extract's
// inner digest on, each digest feeds the next block in registers: a round
// trip through memory (narrow stores, wide loads) stalls between blocks that
// run one after the other anyway.
CORE_SS_SHA_TARGET bool SubkeyFast(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  static const bool have = HaveShaExtensions();
  if (!have || key.size() > 55 || salt.size() > 64 || out.size() > 64) return false;
  // Extract: HMAC keyed with the salt, of the key.
  Sha1Hmac h = Sha1HmacKey(salt);
  alignas(16) uint8_t block[64] = {};
  std::memcpy(block, key.data(), key.size());
  block[key.size()] = 0x80;
  uint64_t bits = (64 + key.size()) * 8;
  for (int i = 63; i >= 56; i--, bits >>= 8) block[i] = static_cast<uint8_t>(bits);
  Sha1State inner = h.inner;
  Sha1Block(inner, block);
  Wipe(block, sizeof block);
  Sha1State prk = Sha1Outer(h.outer, inner);
  // Expand: T(i) = HMAC(PRK, T(i-1) | "ss-subkey" | i), T(0) empty.
  Sha1Hmac e = Sha1HmacOfDigest(prk);
  // "ss-subkey" as big-endian words, the counter byte after it.
  constexpr uint32_t kS0 = 0x73732d73, kS1 = 0x75626b65, kS2 = 0x79000000;  // "ss-s" "ubke" "y"
  Sha1State t{};
  alignas(16) uint8_t digest[SHA_DIGEST_LENGTH + 12];
  for (size_t off = 0, i = 1; off < out.size(); off += SHA_DIGEST_LENGTH, i++) {
    const int ctr = static_cast<int>(i);
    __m128i w[4];
    if (i == 1) {
      // "ss-subkey", 1, 0x80; 74 bytes hashed.
      w[0] = _mm_set_epi32(kS0, kS1, static_cast<int>(kS2 | ctr << 16 | 0x8000), 0);
      w[1] = _mm_setzero_si128();
      w[2] = _mm_setzero_si128();
      w[3] = _mm_set_epi32(0, 0, 0, (64 + 10) * 8);
    } else {
      // T(i-1), "ss-subkey", i, 0x80; 94 bytes hashed.
      w[0] = t.abcd;
      w[1] = _mm_or_si128(Sha1E(t), _mm_set_epi32(0, kS0, kS1, static_cast<int>(kS2 | ctr << 16 | 0x8000)));
      w[2] = _mm_setzero_si128();
      w[3] = _mm_set_epi32(0, 0, 0, (64 + 30) * 8);
    }
    Sha1State in = e.inner;
    Sha1Words(in, w);
    t = Sha1Outer(e.outer, in);
    Sha1Digest(t, digest);
    std::memcpy(out.data() + off, digest, std::min<size_t>(SHA_DIGEST_LENGTH, out.size() - off));
    Wipe(&in, sizeof in);
  }
  Wipe(digest, sizeof digest);
  Wipe(&t, sizeof t);
  Wipe(&inner, sizeof inner);
  Wipe(&prk, sizeof prk);
  Wipe(&h, sizeof h);
  Wipe(&e, sizeof e);
  return true;
}
#undef CORE_SS_SHA_TARGET
#undef CORE_SS_SHA_INLINE
#else
bool SubkeyFast(std::span<const uint8_t>, std::span<const uint8_t>, std::span<uint8_t>) { return false; }
#endif
}  // namespace


const Error ErrAuthFailed = Error::New("cipher: message authentication failed");
const Error ErrZeroChunk = Error::New("zero chunk");
const Error ErrShortPacket = Error::New("short packet");

Error KeySizeError(size_t need) { return Errorf("key size error: need %d bytes", need); }

namespace {
// Bumped in a forked child, so that it never sends the salts its parent drew.
std::atomic<unsigned> forkGeneration{0};
void ForkedChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  static constexpr size_t kSize = 1024;
  uint8_t bytes[kSize];
  size_t left = 0;
  unsigned generation = 0;
};
}  // namespace

void RandomBytes(std::span<uint8_t> b) {
  if (b.empty()) return;
  static const bool watched = ::pthread_atfork(nullptr, nullptr, ForkedChild) == 0;
  thread_local RandomBlock block;
  // A large request (padding) is drawn at once; it would empty the block.
  if (!watched || b.size() > RandomBlock::kSize / 8) {
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
    return;
  }
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (block.generation != generation || block.left < b.size()) {
    if (RAND_bytes(block.bytes, RandomBlock::kSize) != 1) throw std::runtime_error("random source failed");
    block.left = RandomBlock::kSize;
    block.generation = generation;
  }
  uint8_t* from = block.bytes + RandomBlock::kSize - block.left;
  std::memcpy(b.data(), from, b.size());
  // Handed out once: no later reader of the block finds what was sent.
  std::memset(from, 0, b.size());
  block.left -= b.size();
}

std::vector<uint8_t> Kdf(std::string_view password, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length + 16);
  std::vector<uint8_t> block;
  while (out.size() < length) {
    std::vector<uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    uint8_t md[16];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_md5(), nullptr);
    block.assign(md, md + 16);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

void SubkeyInto(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  if (!SubkeyFast(key, salt, out)) SubkeyIntoPortable(key, salt, out);
}

void SubkeyIntoPortable(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  // HKDF (RFC 5869) with HMAC-SHA1: extract with the salt, expand with "ss-subkey".
  static const uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  uint8_t prk[SHA_DIGEST_LENGTH];
  HmacSha1(salt).Mac(key, {}, prk);
  const HmacSha1 expand(prk);
  uint8_t t[SHA_DIGEST_LENGTH + sizeof kInfo + 1];
  size_t tLen = 0;
  for (size_t off = 0, i = 1; off < out.size(); off += SHA_DIGEST_LENGTH, i++) {
    // T(i) = HMAC(PRK, T(i-1) | info | i); T(i-1) is already at the front of t.
    std::memcpy(t + tLen, kInfo, sizeof kInfo);
    t[tLen + sizeof kInfo] = static_cast<uint8_t>(i);
    uint8_t block[SHA_DIGEST_LENGTH];
    expand.Mac(std::span<const uint8_t>(t, tLen + sizeof kInfo + 1), {}, block);
    std::memcpy(t, block, sizeof block);
    tLen = sizeof block;
    std::memcpy(out.data() + off, block, std::min(sizeof block, out.size() - off));
    Wipe(block, sizeof block);
  }
  Wipe(prk, sizeof prk);
  Wipe(t, sizeof t);
}

std::vector<uint8_t> Subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  std::vector<uint8_t> out(key.size());
  SubkeyInto(key, salt, out);
  return out;
}

namespace {

// The seal (open) on a context that already holds its key and nonce; in
// place when out == in. Open takes the tag from the end of in.
bool EvpSealKeyed(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  int len = 0;
  if (!in.empty() && EVP_EncryptUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx, out + len, &fin) != 1) return false;
  // The tag through the provider's parameters: the control call builds the
  // same parameter list and looks the name up again per call.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + in.size(), kTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool EvpOpenKeyed(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in, const uint8_t tag[kTagSize]) {
  const size_t n = in.size() - kTagSize;
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
  // The context keeps its own copy of the tag: an in-place open may have
  // overwritten nothing past n, but the tag must be set before the final step.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), kTagSize),
                         OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return false;
  int fin = 0;
  return EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
}

// Up to this size a ChaCha-Poly1305 message is MACed on the scalar unit: below
// it the platform MAC's set-up costs more than its vector code saves.
constexpr size_t kShortMessage = 256;
// ChaCha-Poly1305 (no associated data) on our ChaCha core; defined below.
bool ChachaSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                std::span<const uint8_t> in);
bool ChachaOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                std::span<const uint8_t> in);

// AES-GCM and ChaCha20-Poly1305 through OpenSSL: one context per direction,
// keyed once; each operation only sets the nonce.
class EvpAead final : public Aead {
 public:
  // The contexts are keyed on first use: a connection's direction only ever seals or opens.
  // chacha: the cipher is ChaCha20-Poly1305, whose short messages take our own pass.
  EvpAead(const EVP_CIPHER* c, std::span<const uint8_t> key, bool chacha = false)
      : cipher_(c), key_(key.begin(), key.end()), chacha_(chacha && key.size() == 32) {}
  ~EvpAead() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;

  size_t NonceSize() const override { return 12; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    // A stream chunk's length part: re-noncing and finishing the platform's
    // context costs several times what our pass over it does.
    if (chacha_ && in.size() <= kShortMessage) return ChachaSeal(Key32(), Nonce12(nonce), 20, out, in);
    if (enc_ == nullptr) {
      enc_ = EVP_CIPHER_CTX_new();
      if (enc_ == nullptr || EVP_EncryptInit_ex(enc_, cipher_, nullptr, key_.data(), nonce.data()) != 1) return false;
    } else if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
      return false;
    }
    return EvpSealKeyed(enc_, out, in);
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    if (in.size() < kTagSize) return false;
    if (chacha_ && in.size() <= kShortMessage + kTagSize) return ChachaOpen(Key32(), Nonce12(nonce), 20, out, in);
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + in.size() - kTagSize, kTagSize);
    if (dec_ == nullptr) {
      dec_ = EVP_CIPHER_CTX_new();
      if (dec_ == nullptr || EVP_DecryptInit_ex(dec_, cipher_, nullptr, key_.data(), nonce.data()) != 1) return false;
    } else if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
      return false;
    }
    return EvpOpenKeyed(dec_, out, in, tag);
  }

 private:
  std::span<const uint8_t, 32> Key32() const { return std::span<const uint8_t, 32>(key_.data(), 32); }
  static std::span<const uint8_t, 12> Nonce12(std::span<const uint8_t> nonce) {
    return std::span<const uint8_t, 12>(nonce.data(), 12);
  }

  const EVP_CIPHER* cipher_;
  std::vector<uint8_t> key_;
  bool chacha_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// The contexts a thread seals and opens datagrams on, one pair per platform
// AEAD, made once and re-keyed with each datagram's subkey (setting a key on
// a made context costs a fraction of making one).
class DatagramContexts {
 public:
  ~DatagramContexts() {
    for (Entry& e : entries_) {
      EVP_CIPHER_CTX_free(e.enc);
      EVP_CIPHER_CTX_free(e.dec);
    }
  }
  // The context of c for one direction, keyed with key and the all-zero nonce; null on failure.
  EVP_CIPHER_CTX* Keyed(const EVP_CIPHER* c, bool seal, const uint8_t* key) {
    static const uint8_t kZeroNonce[12] = {};
    Entry* e = nullptr;
    for (Entry& x : entries_) {
      if (x.cipher == c || x.cipher == nullptr) {
        e = &x;
        break;
      }
    }
    if (e == nullptr) return nullptr;
    if (e->cipher == nullptr) {
      e->enc = EVP_CIPHER_CTX_new();
      e->dec = EVP_CIPHER_CTX_new();
      if (e->enc == nullptr || e->dec == nullptr || EVP_EncryptInit_ex(e->enc, c, nullptr, nullptr, nullptr) != 1 ||
          EVP_DecryptInit_ex(e->dec, c, nullptr, nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(e->enc);
        EVP_CIPHER_CTX_free(e->dec);
        e->enc = e->dec = nullptr;
        return nullptr;
      }
      e->cipher = c;
    }
    const int ok = seal ? EVP_EncryptInit_ex(e->enc, nullptr, nullptr, key, kZeroNonce)
                        : EVP_DecryptInit_ex(e->dec, nullptr, nullptr, key, kZeroNonce);
    return ok == 1 ? (seal ? e->enc : e->dec) : nullptr;
  }

 private:
  struct Entry {
    const EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  };
  // AES-128/192/256-GCM and ChaCha20-Poly1305.
  std::array<Entry, 4> entries_{};
};

const EVP_CIPHER* EvpFor(AeadKind kind, size_t key_size);

// AES-GCM for datagrams: each datagram has its own key, and the provider's
// context set-up around a re-key (parameter look-ups by name, twice per
// initialisation and once per tag) costs more than sealing a datagram. The
// mode's own functions with our AES on the AES instructions: the key schedule
// and the counter blocks here, GHASH the library's.
#if defined(__x86_64__) || defined(__i386__)
#define CORE_SS_AES_TARGET __attribute__((target("aes,sse4.1")))
#define CORE_SS_AES_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline
struct AesKeys {
  __m128i rk[15];
  int rounds = 0;
};

// The next round key of the 128-bit schedule (and the even ones of the
// 256-bit one) from the last and its key-generation assist.
CORE_SS_AES_INLINE __m128i AesStep(__m128i last, __m128i assist) {
  last = _mm_xor_si128(last, _mm_slli_si128(last, 4));
  last = _mm_xor_si128(last, _mm_slli_si128(last, 8));
  return _mm_xor_si128(last, assist);
}

template <int Rcon>
CORE_SS_AES_INLINE void Aes128Round(AesKeys& k, int i) {
  k.rk[i] = AesStep(k.rk[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[i - 1], Rcon), 0xff));
}

// Round keys 2i and 2i+1 of the 256-bit schedule (2i alone for the last).
template <int Rcon>
CORE_SS_AES_INLINE void Aes256Round(AesKeys& k, int i, bool odd = true) {
  k.rk[2 * i] = AesStep(k.rk[2 * i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[2 * i - 1], Rcon), 0xff));
  if (odd) {
    k.rk[2 * i + 1] =
        AesStep(k.rk[2 * i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k.rk[2 * i], 0), 0xaa));
  }
}

CORE_SS_AES_TARGET void AesExpand(std::span<const uint8_t> key, AesKeys& k) {
  if (key.size() == 16) {
    // The schedules of 128 and 256 bits a round key a step.
    k.rounds = 10;
    k.rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    Aes128Round<0x01>(k, 1);
    Aes128Round<0x02>(k, 2);
    Aes128Round<0x04>(k, 3);
    Aes128Round<0x08>(k, 4);
    Aes128Round<0x10>(k, 5);
    Aes128Round<0x20>(k, 6);
    Aes128Round<0x40>(k, 7);
    Aes128Round<0x80>(k, 8);
    Aes128Round<0x1b>(k, 9);
    Aes128Round<0x36>(k, 10);
    return;
  }
  if (key.size() == 32) {
    k.rounds = 14;
    k.rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    k.rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
    Aes256Round<0x01>(k, 1);
    Aes256Round<0x02>(k, 2);
    Aes256Round<0x04>(k, 3);
    Aes256Round<0x08>(k, 4);
    Aes256Round<0x10>(k, 5);
    Aes256Round<0x20>(k, 6);
    Aes256Round<0x40>(k, 7, false);
    return;
  }
  // 192 bits: the schedule a word at a time.
  const int nk = static_cast<int>(key.size() / 4);
  k.rounds = nk + 6;
  const int total = 4 * (k.rounds + 1);
  uint32_t w[60];
  std::memcpy(w, key.data(), key.size());
  uint32_t rcon = 1;
  for (int i = nk; i < total; i++) {
    uint32_t t = w[i - 1];
    if (i % nk == 0 || (nk > 6 && i % nk == 4)) {
      // Lane 0: SubWord(t); lane 1: RotWord(SubWord(t)).
      const __m128i x = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, static_cast<int>(t), 0), 0);
      if (i % nk == 0) {
        t = static_cast<uint32_t>(_mm_extract_epi32(x, 1)) ^ rcon;
        rcon = (rcon << 1) ^ (0x11b & (0u - (rcon >> 7)));
      } else {
        t = static_cast<uint32_t>(_mm_extract_epi32(x, 0));
      }
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int r = 0; r <= k.rounds; r++) k.rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r));
  Wipe(w, sizeof w);
}

CORE_SS_AES_INLINE __m128i AesEncrypt(const AesKeys& k, __m128i x) {
  x = _mm_xor_si128(x, k.rk[0]);
  for (int r = 1; r < k.rounds; r++) x = _mm_aesenc_si128(x, k.rk[r]);
  return _mm_aesenclast_si128(x, k.rk[k.rounds]);
}

// The mode's block function.
CORE_SS_AES_TARGET void AesBlock(const unsigned char in[16], unsigned char out[16], const void* key) {
  const auto& k = *static_cast<const AesKeys*>(key);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   AesEncrypt(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in))));
}

// The mode's counter function: blocks of in XORed with the encrypted counter
// blocks from ivec on, whose last four bytes count big-endian.
CORE_SS_AES_TARGET void AesCtr32(const unsigned char* in, unsigned char* out, size_t blocks, const void* key,
                                 const unsigned char ivec[16]) {
  const auto& k = *static_cast<const AesKeys*>(key);
  const __m128i iv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivec));
  uint32_t ctr = (uint32_t{ivec[12]} << 24) | (uint32_t{ivec[13]} << 16) | (uint32_t{ivec[14]} << 8) | ivec[15];
  // Eight blocks in flight, in registers (spelt out: a loop over an array
  // of them is left in memory).
#define CORE_SS_LANES(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)
  for (; blocks >= 8; blocks -= 8, in += 16 * 8, out += 16 * 8) {
#define CORE_SS_START(j) \
  __m128i c##j = _mm_xor_si128(_mm_insert_epi32(iv, static_cast<int>(__builtin_bswap32(ctr + (j))), 3), k.rk[0]);
    CORE_SS_LANES(CORE_SS_START)
    ctr += 8;
    for (int r = 1; r < k.rounds; r++) {
      const __m128i rk = k.rk[r];
#define CORE_SS_ROUND(j) c##j = _mm_aesenc_si128(c##j, rk);
      CORE_SS_LANES(CORE_SS_ROUND)
    }
    const __m128i last = k.rk[k.rounds];
#define CORE_SS_FINISH(j)                                                                  \
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (j)),                             \
                   _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (j))), \
                                 _mm_aesenclast_si128(c##j, last)));
    CORE_SS_LANES(CORE_SS_FINISH)
#undef CORE_SS_START
#undef CORE_SS_ROUND
#undef CORE_SS_FINISH
  }
#undef CORE_SS_LANES
  for (; blocks > 0; blocks--, in += 16, out += 16) {
    const __m128i c = AesEncrypt(k, _mm_insert_epi32(iv, static_cast<int>(__builtin_bswap32(ctr++)), 3));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(p, c));
  }
}

bool HaveAesInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & (1u << 25)) != 0 && (c & (1u << 19)) != 0 && (c & (1u << 1)) != 0;  // AES, SSE4.1, PCLMULQDQ
}

// The thread's mode context and key schedule, re-keyed per datagram.
class GcmDatagramContext {
 public:
  ~GcmDatagramContext() {
    if (gcm_ != nullptr) CRYPTO_gcm128_release(gcm_);
  }
  // One datagram sealed (opened) under key with the all-zero nonce; false
  // when it fails to open (or the context cannot be made).
  bool Run(bool seal, std::span<const uint8_t> key, uint8_t* out, std::span<const uint8_t> in) {
    static const uint8_t kZeroNonce[12] = {};
    AesExpand(key, keys_);
    if (gcm_ == nullptr) {
      gcm_ = CRYPTO_gcm128_new(&keys_, AesBlock);
      if (gcm_ == nullptr) return false;
    } else {
      CRYPTO_gcm128_init(gcm_, &keys_, AesBlock);
    }
    CRYPTO_gcm128_setiv(gcm_, kZeroNonce, sizeof kZeroNonce);
    bool ok;
    if (seal) {
      ok = CRYPTO_gcm128_encrypt_ctr32(gcm_, in.data(), out, in.size(), AesCtr32) == 0;
      if (ok) CRYPTO_gcm128_tag(gcm_, out + in.size(), kTagSize);
    } else {
      const size_t n = in.size() - kTagSize;
      uint8_t tag[kTagSize];
      std::memcpy(tag, in.data() + n, kTagSize);
      ok = CRYPTO_gcm128_decrypt_ctr32(gcm_, in.data(), out, n, AesCtr32) == 0 &&
           CRYPTO_gcm128_finish(gcm_, tag, kTagSize) == 0;
      // Nothing unauthenticated is left behind.
      if (!ok) std::memset(out, 0, n);
    }
    Wipe(&keys_, sizeof keys_);
    return ok;
  }

 private:
  AesKeys keys_;
  GCM128_CONTEXT* gcm_ = nullptr;
};

// AES-GCM of one datagram on the AES instructions; false (nothing done) on a
// CPU without them, where the platform's contexts take it.
bool GcmDatagram(bool seal, std::span<const uint8_t> key, uint8_t* out, std::span<const uint8_t> in, bool& ok) {
  static const bool have = HaveAesInstructions();
  if (!have) return false;
  thread_local GcmDatagramContext context;
  ok = context.Run(seal, key, out, in);
  return true;
}
#undef CORE_SS_AES_TARGET
#undef CORE_SS_AES_INLINE
#else
bool GcmDatagram(bool, std::span<const uint8_t>, uint8_t*, std::span<const uint8_t>, bool&) { return false; }
#endif

// AES-CCM with a 12-byte nonce and a 16-byte tag: CCM needs the message length
// before the data, so each operation states it.
class CcmAead final : public Aead {
 public:
  CcmAead(const EVP_CIPHER* c, std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    for (EVP_CIPHER_CTX* ctx : {enc_, dec_}) {
      if (ctx == nullptr || EVP_CipherInit_ex(ctx, c, nullptr, nullptr, nullptr, ctx == enc_ ? 1 : 0) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1 ||
          EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, ctx == enc_ ? 1 : 0) != 1) {
        throw std::runtime_error("AEAD initialisation failed");
      }
    }
  }
  ~CcmAead() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  CcmAead(const CcmAead&) = delete;
  CcmAead& operator=(const CcmAead&) = delete;

  // A new key of the same size on the made contexts (their nonce and tag
  // lengths stay); false on failure.
  bool Rekey(std::span<const uint8_t> key) {
    return EVP_CipherInit_ex(enc_, nullptr, nullptr, key.data(), nullptr, 1) == 1 &&
           EVP_CipherInit_ex(dec_, nullptr, nullptr, key.data(), nullptr, 0) == 1;
  }

  size_t NonceSize() const override { return 12; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    int len = 0, fin = 0;
    return EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(enc_, nullptr, &len, nullptr, static_cast<int>(in.size())) == 1 &&
           EVP_EncryptUpdate(enc_, out, &len, in.empty() ? out : in.data(), static_cast<int>(in.size())) == 1 &&
           EVP_EncryptFinal_ex(enc_, out + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    if (in.size() < kTagSize) return false;
    const size_t n = in.size() - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + n, kTagSize);
    int len = 0;
    // CCM checks the tag in the data step, which writes nothing on a mismatch.
    return EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_DecryptUpdate(dec_, nullptr, &len, nullptr, static_cast<int>(n)) == 1 &&
           EVP_DecryptUpdate(dec_, out, &len, n == 0 ? out : in.data(), static_cast<int>(n)) == 1;
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// XChaCha20-Poly1305: each operation derives the ChaCha20-Poly1305 key from the
// key and the first 16 nonce bytes (HChaCha20); the last 8 follow 4 zero bytes
// as the 12-byte nonce.
class XChachaAead final : public Aead {
 public:
  explicit XChachaAead(std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    std::copy(key.begin(), key.begin() + 32, key_.begin());
    if (enc_ == nullptr || dec_ == nullptr || EVP_EncryptInit_ex(enc_, EvpFor(AeadKind::kChacha20Poly1305, 32), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EvpFor(AeadKind::kChacha20Poly1305, 32), nullptr, nullptr, nullptr) != 1) {
      throw std::runtime_error("AEAD initialisation failed");
    }
  }
  ~XChachaAead() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  XChachaAead(const XChachaAead&) = delete;
  XChachaAead& operator=(const XChachaAead&) = delete;

  size_t NonceSize() const override { return 24; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    uint8_t iv[12];
    auto sub = Derive(nonce, iv);
    const bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, sub.data(), iv) == 1 && EvpSealKeyed(enc_, out, in);
    OPENSSL_cleanse(sub.data(), sub.size());
    return ok;
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    if (in.size() < kTagSize) return false;
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + in.size() - kTagSize, kTagSize);
    uint8_t iv[12];
    auto sub = Derive(nonce, iv);
    const bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, sub.data(), iv) == 1 && EvpOpenKeyed(dec_, out, in, tag);
    OPENSSL_cleanse(sub.data(), sub.size());
    return ok;
  }

 private:
  std::array<uint8_t, 32> Derive(std::span<const uint8_t> nonce, uint8_t iv[12]) const {
    std::memset(iv, 0, 4);
    std::memcpy(iv + 4, nonce.data() + 16, 8);
    return crypto::HChaCha20(std::span<const uint8_t, 32>(key_.data(), 32), std::span<const uint8_t, 16>(nonce.data(), 16));
  }

  std::array<uint8_t, 32> key_{};
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// The Poly1305 of the ChaCha-Poly1305 construction: under the one-time key,
// over the ciphertext padded to 16 bytes and the two little-endian lengths (no
// associated data). EvpPoly is the thread's platform MAC context keyed afresh
// for each tag (its vector code, for long messages); ScalarPoly our scalar one,
// which has no set-up to pay (for short ones).
class EvpPoly final : public crypto::ChaChaPolySink {
 public:
  void Key(const uint8_t key[32]) override { ok_ = ctx_ != nullptr && EVP_MAC_init(ctx_, key, 32, nullptr) == 1; }
  void Text(const uint8_t* p, size_t n) override { ok_ = ok_ && EVP_MAC_update(ctx_, p, n) == 1; }
  bool Final(size_t len, uint8_t tag[kTagSize]) {
    // The padding and the lengths in one update.
    uint8_t tail[32] = {};
    const size_t pad = (16 - len % 16) % 16;
    for (int i = 0; i < 8; i++) tail[pad + 8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
    size_t outLen = 0;
    return ok_ && EVP_MAC_update(ctx_, tail, pad + 16) == 1 && EVP_MAC_final(ctx_, tag, &outLen, kTagSize) == 1 &&
           outLen == kTagSize;
  }

 private:
  static EVP_MAC_CTX* Context() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    thread_local std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr,
                                                                          EVP_MAC_CTX_free);
    return ctx.get();
  }
  EVP_MAC_CTX* ctx_ = Context();
  bool ok_ = false;
};

class ScalarPoly final : public crypto::ChaChaPolySink {
 public:
  void Key(const uint8_t key[32]) override { poly_.emplace(key); }
  // Every piece but the last is whole blocks (the pass hands on whole sets of blocks).
  void Text(const uint8_t* p, size_t n) override { poly_->UpdatePadded(p, n); }
  bool Final(size_t len, uint8_t tag[kTagSize]) {
    uint8_t lengths[16] = {};
    for (int i = 0; i < 8; i++) lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
    poly_->UpdatePadded(lengths, sizeof lengths);
    poly_->Final(tag);
    return true;
  }

 private:
  std::optional<crypto::Poly1305> poly_;
};

// ChaCha-Poly1305 of RFC 8439 with no associated data, over our ChaCha core
// with a round count: in sealed into out (in.size() + kTagSize bytes).
template <class Mac>
bool ChachaPolySeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                    std::span<const uint8_t> in) {
  Mac mac;
  crypto::ChaChaPolyXor(key, iv, rounds, true, mac, out, in.data(), in.size());
  return mac.Final(in.size(), out + in.size());
}

// in (ciphertext and tag) opened into out; out may equal in. The tag is
// checked after the one pass: what fails it leaves nothing in out.
template <class Mac>
bool ChachaPolyOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                    std::span<const uint8_t> in) {
  if (in.size() < kTagSize) return false;
  const size_t n = in.size() - kTagSize;
  // The tag first: an open in place overwrites the ciphertext.
  uint8_t want[kTagSize];
  std::memcpy(want, in.data() + n, kTagSize);
  Mac mac;
  crypto::ChaChaPolyXor(key, iv, rounds, false, mac, out, in.data(), n);
  uint8_t tag[kTagSize];
  const bool ok = mac.Final(n, tag) && CRYPTO_memcmp(tag, want, kTagSize) == 0;
  if (!ok && n > 0) Wipe(out, n);
  return ok;
}

bool ChachaSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                std::span<const uint8_t> in) {
  return in.size() <= kShortMessage ? ChachaPolySeal<ScalarPoly>(key, iv, rounds, out, in)
                                    : ChachaPolySeal<EvpPoly>(key, iv, rounds, out, in);
}

bool ChachaOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> iv, int rounds, uint8_t* out,
                std::span<const uint8_t> in) {
  return in.size() <= kShortMessage + kTagSize ? ChachaPolyOpen<ScalarPoly>(key, iv, rounds, out, in)
                                               : ChachaPolyOpen<EvpPoly>(key, iv, rounds, out, in);
}

// ChaCha-Poly1305 of RFC 8439 over our ChaCha core with a round count (the
// 8-round methods), and its X form (an HChaCha subkey per 24-byte nonce).
class RoundsChachaAead final : public Aead {
 public:
  RoundsChachaAead(std::span<const uint8_t> key, int rounds, bool extended) : rounds_(rounds), extended_(extended) {
    std::copy(key.begin(), key.begin() + 32, key_.begin());
  }
  ~RoundsChachaAead() override { Wipe(key_.data(), key_.size()); }
  size_t NonceSize() const override { return extended_ ? 24 : 12; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> n;
    Prepare(nonce, &key, &n);
    const bool ok = ChachaSeal(key, n, rounds_, out, in);
    Wipe(key.data(), key.size());
    return ok;
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 12> iv;
    Prepare(nonce, &key, &iv);
    const bool ok = ChachaOpen(key, iv, rounds_, out, in);
    Wipe(key.data(), key.size());
    return ok;
  }

 private:
  void Prepare(std::span<const uint8_t> nonce, std::array<uint8_t, 32>* key, std::array<uint8_t, 12>* n) const {
    if (!extended_) {
      *key = key_;
      std::copy(nonce.begin(), nonce.begin() + 12, n->begin());
      return;
    }
    *key = crypto::HChaCha(key_, std::span<const uint8_t, 16>(nonce.data(), 16), rounds_);
    std::fill(n->begin(), n->begin() + 4, 0);
    std::copy(nonce.begin() + 16, nonce.begin() + 24, n->begin() + 4);
  }

  std::array<uint8_t, 32> key_{};
  int rounds_;
  bool extended_;
};

const EVP_CIPHER* EvpFor(AeadKind kind, size_t key_size) {
  switch (kind) {
    case AeadKind::kAESGCM:
      switch (key_size) {
        case 16: { static const EVP_CIPHER* c = Fetched("AES-128-GCM"); return c; }
        case 24: { static const EVP_CIPHER* c = Fetched("AES-192-GCM"); return c; }
        case 32: { static const EVP_CIPHER* c = Fetched("AES-256-GCM"); return c; }
        default: return nullptr;
      }
    case AeadKind::kAESCCM:
      switch (key_size) {
        case 16: { static const EVP_CIPHER* c = Fetched("AES-128-CCM"); return c; }
        case 24: { static const EVP_CIPHER* c = Fetched("AES-192-CCM"); return c; }
        case 32: { static const EVP_CIPHER* c = Fetched("AES-256-CCM"); return c; }
        default: return nullptr;
      }
    case AeadKind::kChacha20Poly1305:
    case AeadKind::kXChacha20Poly1305:
    case AeadKind::kChacha8Poly1305:
    case AeadKind::kXChacha8Poly1305:
      if (key_size != 32) return nullptr;
      {
        static const EVP_CIPHER* c = Fetched("ChaCha20-Poly1305");
        return c;
      }
  }
  return nullptr;
}

struct AeadRow {
  std::string_view name;
  size_t key_size;
  AeadKind kind;
};

constexpr AeadRow kAeadTable[] = {
    {"AEAD_AES_128_GCM", 16, AeadKind::kAESGCM},
    {"AEAD_AES_192_GCM", 24, AeadKind::kAESGCM},
    {"AEAD_AES_256_GCM", 32, AeadKind::kAESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, AeadKind::kChacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, AeadKind::kXChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, AeadKind::kChacha8Poly1305},
    // The extended form of this method keeps the full twenty rounds: it seals
    // exactly as AEAD_XCHACHA20_POLY1305 does.
    {"AEAD_XCHACHA8_POLY1305", 32, AeadKind::kXChacha20Poly1305},
    {"AEAD_AES_128_CCM", 16, AeadKind::kAESCCM},
    {"AEAD_AES_192_CCM", 24, AeadKind::kAESCCM},
    {"AEAD_AES_256_CCM", 32, AeadKind::kAESCCM},
};

struct StreamRow {
  std::string_view name;
  size_t key_size;
  StreamKind kind;
};

constexpr StreamRow kStreamTable[] = {
    {"RC4-MD5", 16, StreamKind::kRC4MD5},
    {"AES-128-CTR", 16, StreamKind::kAESCTR},
    {"AES-192-CTR", 24, StreamKind::kAESCTR},
    {"AES-256-CTR", 32, StreamKind::kAESCTR},
    {"AES-128-CFB", 16, StreamKind::kAESCFB},
    {"AES-192-CFB", 24, StreamKind::kAESCFB},
    {"AES-256-CFB", 32, StreamKind::kAESCFB},
    {"CHACHA20", 32, StreamKind::kChaCha20},
    {"CHACHA20-IETF", 32, StreamKind::kChacha20IETF},
    {"XCHACHA20", 32, StreamKind::kXChacha20},
};

struct Alias {
  std::string_view from, to;
};
constexpr Alias kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"AES-128-CCM", "AEAD_AES_128_CCM"},
    {"AES-192-CCM", "AEAD_AES_192_CCM"},
    {"AES-256-CCM", "AEAD_AES_256_CCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
    {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
    {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
};

}  // namespace

std::unique_ptr<Aead> NewRoundsChachaAead(std::span<const uint8_t, 32> key, int rounds, bool extended) {
  return std::make_unique<RoundsChachaAead>(key, rounds, extended);
}

Result<std::unique_ptr<Aead>> NewAead(AeadKind kind, std::span<const uint8_t> key) {
  const EVP_CIPHER* c = EvpFor(kind, key.size());
  if (c == nullptr) return KeySizeError(key.size());
  if (kind == AeadKind::kXChacha20Poly1305) return std::unique_ptr<Aead>(std::make_unique<XChachaAead>(key));
  if (kind == AeadKind::kChacha8Poly1305 || kind == AeadKind::kXChacha8Poly1305) {
    return NewRoundsChachaAead(std::span<const uint8_t, 32>(key.data(), 32), 8, kind == AeadKind::kXChacha8Poly1305);
  }
  if (kind == AeadKind::kAESCCM) return std::unique_ptr<Aead>(std::make_unique<CcmAead>(c, key));
  return std::unique_ptr<Aead>(std::make_unique<EvpAead>(c, key, kind == AeadKind::kChacha20Poly1305));
}

Result<std::unique_ptr<Aead>> AeadCipher::Encrypter(std::span<const uint8_t> salt) const {
  if (EvpFor(kind_, key_.size()) == nullptr) return KeySizeError(key_.size());
  std::vector<uint8_t> sub = Subkey(key_, salt);
  auto a = NewAead(kind_, sub);
  OPENSSL_cleanse(sub.data(), sub.size());
  return a;
}

Error AeadCipher::SealDatagram(uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const {
  return Datagram(true, out, salt, in);
}

Error AeadCipher::OpenDatagram(uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const {
  if (in.size() < kTagSize) return ErrShortPacket;
  return Datagram(false, out, salt, in);
}

Error AeadCipher::Datagram(bool seal, uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const {
  static const uint8_t kZeroNonce[24] = {};
  const EVP_CIPHER* c = EvpFor(kind_, key_.size());
  if (c == nullptr) return KeySizeError(key_.size());
  uint8_t sub[32];
  SubkeyInto(key_, salt, std::span(sub, key_.size()));
  bool ok = false;
  if (kind_ == AeadKind::kAESGCM && GcmDatagram(seal, std::span<const uint8_t>(sub, key_.size()), out, in, ok)) {
    // done on the AES instructions
  } else if (kind_ == AeadKind::kChacha8Poly1305 || kind_ == AeadKind::kXChacha8Poly1305 ||
             ((kind_ == AeadKind::kChacha20Poly1305 || kind_ == AeadKind::kXChacha20Poly1305) && crypto::ChaChaWide())) {
    // Our ChaCha where it runs several blocks at a time: no context to key.
    const bool extended = kind_ == AeadKind::kXChacha8Poly1305 || kind_ == AeadKind::kXChacha20Poly1305;
    const int rounds = kind_ == AeadKind::kChacha8Poly1305 || kind_ == AeadKind::kXChacha8Poly1305 ? 8 : 20;
    RoundsChachaAead aead(std::span<const uint8_t>(sub, 32), rounds, extended);
    const std::span<const uint8_t> nonce(kZeroNonce, aead.NonceSize());
    ok = seal ? aead.Seal(out, nonce, in) : aead.Open(out, nonce, in);
  } else if (kind_ == AeadKind::kAESCCM) {
    // The thread's contexts for the key size, made once and re-keyed.
    thread_local std::array<std::unique_ptr<CcmAead>, 3> contexts;
    std::unique_ptr<CcmAead>& a = contexts[(key_.size() - 16) / 8];
    const std::span<const uint8_t> key(sub, key_.size());
    if (a == nullptr) {
      try {
        a = std::make_unique<CcmAead>(c, key);
      } catch (const std::runtime_error&) {
      }
    } else if (!a->Rekey(key)) {
      a.reset();
    }
    if (a != nullptr) {
      const std::span<const uint8_t> nonce(kZeroNonce, a->NonceSize());
      ok = seal ? a->Seal(out, nonce, in) : a->Open(out, nonce, in);
    }
  } else if (kind_ == AeadKind::kAESGCM || kind_ == AeadKind::kChacha20Poly1305 ||
             kind_ == AeadKind::kXChacha20Poly1305) {
    thread_local DatagramContexts contexts;
    uint8_t tag[kTagSize];
    if (!seal) std::memcpy(tag, in.data() + in.size() - kTagSize, kTagSize);
    const uint8_t* key = sub;
    std::array<uint8_t, 32> extended{};
    if (kind_ == AeadKind::kXChacha20Poly1305) {
      // Under the all-zero extended nonce the datagram is ChaCha20-Poly1305
      // under HChaCha20(subkey, 0) with the all-zero nonce.
      static const uint8_t kZero16[16] = {};
      extended = crypto::HChaCha20(std::span<const uint8_t, 32>(sub, 32), std::span<const uint8_t, 16>(kZero16, 16));
      key = extended.data();
    }
    EVP_CIPHER_CTX* ctx = contexts.Keyed(c, seal, key);
    ok = ctx != nullptr && (seal ? EvpSealKeyed(ctx, out, in) : EvpOpenKeyed(ctx, out, in, tag));
    Wipe(extended.data(), extended.size());
  } else if (auto a = NewAead(kind_, std::span<const uint8_t>(sub, key_.size()))) {
    const std::span<const uint8_t> nonce(kZeroNonce, (*a)->NonceSize());
    ok = seal ? (*a)->Seal(out, nonce, in) : (*a)->Open(out, nonce, in);
  }
  Wipe(sub, sizeof sub);
  if (ok) return Error();
  return seal ? Error::New("cipher: seal failed") : ErrAuthFailed;
}

namespace {

// The method without encryption: the request goes in front of the first data.
class PlainRequestConn final : public CipherConnBase {
 public:
  PlainRequestConn(network::ConnPtr carrier, std::vector<uint8_t> request)
      : CipherConnBase(std::move(carrier)), request_(std::move(request)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { co_return co_await conn_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    if (request_.empty()) {
      if (p.empty()) co_return network::IOResult{0, Error()};
      co_return co_await conn_->Write(p);
    }
    std::vector<uint8_t> flight = std::move(request_);
    request_ = {};
    flight.insert(flight.end(), p.begin(), p.end());
    network::IOResult r = co_await conn_->Write(flight);
    co_return network::IOResult{r.err ? 0 : p.size(), r.err};
  }
  bool NeedHandshake() const override { return !request_.empty() || conn_->NeedHandshake(); }

 private:
  std::vector<uint8_t> request_;
};

}  // namespace

network::ConnPtr Cipher::ClientStreamConn(network::ConnPtr c, std::vector<uint8_t> request) const {
  if (aead_) return std::make_shared<AeadConn>(std::move(c), aead_, std::move(request));
  if (stream_) return std::make_shared<StreamCipherConn>(std::move(c), stream_, std::move(request));
  return std::make_shared<PlainRequestConn>(std::move(c), std::move(request));
}

network::ConnPtr Cipher::StreamConn(network::ConnPtr c) const {
  if (aead_) return std::make_shared<AeadConn>(std::move(c), aead_);
  if (stream_) return std::make_shared<StreamCipherConn>(std::move(c), stream_);
  return c;
}

size_t Cipher::PacketFront() const {
  if (aead_) return aead_->SaltSize();
  if (stream_) return stream_->IVSize();
  return 0;
}

size_t Cipher::PacketRear() const { return aead_ ? kTagSize : 0; }

Result<std::span<uint8_t>> Cipher::SealPacket(std::span<uint8_t> dst, std::span<const uint8_t> plaintext) const {
  if (aead_) return Pack(dst, plaintext, *aead_);
  if (stream_) return PackStream(dst, plaintext, *stream_);
  if (dst.size() < plaintext.size()) return network::ErrShortBuffer;
  std::memmove(dst.data(), plaintext.data(), plaintext.size());
  return dst.first(plaintext.size());
}

Result<std::span<uint8_t>> Cipher::OpenPacket(std::span<uint8_t> pkt) const {
  if (aead_) {
    if (pkt.size() < aead_->SaltSize() + kTagSize) return ErrShortPacket;
    return Unpack(pkt.subspan(aead_->SaltSize()), pkt, *aead_);
  }
  if (stream_) return UnpackStreamInplace(pkt, *stream_);
  return pkt;
}

Result<Cipher> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (upper == "DUMMY") return Cipher();
  for (const Alias& a : kAliases) {
    if (upper == a.from) {
      upper = a.to;
      break;
    }
  }
  for (const AeadRow& row : kAeadTable) {
    if (upper != row.name) continue;
    std::vector<uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    if (k.size() != row.key_size) return KeySizeError(row.key_size);
    return Cipher(std::make_shared<const AeadCipher>(row.kind, std::move(k)));
  }
  for (const StreamRow& row : kStreamTable) {
    if (upper != row.name) continue;
    std::vector<uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    if (k.size() != row.key_size) return KeySizeError(row.key_size);
    return Cipher(std::make_shared<const StreamCipher>(row.kind, std::move(k)));
  }
  return Error::New("cipher not supported");
}

}  // namespace core::shadowsocks
