// Primitives, the body codecs, the response header and the body connection.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/transport/vmesslib/internal.h"
#include "core/common/runtime/runtime.h"

namespace core::vmess {

using network::awaitable;
using network::IOResult;

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Key Md5(std::span<const uint8_t> data) {
  Key out{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key out{};
  unsigned n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The reflected CRC-32 that zlib uses: "123456789" gives 0xCBF43926. The table is built on the
// first call, a one-time step the language makes thread-safe.
uint32_t Crc32(std::span<const uint8_t> data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Fnv1a32(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

// Handles one block of 16 bytes. Padding is off because decryption would otherwise hold the block
// back for a final call, which is not made here.
void AesEcb(const Key& key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, out, &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}

void FillRandom(std::span<uint8_t> out) {
  if (!out.empty()) RAND_bytes(out.data(), static_cast<int>(out.size()));
}

// Stretches a 16-byte key to the 32 bytes ChaCha20 takes: the first half is the MD5 of the key,
// the second the MD5 of the first half.
std::array<uint8_t, 32> ChachaKey(const Key& key) {
  std::array<uint8_t, 32> out{};
  Key a = Md5(key);
  Key b = Md5(a);
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

namespace {

// HMAC over a hash that is itself an HMAC: level 0 is SHA-256, level i keys
// with path[i-1].
std::vector<uint8_t> NestedHash(const std::vector<std::string_view>& keys, size_t level, std::span<const uint8_t> m) {
  if (level == 0) {
    auto h = Sha256(m);
    return {h.begin(), h.end()};
  }
  std::string_view k = keys[level - 1];
  std::array<uint8_t, 64> kb{};
  // As in HMAC, a key longer than the 64-byte block is hashed first, here with the hash one level
  // down; a shorter one is padded by the zeros already in kb.
  if (k.size() > 64) {
    auto hk = NestedHash(keys, level - 1, std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()));
    std::memcpy(kb.data(), hk.data(), hk.size());
  } else {
    std::memcpy(kb.data(), k.data(), k.size());
  }
  std::vector<uint8_t> inner(64 + m.size());
  for (size_t i = 0; i < 64; i++) inner[i] = kb[i] ^ 0x36;
  if (!m.empty()) std::memcpy(inner.data() + 64, m.data(), m.size());
  // A level runs the one below twice, over the inner block and then the outer, so with labels of
  // at most 64 bytes n levels cost 2^n SHA-256 runs: four for a path of one label.
  std::vector<uint8_t> ih = NestedHash(keys, level - 1, inner);
  std::vector<uint8_t> outer(64 + ih.size());
  for (size_t i = 0; i < 64; i++) outer[i] = kb[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, ih.data(), ih.size());
  return NestedHash(keys, level - 1, outer);
}

}  // namespace

// The fixed label keys the innermost HMAC and the last path entry the outermost, so the order of
// the labels changes the result. It yields 32 bytes; callers that need a 16-byte key or a 12-byte
// nonce take the front of it.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  auto h = NestedHash(keys, keys.size(), key);
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), h.data(), 32);
  return out;
}

// A running stream: the context keeps its place between calls, so data may pass in pieces of
// different lengths, as long as both ends process the same bytes in the same order. A skipped or
// repeated piece puts them out of step.
CFB::CFB(const Key& key, const Key& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
}
CFB::~CFB() { EVP_CIPHER_CTX_free(ctx_); }
void CFB::XOR(uint8_t* dst, const uint8_t* src, size_t n) {
  int out = 0;
  if (n) EVP_CipherUpdate(ctx_, dst, &out, src, static_cast<int>(n));
}

Aead::Aead(Security s, std::span<const uint8_t> key)
    : cipher_(s == Security::kChacha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_128_gcm()) {
  std::memcpy(key_, key.data(), std::min(key.size(), sizeof key_));
}
Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  OPENSSL_cleanse(key_, sizeof key_);
}
// One context per direction, made on first use: cipher and key are set once, and Seal and Open
// then pass just the nonce, which saves the key setup for each chunk. Those calls change the
// context, so two threads must not seal, or open, through one object at once.
EVP_CIPHER_CTX* Aead::Context(bool encrypt) {
  EVP_CIPHER_CTX*& c = encrypt ? enc_ : dec_;
  if (c == nullptr) {
    c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher_, nullptr, key_, nullptr, encrypt ? 1 : 0);
  }
  return c;
}
// Writes the ciphertext and then the tag, so out needs room for in.size() + kTag. The associated
// data goes in with a null output, which authenticates it without writing it.
void Aead::Seal(const uint8_t nonce[12], std::span<const uint8_t> in, uint8_t* out, std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* enc = Context(true);
  int n = 0;
  EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
  if (!aad.empty()) EVP_EncryptUpdate(enc, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (!in.empty()) EVP_EncryptUpdate(enc, out, &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(enc, out + in.size(), &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size());
}
// Plain bytes are written during the update, but the tag is judged in the final call, so out must
// not be used when this returns false. Input shorter than a tag is refused first, since the
// subtraction for n would wrap.
bool Aead::Open(const uint8_t nonce[12], std::span<const uint8_t> in, uint8_t* out, std::span<const uint8_t> aad) {
  if (in.size() < kTag) return false;
  EVP_CIPHER_CTX* dec = Context(false);
  const size_t n = in.size() - kTag;
  uint8_t tag[kTag];
  std::memcpy(tag, in.data() + n, kTag);
  int l = 0;
  EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
  if (!aad.empty()) EVP_DecryptUpdate(dec, nullptr, &l, aad.data(), static_cast<int>(aad.size()));
  if (n) EVP_DecryptUpdate(dec, out, &l, in.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, kTag, tag);
  return EVP_DecryptFinal_ex(dec, out + n, &l) == 1;
}

// ---- SHAKE128 ----

namespace {
constexpr uint64_t kRC[24] = {0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL,
                              0x8000000080008000ULL, 0x000000000000808bULL, 0x0000000080000001ULL,
                              0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL,
                              0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
                              0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
                              0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
                              0x000000000000800aULL, 0x800000008000000aULL, 0x8000000080008081ULL,
                              0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};
// Zero is split off because shifting a 64-bit value by 64 is undefined, and the first entry of
// kRot is 0.
inline uint64_t Rotl(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }
}  // namespace

// Absorbs the seed in blocks of 168 bytes, the SHAKE128 rate, as 21 little-endian lanes. The last
// block is absorbed without a permutation; Next runs one whenever pos_ stands at 168, before it
// takes output.
Shake128::Shake128(std::span<const uint8_t> seed) {
  // One absorbed block (seeds are short), SHAKE padding.
  std::array<uint8_t, 168> block{};
  size_t off = 0;
  while (seed.size() - off >= 168) {
    for (size_t i = 0; i < 21; i++) {
      uint64_t v = 0;
      for (int b = 7; b >= 0; b--) v = (v << 8) | seed[off + i * 8 + static_cast<size_t>(b)];
      s_[i] ^= v;
    }
    Permute();
    off += 168;
  }
  std::memcpy(block.data(), seed.data() + off, seed.size() - off);
  // The suffix byte goes right after the seed and the closing bit into the last byte of the block.
  // XOR lets both share a byte when 167 seed bytes are left: 0x1F ^ 0x80 is 0x9F.
  block[seed.size() - off] ^= 0x1F;
  block[167] ^= 0x80;
  for (size_t i = 0; i < 21; i++) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; b--) v = (v << 8) | block[i * 8 + static_cast<size_t>(b)];
    s_[i] ^= v;
  }
}

// The 24 rounds of Keccak-f[1600] on 25 lanes: fold column parities into the lanes, rotate and
// move the lanes, mix the rows, add the round constant. The moved lanes go to b, as moving them
// within s_ would overwrite lanes not yet read.
void Shake128::Permute() {
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], d[5];
    for (int x = 0; x < 5; x++) c[x] = s_[x] ^ s_[x + 5] ^ s_[x + 10] ^ s_[x + 15] ^ s_[x + 20];
    for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; i++) s_[i] ^= d[i % 5];
    uint64_t b[25];
    for (int x = 0; x < 5; x++) {
      for (int y = 0; y < 5; y++) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(s_[x + 5 * y], kRot[x + 5 * y]);
    }
    for (int x = 0; x < 5; x++) {
      for (int y = 0; y < 5; y++) s_[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    }
    s_[0] ^= kRC[round];
  }
}

// Two output bytes, the high one first. A call moves the stream by exactly two bytes, so writer
// and reader agree only while they draw the same number of times per chunk. After 168 bytes the
// state is permuted and read out again.
uint16_t Shake128::Next() {
  uint8_t two[2];
  for (uint8_t& b : two) {
    if (pos_ == 168) {
      Permute();
      for (size_t i = 0; i < 21; i++) {
        for (int k = 0; k < 8; k++) out_[i * 8 + static_cast<size_t>(k)] = static_cast<uint8_t>(s_[i] >> (8 * k));
      }
      pos_ = 0;
    }
    b = out_[pos_++];
  }
  return static_cast<uint16_t>(two[0] << 8 | two[1]);
}

// ---- the body ----

BodyCodec::BodyCodec(Security s, uint8_t option, const Key& key, const Key& iv, bool encrypt, std::unique_ptr<CFB> cfb)
    : sec_(s), iv_(iv), cfb_(std::move(cfb)) {
  // Some bits count only together with another setting: padding with masking, an authenticated
  // length with an AEAD cipher. Otherwise the bit is ignored. Both ends must reckon alike, or they
  // disagree on the layout of a chunk.
  chunked_ = (option & kOptionChunkStream) != 0;
  masking_ = (option & kOptionChunkMasking) != 0;
  padding_ = masking_ && (option & kOptionGlobalPadding) != 0;
  const bool aeadSec = s == Security::kAES128GCM || s == Security::kChacha20Poly1305;
  authLen_ = aeadSec && (option & kOptionAuthenticatedLength) != 0;
  // A CFB stream handed in goes on from where it stands, as after a response header; a new one
  // would start again at the IV and be out of step with the peer.
  if (s == Security::kAES128CFB && !cfb_) cfb_ = std::make_unique<CFB>(key, iv, encrypt);
  if (aeadSec) {
    if (s == Security::kChacha20Poly1305) {
      aead_ = std::make_unique<Aead>(s, ChachaKey(key));
    } else {
      aead_ = std::make_unique<Aead>(s, key);
    }
    if (authLen_) {
      // Lengths get a key of their own, derived from the body key, so a length and a data chunk
      // can have the same nonce without sharing a key.
      auto lk = KDF(key, {"auth_len"});
      Key lk16{};
      std::memcpy(lk16.data(), lk.data(), 16);
      if (s == Security::kChacha20Poly1305) {
        lenAead_ = std::make_unique<Aead>(s, ChachaKey(lk16));
      } else {
        lenAead_ = std::make_unique<Aead>(s, lk16);
      }
    }
  }
  if (masking_ || padding_) shake_ = std::make_unique<Shake128>(iv_);
  if (padding_) {
    FillRandom(std::span(reinterpret_cast<uint8_t*>(&padState_), sizeof padState_));
    // A xorshift generator never leaves the state zero, so one bit is forced on.
    padState_ |= 1;
  }
}

BodyCodec::~BodyCodec() = default;

size_t BodyCodec::Overhead() const {
  if (aead_) return Aead::kTag;
  if (sec_ == Security::kAES128CFB) return 4;
  return 0;
}

// The nonce is the counter in two big-endian bytes, then bytes 2 to 11 of the IV: counter 258
// gives 01 02 in front. The counter is not sent. Each end counts for itself, with separate
// counters for lengths and data, so a lost or reordered chunk fails to open.
void BodyCodec::NextNonce(uint8_t nonce[12], uint16_t& counter) {
  std::memcpy(nonce, iv_.data(), 12);
  nonce[0] = static_cast<uint8_t>(counter >> 8);
  nonce[1] = static_cast<uint8_t>(counter);
  counter++;
}

// Appends one chunk: the size field, the data with its tag or behind its checksum, and the
// padding. 100 bytes under AES-128-GCM with 10 of padding give a size of 126; a plain or masked
// field stands for 126, an authenticated one for 110, to which the reader adds the tag again.
// Empty data gives a size of overhead and padding alone, which ReadChunk takes as the end.
void BodyCodec::SealChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const size_t overhead = Overhead();
  // The padding length is drawn before the size mask, as in ReadChunk. Swapping the two on one
  // side would put this chunk and the later ones out of step.
  const uint16_t paddingLen = padding_ ? static_cast<uint16_t>(shake_->Next() % 64) : 0;
  const size_t size = data.size() + overhead + paddingLen;
  const size_t at = out.size();
  out.resize(at + SizeBytes() + size);
  uint8_t* p = out.data() + at;
  if (authLen_) {
    const uint16_t enc = static_cast<uint16_t>(size - Aead::kTag);
    uint8_t plain[2] = {static_cast<uint8_t>(enc >> 8), static_cast<uint8_t>(enc)};
    uint8_t nonce[12];
    NextNonce(nonce, lenCounter_);
    lenAead_->Seal(nonce, plain, p);
  } else {
    uint16_t enc = static_cast<uint16_t>(size);
    if (masking_) enc ^= shake_->Next();
    p[0] = static_cast<uint8_t>(enc >> 8);
    p[1] = static_cast<uint8_t>(enc);
  }
  uint8_t* body = p + SizeBytes();
  if (aead_) {
    uint8_t nonce[12];
    NextNonce(nonce, counter_);
    aead_->Seal(nonce, data, body);
  } else if (sec_ == Security::kAES128CFB) {
    const uint32_t h = Fnv1a32(data);
    body[0] = static_cast<uint8_t>(h >> 24);
    body[1] = static_cast<uint8_t>(h >> 16);
    body[2] = static_cast<uint8_t>(h >> 8);
    body[3] = static_cast<uint8_t>(h);
    if (!data.empty()) std::memcpy(body + 4, data.data(), data.size());
  } else if (!data.empty()) {
    std::memcpy(body, data.data(), data.size());
  }
  if (paddingLen) {
    // Filler only: a generator seeded from the secure source, not a call
    // into it per chunk.
    uint8_t* pad = body + data.size() + overhead;
    for (size_t i = 0; i < paddingLen; i += 8) {
      padState_ ^= padState_ << 13;
      padState_ ^= padState_ >> 7;
      padState_ ^= padState_ << 17;
      std::memcpy(pad + i, &padState_, std::min<size_t>(8, paddingLen - i));
    }
  }
  // CFB covers the size field, checksum, data and padding. The reader deciphers the field and the
  // rest in two calls, which gives the same bytes because the stream keeps its place.
  if (cfb_) cfb_->XOR(p, p, SizeBytes() + size);
}

void BodyCodec::SealRaw(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.insert(out.end(), data.begin(), data.end());
  if (cfb_) cfb_->XOR(out.data() + at, out.data() + at, data.size());
}

void BodyCodec::OpenRaw(std::span<uint8_t> data) {
  if (cfb_) cfb_->XOR(data.data(), data.data(), data.size());
}

namespace {
// ReadFull that keeps its count in have: a failed call leaves the bytes it got
// in p, and the next call goes on after them.
awaitable<Error> FillFrom(network::Conn& conn, std::span<uint8_t> p, size_t& have) {
  while (have < p.size()) {
    IOResult r = co_await conn.Read(p.subspan(have));
    have += r.n;
    if (r.err) {
      // An error that comes with the last bytes needed does not matter to this call, which has all
      // it asked for. The end of the stream is a plain end only when nothing of p has arrived.
      if (have >= p.size()) co_return Error();
      if (Is(r.err, ErrEOF)) co_return have == 0 ? ErrEOF : ErrUnexpectedEOF;
      co_return r.err;
    }
  }
  co_return Error();
}
}  // namespace

awaitable<Result<bool>> BodyCodec::ReadChunk(network::Conn& conn, std::vector<uint8_t>& out) {
  // out keeps its size until the chunk is known: growing a cleared vector
  // would fill it with zeros first. The chunk's state lives in the codec, so a
  // read cut short (a deadline) loses no byte and no step of the masks.
  if (!inChunk_) {
    paddingLen_ = padding_ ? static_cast<uint16_t>(shake_->Next() % 64) : 0;
    inChunk_ = true;
    sizeKnown_ = false;
    have_ = 0;
  }
  const size_t overhead = Overhead();
  if (!sizeKnown_) {
    const size_t sizeBytes = SizeBytes();
    if (Error e = co_await FillFrom(conn, std::span(sizeBuf_, sizeBytes), have_)) co_return e;
    uint8_t* sb = sizeBuf_;
    if (cfb_) cfb_->XOR(sb, sb, sizeBytes);
    size_t size = 0;
    if (authLen_) {
      uint8_t nonce[12];
      NextNonce(nonce, lenCounter_);
      uint8_t plain[2];
      if (!lenAead_->Open(nonce, std::span(sb, sizeBytes), plain)) co_return Error::New("vmess: bad chunk length");
      size = static_cast<size_t>(plain[0] << 8 | plain[1]) + Aead::kTag;
    } else {
      uint16_t enc = static_cast<uint16_t>(sb[0] << 8 | sb[1]);
      if (masking_) enc ^= shake_->Next();
      size = enc;
    }
    // This check keeps the later subtractions of padding and overhead from wrapping. With a tag of
    // 16 and 10 bytes of padding, 25 is refused, 26 is the end chunk and 27 carries one byte.
    if (size < overhead + paddingLen_) co_return Error::New("vmess: invalid chunk size");
    if (size == overhead + paddingLen_) {
      inChunk_ = false;
      out.clear();
      co_return false;  // the end chunk
    }
    sizeKnown_ = true;
    size_ = size;
    have_ = 0;
    scratch_.resize(size);
  }
  const size_t size = size_;
  // Until this succeeds, out is untouched. ReadBody relies on that: a chunk cut short leaves its
  // in_ and inOff_ as they were, so no byte is delivered twice.
  if (Error e = co_await FillFrom(conn, std::span(scratch_.data(), size), have_)) co_return e;
  inChunk_ = false;
  if (cfb_) cfb_->XOR(scratch_.data(), scratch_.data(), size);
  // Padding lies outside the tag and the checksum, so it is cut off before either is checked.
  const size_t sealed = size - paddingLen_;
  if (aead_) {
    uint8_t nonce[12];
    NextNonce(nonce, counter_);
    out.resize(sealed - Aead::kTag);
    if (!aead_->Open(nonce, std::span(scratch_.data(), sealed), out.data())) {
      co_return Error::New("vmess: chunk authentication failed");
    }
  } else if (sec_ == Security::kAES128CFB) {
    out.assign(scratch_.begin() + 4, scratch_.begin() + static_cast<ptrdiff_t>(sealed));
    const uint32_t want = static_cast<uint32_t>(scratch_[0]) << 24 | static_cast<uint32_t>(scratch_[1]) << 16 |
                          static_cast<uint32_t>(scratch_[2]) << 8 | scratch_[3];
    if (Fnv1a32(out) != want) co_return Error::New("vmess: chunk authentication failed");
  } else {
    out.assign(scratch_.begin(), scratch_.begin() + static_cast<ptrdiff_t>(sealed));
  }
  co_return true;
}

// Both forms give 16 bytes: MD5 without aead, the front of SHA-256 with it. The two ends must pass
// the same flag.
Key ResponseKey(const Key& k, bool aead) {
  if (!aead) return Md5(k);
  auto h = Sha256(k);
  Key out{};
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

namespace {
void Kdf16(const Key& k, std::string_view label, uint8_t* out, size_t n) {
  auto h = KDF(k, {label});
  std::memcpy(out, h.data(), n);
}
}  // namespace

// Without aead the header is 4 bytes through a new CFB stream, handed back in cfb because the body
// has to go on with it. With aead the length and the header are sealed under separate keys, 2 + 16
// and 4 + 16 bytes, 38 in all, and cfb is left alone.
std::vector<uint8_t> SealResponseHeader(uint8_t v, const Key& key, const Key& iv, bool aead, std::unique_ptr<CFB>* cfb) {
  const uint8_t header[4] = {v, 0, 0, 0};
  if (!aead) {
    *cfb = std::make_unique<CFB>(key, iv, true);
    std::vector<uint8_t> out(header, header + 4);
    (*cfb)->XOR(out.data(), out.data(), 4);
    return out;
  }
  Key lk, pk;
  uint8_t ln[12], pn[12];
  Kdf16(key, "AEAD Resp Header Len Key", lk.data(), 16);
  Kdf16(iv, "AEAD Resp Header Len IV", ln, 12);
  Kdf16(key, "AEAD Resp Header Key", pk.data(), 16);
  Kdf16(iv, "AEAD Resp Header IV", pn, 12);
  std::vector<uint8_t> out(18 + 4 + Aead::kTag);
  const uint8_t len[2] = {0, 4};
  Aead(Security::kAES128GCM, lk).Seal(ln, len, out.data());
  Aead(Security::kAES128GCM, pk).Seal(pn, std::span(header, 4), out.data() + 18);
  return out;
}

// Reads the header and not a byte more, so that the body begins at the next read. v must be the
// value the sealing side was given.
awaitable<Error> ReadResponseHeader(network::Conn& conn, uint8_t v, const Key& key, const Key& iv, bool aead,
                                    std::unique_ptr<CFB>* cfb) {
  if (!aead) {
    *cfb = std::make_unique<CFB>(key, iv, false);
    uint8_t h[4];
    if (auto r = co_await network::ReadFull(conn, h); r.err) co_return r.err;
    (*cfb)->XOR(h, h, 4);
    if (h[0] != v) co_return Error::New("vmess: unexpected response header");
    // These bytes are read and deciphered though nothing uses them: otherwise the body would start
    // at the wrong place, both on the carrier and in the CFB stream.
    if (h[3]) {
      std::vector<uint8_t> cmd(h[3]);
      if (auto r = co_await network::ReadFull(conn, cmd); r.err) co_return r.err;
      (*cfb)->XOR(cmd.data(), cmd.data(), cmd.size());
    }
    co_return Error();
  }
  Key lk, pk;
  uint8_t ln[12], pn[12];
  Kdf16(key, "AEAD Resp Header Len Key", lk.data(), 16);
  Kdf16(iv, "AEAD Resp Header Len IV", ln, 12);
  Kdf16(key, "AEAD Resp Header Key", pk.data(), 16);
  Kdf16(iv, "AEAD Resp Header IV", pn, 12);
  uint8_t sealedLen[18], len[2];
  if (auto r = co_await network::ReadFull(conn, sealedLen); r.err) co_return r.err;
  if (!Aead(Security::kAES128GCM, lk).Open(ln, sealedLen, len)) co_return Error::New("vmess: bad response header");
  const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
  // At least the four fixed bytes must be there, which also makes plain[0] exist. A longer header
  // is accepted and opened whole.
  if (n < 4) co_return Error::New("vmess: bad response header");
  std::vector<uint8_t> sealed(n + Aead::kTag), plain(n);
  if (auto r = co_await network::ReadFull(conn, sealed); r.err) co_return r.err;
  if (!Aead(Security::kAES128GCM, pk).Open(pn, sealed, plain.data())) co_return Error::New("vmess: bad response header");
  if (plain[0] != v) co_return Error::New("vmess: unexpected response header");
  co_return Error();
}

// ---- the connection ----

awaitable<Error> BodyConn::Flush() {
  if (prefix_.empty()) co_return Error();
  // Taken out before the wait, so that a write begun meanwhile does not send the prefix a second
  // time.
  std::vector<uint8_t> p = std::move(prefix_);
  prefix_.clear();
  co_return (co_await conn_->Write(p)).err;
}

awaitable<IOResult> BodyConn::Write(std::span<const uint8_t> p) {
  // One datagram is one chunk, whose length field has 16 bits.
  if (packet_ && writer_->Chunked() && p.size() > 0xFFFF - 2 * Aead::kTag - 64) {
    co_return IOResult{0, Error::New("vmess: datagram too large")};
  }
  out_.clear();
  if (!prefix_.empty()) {
    out_.swap(prefix_);
    prefix_.clear();
  }
  if (!writer_->Chunked()) {
    writer_->SealRaw(p, out_);
  } else if (packet_) {
    writer_->SealChunk(p, out_);
  } else {
    // An empty write runs this loop zero times and seals nothing, which matters because an empty
    // chunk would tell the peer that the stream has ended.
    for (size_t off = 0; off < p.size(); off += BodyCodec::kMaxPayload) {
      writer_->SealChunk(p.subspan(off, std::min(BodyCodec::kMaxPayload, p.size() - off)), out_);
    }
  }
  if (out_.empty()) co_return IOResult{0, Error()};
  auto r = co_await conn_->Write(out_);
  if (r.err) co_return IOResult{0, r.err};
  co_return IOResult{p.size(), Error()};
}

Error BodyConn::CloseWrite() {
  // The end chunk (after the prefix, when nothing was written) goes before
  // the carrier's half-close; nothing else is written after it.
  if (wroteEnd_) return Error();
  wroteEnd_ = true;
  std::vector<uint8_t> out = std::move(prefix_);
  prefix_.clear();
  if (writer_->Chunked() && !packet_) writer_->SealChunk({}, out);
  // This method does not wait, so a coroutine does the writing. It owns the bytes and a reference
  // to the carrier, and may outlive this object. A failed write skips the half-close.
  runtime::Spawn([c = conn_, out = std::move(out)]() -> awaitable<void> {
    if (!out.empty() && (co_await c->Write(out)).err) co_return;
    c->CloseWrite();
  });
  return Error();
}

Error BodyConn::Close() { return conn_->Close(); }

awaitable<Error> BodyConn::WaitReadable() {
  // Bytes or an outcome already held here do not make the carrier readable, so waiting on it could
  // hang while a Read would return at once.
  if (inOff_ < in_.size() || aheadOff_ < ahead_.size() || batchOff_ < batchLen_ || batchErr_ || eof_ || readErr_) {
    co_return Error();
  }
  co_return co_await conn_->WaitReadable();
}

namespace {
// A reader over the carrier: everything but reads goes to the carrier itself.
class CarrierReader : public network::Conn {
 public:
  explicit CarrierReader(network::Conn& carrier) : carrier_(carrier) {}
  awaitable<IOResult> Write(std::span<const uint8_t> p) override { co_return co_await carrier_.Write(p); }
  Error Close() override { return carrier_.Close(); }
  network::AddrPtr LocalAddr() const override { return carrier_.LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return carrier_.RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return carrier_.SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return carrier_.SetWriteDeadline(t); }

 private:
  network::Conn& carrier_;
};
}  // namespace

// The carrier with the bytes read ahead in front.
class BodyConn::AheadReader final : public CarrierReader {
 public:
  explicit AheadReader(BodyConn& c) : CarrierReader(*c.conn_), c_(c) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (c_.aheadOff_ < c_.ahead_.size()) {
      const size_t n = std::min(p.size(), c_.ahead_.size() - c_.aheadOff_);
      std::memcpy(p.data(), c_.ahead_.data() + c_.aheadOff_, n);
      c_.aheadOff_ += n;
      if (c_.aheadOff_ == c_.ahead_.size()) {
        // An idle stream keeps no read-ahead room.
        std::vector<uint8_t>().swap(c_.ahead_);
        c_.aheadOff_ = 0;
      }
      co_return IOResult{n, Error()};
    }
    co_return co_await c_.conn_->Read(p);
  }

 private:
  BodyConn& c_;
};

namespace {
// What a BatchReader that may not wait answers when it has nothing: the chunk
// begun is kept by the codec, as for a deadline.
const Error kNothingBuffered = Error::New("vmess: nothing read ahead");
}  // namespace

// The carrier through the batch: bytes already read first; then, when it may
// wait, one read of up to kBatch bytes (a large request goes straight to the
// carrier).
class BodyConn::BatchReader final : public CarrierReader {
 public:
  BatchReader(BodyConn& c, bool mayWait) : CarrierReader(*c.conn_), c_(c), mayWait_(mayWait) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (c_.batchOff_ < c_.batchLen_) {
      const size_t n = std::min(p.size(), c_.batchLen_ - c_.batchOff_);
      std::memcpy(p.data(), c_.batch_.get() + c_.batchOff_, n);
      c_.batchOff_ += n;
      if (c_.batchOff_ == c_.batchLen_) {
        c_.batch_.reset();
        c_.batchOff_ = c_.batchLen_ = 0;
      }
      co_return IOResult{n, Error()};
    }
    // Stands before the batchErr_ check, so a reader that may not wait leaves the kept error for
    // the next one that may.
    if (!mayWait_) co_return IOResult{0, kNothingBuffered};
    if (c_.batchErr_) {
      Error e = std::move(c_.batchErr_);
      c_.batchErr_ = Error();
      co_return IOResult{0, e};
    }
    if (p.size() >= kBatch) co_return co_await c_.conn_->Read(p);
    auto room = std::make_unique_for_overwrite<uint8_t[]>(kBatch);
    IOResult r = co_await c_.conn_->Read(std::span(room.get(), kBatch));
    if (r.n == 0) co_return r;
    // If a 2-byte size field is asked for and the carrier gives 100 bytes, 2 are copied out and 98
    // stay in the batch, which takes over the room without a copy. An error that came with them is
    // kept until they are used up.
    const size_t n = std::min(p.size(), r.n);
    std::memcpy(p.data(), room.get(), n);
    if (n < r.n) {
      c_.batch_ = std::move(room);
      c_.batchOff_ = n;
      c_.batchLen_ = r.n;
      c_.batchErr_ = r.err;
      co_return IOResult{n, Error()};
    }
    co_return IOResult{n, r.err};
  }

 private:
  BodyConn& c_;
  bool mayWait_;
};

awaitable<IOResult> BodyConn::Read(std::span<uint8_t> p) {
  if (readErr_) co_return IOResult{0, readErr_};
  // Reads ahead only when nothing is held in ahead_, the batch or the opened chunk. Bytes taken
  // from the carrier while the batch still had some would reach the codec before older ones.
  if (readDeadline_ && aheadOff_ >= ahead_.size() && batchOff_ >= batchLen_ && !batchErr_ && inOff_ >= in_.size() &&
      !eof_) {
    // Nothing of the next chunk (or header) is consumed until bytes are here:
    // a passed deadline fails this read only.
    ahead_.resize(4096);
    aheadOff_ = 0;
    IOResult r = co_await conn_->Read(ahead_);
    ahead_.resize(r.n);
    if (r.n == 0) {
      // A wait cut short keeps no room either (a tunnel's first look ends so).
      std::vector<uint8_t>().swap(ahead_);
      if (r.err && !Is(r.err, ErrDeadlineExceeded)) readErr_ = r.err;
      co_return IOResult{0, r.err ? r.err : Error()};
    }
  }
  if (aheadOff_ < ahead_.size()) co_return co_await ReadAhead(p);
  co_return co_await ReadBody(*conn_, p);
}

awaitable<IOResult> BodyConn::ReadAhead(std::span<uint8_t> p) {
  AheadReader r(*this);
  co_return co_await ReadBody(r, p);
}

awaitable<IOResult> BodyConn::ReadBody(network::Conn& src, std::span<uint8_t> p) {
  // The reader is made on the first read because its CFB stream may come out of the header. An
  // error there sticks, a deadline too: ReadResponseHeader, unlike ReadChunk, keeps no record of
  // how far it got.
  if (!reader_) {
    std::unique_ptr<CFB> cfb;
    if (readHeader_) {
      if (Error e = co_await readHeader_(src, &cfb)) {
        readErr_ = e;
        co_return IOResult{0, e};
      }
    }
    reader_ = makeReader_(std::move(cfb));
  }
  if (!reader_->Chunked()) {
    // Only the r.n bytes that came are deciphered; running the CFB stream over the rest of p would
    // put it out of step.
    auto r = co_await src.Read(p);
    reader_->OpenRaw(p.first(r.n));
    co_return r;
  }
  // A stream read from the carrier itself goes through the batch.
  const bool batched = !packet_ && &src == conn_.get();
  BatchReader batch(*this, true);
  network::Conn& from = batched ? static_cast<network::Conn&>(batch) : src;
  // in_ is one opened chunk and inOff_ the part already handed out. A stream chunk larger than p
  // is served over several calls, and no new one is opened before it is used up.
  while (inOff_ >= in_.size()) {
    if (eof_) co_return IOResult{0, ErrEOF};
    auto more = co_await reader_->ReadChunk(from, in_);
    if (!more) {
      // A deadline fails this read only: the codec keeps the chunk begun.
      if (Is(more.error(), ErrDeadlineExceeded)) co_return IOResult{0, more.error()};
      readErr_ = more.error();
      co_return IOResult{0, readErr_};
    }
    inOff_ = 0;
    if (!*more) {
      eof_ = true;
      co_return IOResult{0, ErrEOF};
    }
    if (packet_) break;  // an empty datagram is one too
  }
  size_t n = std::min(p.size(), in_.size() - inOff_);
  if (n) std::memcpy(p.data(), in_.data() + inOff_, n);
  // A datagram is read whole or cut: the rest is dropped.
  inOff_ = packet_ ? in_.size() : inOff_ + n;
  if (!batched) co_return IOResult{n, Error()};
  // The chunks already read ahead follow in the same call; a failure among
  // them is told by the next one.
  BatchReader held(*this, false);
  // Fills the rest of p from chunks in the batch. With p of 1000 bytes and three chunks of 400 at
  // hand, one call gives 400, 400 and 200, and inOff_ stands at 200 for the next. It stops instead
  // of waiting, because there are bytes to return.
  while (n < p.size() && inOff_ >= in_.size() && !eof_ && batchOff_ < batchLen_) {
    auto more = co_await reader_->ReadChunk(held, in_);
    if (!more) {
      // Running out of batch in the middle of a chunk is no failure: the codec keeps the part it
      // has, and the next Read goes on with a reader that may wait.
      if (!Is(more.error(), kNothingBuffered)) readErr_ = more.error();
      break;
    }
    inOff_ = 0;
    if (!*more) {
      eof_ = true;
      break;
    }
    const size_t m = std::min(p.size() - n, in_.size());
    std::memcpy(p.data() + n, in_.data(), m);
    inOff_ = m;
    n += m;
  }
  co_return IOResult{n, Error()};
}

}  // namespace core::vmess
