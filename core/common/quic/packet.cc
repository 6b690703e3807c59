/*
 * Turns QUIC version 1 packets into bytes and back. To send, LongHeader or ShortHeader writes a
 * clear header, then Protect seals the frames behind it and masks the header. To receive,
 * ParseHeader finds a packet's bounds, RemoveHeaderProtection reads the masked fields, and
 * OpenUnmasked rebuilds the full packet number and decrypts in place. Both paths run on a
 * PacketKey, derived from a secret by FromSecret and carried over a key update by NextSecret and
 * Updated. The remaining functions build or read what is exchanged outside a working connection:
 * version negotiation, Retry tags and stateless resets.
 */
#include "core/common/quic/packet.h"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/component/tls/engine/crypto.h"

namespace core::quic {

// The two top bits of the first byte carry the length, so n bytes hold 8n-2 bits of value: 16383
// still takes two bytes, 16384 takes four. Values must not exceed kMaxVarint.
size_t VarintLen(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

// Big-endian, with the length code in the two top bits of the first byte. For example 300 (0x012c)
// takes two bytes: 0x01 | 0x40 gives 0x41, then 0x2c.
void PutVarint(Bytes& out, uint64_t v) {
  size_t n = VarintLen(v);
  uint8_t prefix = n == 1 ? 0 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(b | prefix) : b);
  }
}

// On failure neither off nor v changes. Encodings longer than necessary are accepted, which
// LongHeader's fixed two-byte Length depends on.
bool GetVarint(ByteView b, size_t& off, uint64_t& v) {
  if (off >= b.size()) return false;
  // The code is the base-2 logarithm of the size: 0x41 >> 6 is 1, so two bytes. Masking with 0x3f
  // then drops the code from the value.
  size_t n = size_t{1} << (b[off] >> 6);
  if (b.size() - off < n) return false;
  v = b[off] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | b[off + i];
  off += n;
  return true;
}

uint64_t DecodePacketNumber(uint64_t largest, uint64_t truncated, int bits) {
  uint64_t expected = largest + 1;
  uint64_t win = uint64_t{1} << bits;
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  // Takes the high bits from the expected number, which may land one window off. With 8 bits and
  // largest 250, expected is 251, and a truncated 2 gives candidate 2.
  uint64_t candidate = (expected & ~mask) | truncated;
  // Too far behind, so the sender has wrapped into the next window: 2 + 128 <= 251 gives 258. The
  // second test keeps the result below 2^62, the limit for packet numbers.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  // The opposite case, a late packet from the window before: with largest 256 and truncated 0xfe
  // the candidate 510 exceeds 257 + 128, so the answer is 254. The check against win prevents an
  // underflow.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// Must stay in step with DecodePacketNumber, which resolves a number only within half a window of
// the expected one. With pn 1000 and largestAcked 800 the distance is 200, too much for one byte's
// half window of 128, so two bytes are used. pn must be above largestAcked.
int PacketNumberLength(uint64_t pn, int64_t largestAcked) {
  uint64_t unacked = largestAcked < 0 ? pn + 1 : pn - static_cast<uint64_t>(largestAcked);
  // Room for twice the range in flight.
  if (unacked < (uint64_t{1} << 7)) return 1;
  if (unacked < (uint64_t{1} << 15)) return 2;
  if (unacked < (uint64_t{1} << 23)) return 3;
  return 4;
}

ConnectionID::ConnectionID(ByteView v) {
  // Longer input is cut to the array's size. The parsers below reject such lengths first, so an ID
  // taken from a packet is not shortened.
  len = static_cast<uint8_t>(std::min(v.size(), kMaxConnectionIDLen));
  if (len != 0) std::memcpy(b.data(), v.data(), len);
}

bool ConnectionID::operator==(const ConnectionID& o) const {
  // Bytes past len do not take part, and comparing the lengths first keeps an ID from matching a
  // longer one that starts with it.
  return len == o.len && std::memcmp(b.data(), o.b.data(), len) == 0;
}

Result<Header> ParseHeader(ByteView d, size_t shortDCIDLen) {
  Header h;
  if (d.empty()) return Error::New("quic: empty packet");
  uint8_t first = d[0];
  if ((first & 0x80) == 0) {
    if ((first & 0x40) == 0) return Error::New("quic: fixed bit not set");
    // A short header does not state the length of its connection ID, so the caller must pass the
    // length of the IDs it issued.
    if (d.size() < 1 + shortDCIDLen) return Error::New("quic: short packet too short");
    h.Type = PacketType::kOneRTT;
    h.DCID = ConnectionID(d.subspan(1, shortDCIDLen));
    h.PnOffset = 1 + shortDCIDLen;
    // There is no Length field either: a short packet runs to the end of the datagram, and nothing
    // can follow it.
    h.PacketLen = d.size();
    return h;
  }
  // First byte, four version bytes and the two connection ID length bytes: the least a long header
  // can be, with both IDs empty.
  if (d.size() < 7) return Error::New("quic: long header too short");
  h.Version = static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
              static_cast<uint32_t>(d[3]) << 8 | d[4];
  size_t off = 5;
  size_t dl = d[off++];
  // The extra byte is the source ID's length, read right after this ID.
  if (dl > kMaxConnectionIDLen || d.size() < off + dl + 1) return Error::New("quic: bad destination connection ID");
  h.DCID = ConnectionID(d.subspan(off, dl));
  off += dl;
  size_t sl = d[off++];
  if (sl > kMaxConnectionIDLen || d.size() < off + sl) return Error::New("quic: bad source connection ID");
  h.SCID = ConnectionID(d.subspan(off, sl));
  off += sl;
  // Tested before the fixed bit, because the low seven bits of a Version Negotiation packet's
  // first byte carry no meaning for the reader.
  if (h.Version == 0) {
    h.Type = PacketType::kVersionNegotiation;
    h.PacketLen = d.size();
    return h;
  }
  if (h.Version != kVersion1) return Error::New("quic: unsupported version");
  if ((first & 0x40) == 0) return Error::New("quic: fixed bit not set");
  // The two type bits match the enum's first four values: 0xe1 >> 4 is 0x0e, and & 3 gives 2, a
  // Handshake packet.
  h.Type = static_cast<PacketType>((first >> 4) & 3);
  if (h.Type == PacketType::kRetry) {
    // A Retry has neither a packet number nor a Length. Its last 16 bytes are the integrity tag,
    // which is not verified here, and what lies between the IDs and the tag is the token.
    if (d.size() < off + 16) return Error::New("quic: retry too short");
    h.Token.assign(d.begin() + static_cast<ptrdiff_t>(off), d.end() - 16);
    h.PacketLen = d.size();
    return h;
  }
  uint64_t v = 0;
  if (h.Type == PacketType::kInitial) {
    // Comparing with the bytes left, rather than adding v to off, keeps a huge encoded length from
    // overflowing.
    if (!GetVarint(d, off, v) || v > d.size() - off) return Error::New("quic: bad token length");
    h.Token.assign(d.begin() + static_cast<ptrdiff_t>(off), d.begin() + static_cast<ptrdiff_t>(off + v));
    off += v;
  }
  if (!GetVarint(d, off, v) || v > d.size() - off) return Error::New("quic: bad packet length");
  // The number and a sample's worth of protected payload.
  if (v < 20) return Error::New("quic: packet too short");
  h.PnOffset = off;
  h.PacketLen = off + v;
  return h;
}

// ---- Keys ----

struct PacketKey::Ctx {
  // May be null when allocation fails. FromKeys tests it before use, and EVP_CIPHER_CTX_free
  // accepts null.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Also runs on a key that FromKeys abandoned halfway, where some contexts may be unset. hpKey_
// holds raw key bytes for Updated, hence the wipe, done with a call that the optimiser will not
// drop.
PacketKey::~PacketKey() {
  delete seal_;
  delete open_;
  delete hp_;
  OPENSSL_cleanse(hpKey_.data(), hpKey_.size());
}

Result<std::unique_ptr<PacketKey>> PacketKey::FromSecret(const tls::engine::Suite& suite, ByteView secret) {
  // A suite that is neither of the two AES ones is taken as ChaCha20-Poly1305.
  Cipher c = suite.id == tls::engine::kTLS_AES_128_GCM_SHA256   ? Cipher::kAes128Gcm
             : suite.id == tls::engine::kTLS_AES_256_GCM_SHA384 ? Cipher::kAes256Gcm
                                                                : Cipher::kChaCha20Poly1305;
  Bytes key = tls::engine::HkdfExpandLabel(suite.hash, secret, "quic key", {}, suite.keyLen);
  Bytes iv = tls::engine::HkdfExpandLabel(suite.hash, secret, "quic iv", {}, 12);
  Bytes hp = tls::engine::HkdfExpandLabel(suite.hash, secret, "quic hp", {}, suite.keyLen);
  auto k = FromKeys(c, key, iv, hp);
  // FromKeys has by now copied what it needs into the new object and its contexts, so these
  // temporaries can be wiped, whether it succeeded or not.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(hp.data(), hp.size());
  return k;
}

// Returns a separate object and leaves this one usable, so packets sealed under the old generation
// can still be opened. The suite must be the one this key was made with: the cipher comes from
// here, but the hash and key length from the suite.
Result<std::unique_ptr<PacketKey>> PacketKey::Updated(const tls::engine::Suite& suite, ByteView nextSecret) const {
  Bytes key = tls::engine::HkdfExpandLabel(suite.hash, nextSecret, "quic key", {}, suite.keyLen);
  Bytes iv = tls::engine::HkdfExpandLabel(suite.hash, nextSecret, "quic iv", {}, 12);
  auto k = FromKeys(cipher_, key, iv, hpKey_);
  OPENSSL_cleanse(key.data(), key.size());
  return k;
}

namespace {
// The ciphers fetched once from the default provider: the legacy EVP_aes_128_gcm() and
// its kind look their implementation up by name on every initialisation, several
// times per handshake. Where a fetch fails, the legacy one.
const EVP_CIPHER* FetchedCipher(const char* name, const EVP_CIPHER* legacy) {
  // The fetched cipher is not freed: the callers keep it in function-local statics, so the lookup
  // is done once per process.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c != nullptr ? c : legacy;
}
const EVP_CIPHER* Aes128Gcm() {
  static const EVP_CIPHER* const c = FetchedCipher("AES-128-GCM", EVP_aes_128_gcm());
  return c;
}
}  // namespace

// Header protection uses the bare cipher that belongs to each AEAD: a single AES block in ECB
// mode, or the ChaCha20 keystream.
Result<std::unique_ptr<PacketKey>> PacketKey::FromKeys(Cipher cipher, ByteView key, ByteView iv, ByteView hp) {
  static const EVP_CIPHER* const aes128Ecb = FetchedCipher("AES-128-ECB", EVP_aes_128_ecb());
  static const EVP_CIPHER* const aes256Gcm = FetchedCipher("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* const aes256Ecb = FetchedCipher("AES-256-ECB", EVP_aes_256_ecb());
  static const EVP_CIPHER* const chachaPoly = FetchedCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  static const EVP_CIPHER* const chacha = FetchedCipher("ChaCha20", EVP_chacha20());
  const EVP_CIPHER* aead = nullptr;
  const EVP_CIPHER* hpc = nullptr;
  size_t keyLen = 0;
  switch (cipher) {
    case Cipher::kAes128Gcm: aead = Aes128Gcm(); hpc = aes128Ecb; keyLen = 16; break;
    case Cipher::kAes256Gcm: aead = aes256Gcm; hpc = aes256Ecb; keyLen = 32; break;
    case Cipher::kChaCha20Poly1305: aead = chachaPoly; hpc = chacha; keyLen = 32; break;
  }
  // libcrypto takes bare pointers and reads as many bytes as the cipher wants, so wrong sizes must
  // be stopped before the contexts are set up.
  if (key.size() != keyLen || hp.size() != keyLen || iv.size() != 12) return Error::New("quic: bad key lengths");
  std::unique_ptr<PacketKey> k(new PacketKey());
  k->cipher_ = cipher;
  std::memcpy(k->iv_.data(), iv.data(), 12);
  k->hpKey_.assign(hp.begin(), hp.end());
  k->seal_ = new Ctx();
  k->open_ = new Ctx();
  k->hp_ = new Ctx();
  // The key goes in now without a nonce. Seal and Open later supply just the nonce, which saves
  // the key setup on every packet.
  bool ok = k->seal_->c && k->open_->c && k->hp_->c &&
            EVP_EncryptInit_ex(k->seal_->c, aead, nullptr, key.data(), nullptr) == 1 &&
            EVP_DecryptInit_ex(k->open_->c, aead, nullptr, key.data(), nullptr) == 1;
  if (ok && cipher != Cipher::kChaCha20Poly1305) {
    // ECB carries nothing over from one block to the next, so Mask can go on feeding this context
    // without initialising it again.
    ok = EVP_EncryptInit_ex(k->hp_->c, hpc, nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(k->hp_->c, 0) == 1;
  } else if (ok) {
    ok = EVP_EncryptInit_ex(k->hp_->c, hpc, nullptr, hp.data(), k->iv_.data()) == 1;
  }
  if (!ok) return Error::New("quic: cannot prepare packet keys");
  return k;
}

// XORs the packet number, big-endian, into the last eight IV bytes: for pn 0x0102, byte 11 is
// changed by 0x02 and byte 10 by 0x01. The nonce is unique only as long as no packet number is
// sealed twice under one key.
void PacketKey::Nonce(uint64_t pn, uint8_t* out) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

Error PacketKey::Seal(uint64_t pn, ByteView header, std::span<uint8_t> payload, uint8_t* tag) {
  return SealTo(pn, header, ByteView(payload.data(), payload.size()), payload.data(), tag);
}

Error PacketKey::SealTo(uint64_t pn, ByteView header, ByteView in, uint8_t* out, uint8_t* tag) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  EVP_CIPHER_CTX* c = seal_->c;
  int n = 0;
  // Null cipher and key keep those set by FromKeys and replace just the nonce. The header goes in
  // with a null output, which marks it as additional data, and must come before the payload. The
  // tag can be read only after the final call.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
      (!in.empty() && EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out + in.size(), &n) != 1) {
    return Error::New("quic: seal failed");
  }
  // The tag through the provider's parameters (the control call builds the same list
  // and looks the name up again for every packet).
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                         OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(c, params) != 1) return Error::New("quic: seal failed");
  return {};
}

// The plaintext is written before the tag is checked, so after false the payload holds garbled
// bytes that must not be used. OpenUnmasked puts the ciphertext back in that case.
bool PacketKey::Open(uint64_t pn, ByteView header, std::span<uint8_t> payload, const uint8_t* tag) {
  uint8_t nonce[12];
  Nonce(pn, nonce);
  EVP_CIPHER_CTX* c = open_->c;
  int n = 0;
  uint8_t t[16];
  // The parameter list takes a non-const pointer, hence the copy.
  std::memcpy(t, tag, 16);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, t, 16),
                         OSSL_PARAM_construct_end()};
  // The expected tag has to be set before the final call, since that is where the comparison
  // happens.
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
         (payload.empty() ||
          EVP_DecryptUpdate(c, payload.data(), &n, payload.data(), static_cast<int>(payload.size())) == 1) &&
         EVP_CIPHER_CTX_set_params(c, params) == 1 && EVP_DecryptFinal_ex(c, payload.data() + payload.size(), &n) == 1;
}

// Byte 0 of the result masks the packet's first byte, and bytes 1 to 4 mask up to four packet
// number bytes.
std::array<uint8_t, 5> PacketKey::Mask(const uint8_t* sample) {
  std::array<uint8_t, 5> mask{};
  int n = 0;
  if (cipher_ == Cipher::kChaCha20Poly1305) {
    // The sample is the block counter (little-endian) and the nonce.
    static const uint8_t zero[5] = {};
    // The sample takes the place of the IV, and encrypting zeros yields the bare keystream.
    EVP_EncryptInit_ex(hp_->c, nullptr, nullptr, nullptr, sample);
    EVP_EncryptUpdate(hp_->c, mask.data(), &n, zero, 5);
  } else {
    uint8_t block[32];
    EVP_EncryptUpdate(hp_->c, block, &n, sample, 16);
    std::memcpy(mask.data(), block, 5);
  }
  return mask;
}

namespace {
constexpr uint8_t kInitialSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
}  // namespace

const tls::engine::Suite& InitialSuite() { return *tls::engine::SuiteByID(tls::engine::kTLS_AES_128_GCM_SHA256); }

// Each end needs both secrets, one to seal its own Initial packets and the other to open its
// peer's. Client and server must therefore use the same ID, the first destination ID the client
// chose, even after the connection's IDs change.
InitialSecrets DeriveInitialSecrets(ByteView dcid) {
  const EVP_MD* md = EVP_sha256();
  Bytes initial = tls::engine::HkdfExtract(md, kInitialSaltV1, dcid);
  InitialSecrets s{tls::engine::HkdfExpandLabel(md, initial, "client in", {}, 32),
                   tls::engine::HkdfExpandLabel(md, initial, "server in", {}, 32)};
  OPENSSL_cleanse(initial.data(), initial.size());
  return s;
}

// Each generation comes from the one before it, so updates can be chained but not skipped. The
// result goes to PacketKey::Updated.
Bytes NextSecret(const tls::engine::Suite& suite, ByteView secret) {
  return tls::engine::HkdfExpandLabel(suite.hash, secret, "quic ku", {}, secret.size());
}

// ---- Packets ----

Error Protect(Bytes& out, ByteView header, int pnLen, uint64_t pn, ByteView payload, PacketKey& key) {
  // The header needs at least its first byte besides the packet number.
  if (pnLen < 1 || pnLen > 4 || header.size() < static_cast<size_t>(pnLen) + 1) {
    return Error::New("quic: bad packet number length");
  }
  // The sample starts four bytes after the start of the packet number and is 16 bytes long. The
  // tag supplies 16, so number and payload must fill the other four: a one-byte number needs three
  // bytes of frames.
  if (static_cast<size_t>(pnLen) + payload.size() < 4) return Error::New("quic: payload too short to sample");
  // out may already hold earlier packets of the same datagram. They stay untouched, and a failure
  // cuts out back to this size.
  size_t start = out.size();
  size_t hlen = header.size();
  // This may move the buffer, so p is taken afterwards, and neither header nor payload may point
  // into out.
  out.resize(start + hlen + payload.size() + kAeadTagLen);
  uint8_t* p = out.data() + start;
  std::memcpy(p, header.data(), hlen);
  // Sealed from the frames straight into the datagram.
  if (Error e = key.SealTo(pn, ByteView(p, hlen), payload, p + hlen, p + hlen + payload.size())) {
    out.resize(start);
    return e;
  }
  // Masking comes last: the tag covers the clear header, and the sample is taken from the
  // ciphertext. It is placed as if the number had four bytes, because the receiver does not know
  // the real length until it has unmasked the first byte.
  size_t pnOff = hlen - static_cast<size_t>(pnLen);
  auto mask = key.Mask(p + pnOff + 4);
  // A long header hides its low four bits, a short one five, which include the key phase. The form
  // bit stays readable, so the receiver can pick the same mask.
  p[0] ^= mask[0] & ((p[0] & 0x80) ? 0x0f : 0x1f);
  for (int i = 0; i < pnLen; ++i) p[pnOff + static_cast<size_t>(i)] ^= mask[1 + static_cast<size_t>(i)];
  return {};
}

// Leaves pkt as it is and returns the clear values. The caller can look at the key phase in
// FirstByte, choose a key, and then have OpenUnmasked write them into the packet.
Result<Unmasked> RemoveHeaderProtection(std::span<uint8_t> pkt, const Header& h, PacketKey& key) {
  if (pkt.size() < h.PnOffset + 4 + 16) return Error::New("quic: packet too short");
  auto mask = key.Mask(pkt.data() + h.PnOffset + 4);
  Unmasked u;
  bool isLong = (pkt[0] & 0x80) != 0;
  u.FirstByte = static_cast<uint8_t>(pkt[0] ^ (mask[0] & (isLong ? 0x0f : 0x1f)));
  // The low two bits hold the length less one, so a first byte of 0x41 means a two-byte number.
  u.PnLen = (u.FirstByte & 3) + 1;
  for (int i = 0; i < u.PnLen; ++i) {
    u.Truncated = u.Truncated << 8 | static_cast<uint8_t>(pkt[h.PnOffset + static_cast<size_t>(i)] ^ mask[1 + static_cast<size_t>(i)]);
  }
  return u;
}

Result<Opened> OpenUnmasked(std::span<uint8_t> pkt, const Header& h, const Unmasked& u, uint64_t largest,
                            PacketKey& key) {
  size_t hlen = h.PnOffset + static_cast<size_t>(u.PnLen);
  if (pkt.size() < hlen + kAeadTagLen) return Error::New("quic: packet too short");
  // The header as authenticated: unmasked first byte and number.
  uint8_t saved[5];
  // The masked bytes, one plus at most four, kept so that a failed attempt can leave the packet as
  // it arrived.
  saved[0] = pkt[0];
  std::memcpy(saved + 1, pkt.data() + h.PnOffset, static_cast<size_t>(u.PnLen));
  pkt[0] = u.FirstByte;
  for (int i = 0; i < u.PnLen; ++i) {
    pkt[h.PnOffset + static_cast<size_t>(i)] = static_cast<uint8_t>(u.Truncated >> (8 * (u.PnLen - 1 - i)));
  }
  uint64_t pn = DecodePacketNumber(largest, u.Truncated, 8 * u.PnLen);
  // Leaves out the received tag, which stays intact in pkt even when opening fails.
  std::span<uint8_t> body = pkt.subspan(hlen, pkt.size() - hlen - kAeadTagLen);
  if (!key.Open(pn, ByteView(pkt.data(), hlen), body, pkt.data() + pkt.size() - kAeadTagLen)) {
    // Both AEADs are stream ciphers: the same keystream turns the garbled plaintext
    // back into the ciphertext, so that another key (a key update) can be tried.
    uint8_t tag[kAeadTagLen];
    (void)key.Seal(pn, ByteView(pkt.data(), hlen), body, tag);
    pkt[0] = saved[0];
    std::memcpy(pkt.data() + h.PnOffset, saved + 1, static_cast<size_t>(u.PnLen));
    return Error::New("quic: packet failed authentication");
  }
  // Reserved bits are checked only once the packet is authentic.
  uint8_t reserved = (u.FirstByte & 0x80) ? 0x0c : 0x18;
  if ((u.FirstByte & reserved) != 0) return Error::New("quic: reserved bits set");
  return Opened{pn, u.FirstByte, body};
}

// Both steps in one, for when the key is known without looking at the key phase.
Result<Opened> Unprotect(std::span<uint8_t> pkt, const Header& h, uint64_t largest, PacketKey& key) {
  auto u = RemoveHeaderProtection(pkt, h, key);
  if (!u.ok()) return u.error();
  return OpenUnmasked(pkt, h, *u, largest, key);
}

// payloadLen must equal the size of the payload later given to Protect: the Length written here is
// what ParseHeader uses to find the packet's end.
void LongHeader(Bytes& out, PacketType type, const ConnectionID& dcid, const ConnectionID& scid, ByteView token,
                int pnLen, uint64_t pn, size_t payloadLen) {
  // Form and fixed bits, type, and number length less one: a Handshake packet with a two-byte
  // number starts with 0xc0 | 0x20 | 0x01 = 0xe1.
  out.push_back(static_cast<uint8_t>(0xc0 | static_cast<uint8_t>(type) << 4 | (pnLen - 1)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(kVersion1 >> (8 * i)));
  out.push_back(dcid.len);
  out.insert(out.end(), dcid.b.begin(), dcid.b.begin() + dcid.len);
  out.push_back(scid.len);
  out.insert(out.end(), scid.b.begin(), scid.b.begin() + scid.len);
  // Of the types written here, only Initial has a token field. An empty token still takes its zero
  // length byte.
  if (type == PacketType::kInitial) {
    PutVarint(out, token.size());
    out.insert(out.end(), token.begin(), token.end());
  }
  // Two bytes of length always, so that the header's size is known before the payload.
  uint64_t len = static_cast<uint64_t>(pnLen) + payloadLen + kAeadTagLen;
  // 0x40 marks a two-byte varint, so len must stay below 16384. A two-byte number with 1162 bytes
  // of frames gives 1180 (0x049c), written as 0x44 0x9c.
  out.push_back(static_cast<uint8_t>(0x40 | (len >> 8)));
  out.push_back(static_cast<uint8_t>(len));
  for (int i = pnLen - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(pn >> (8 * i)));
}

// Writes neither an ID length nor a packet length, so the receiver must know the ID's size, and
// the packet has to be the last in its datagram.
void ShortHeader(Bytes& out, const ConnectionID& dcid, bool keyPhase, int pnLen, uint64_t pn) {
  out.push_back(static_cast<uint8_t>(0x40 | (keyPhase ? 0x04 : 0) | (pnLen - 1)));
  out.insert(out.end(), dcid.b.begin(), dcid.b.begin() + dcid.len);
  for (int i = pnLen - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(pn >> (8 * i)));
}

// Takes the IDs as the client sent them. The four zero bytes after the first are the version
// field, by which ParseHeader recognises this kind of packet.
Bytes VersionNegotiation(const ConnectionID& dcid, const ConnectionID& scid) {
  Bytes out = {0xc0, 0, 0, 0, 0};
  // Echo the client's IDs swapped.
  out.push_back(scid.len);
  out.insert(out.end(), scid.b.begin(), scid.b.begin() + scid.len);
  out.push_back(dcid.len);
  out.insert(out.end(), dcid.b.begin(), dcid.b.begin() + dcid.len);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(kVersion1 >> (8 * i)));
  return out;
}

std::array<uint8_t, 16> RetryIntegrityTag(ByteView odcid, ByteView retry) {
  static const uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                   0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  // The tag covers the original ID, prefixed by its length, followed by the Retry. The ID is not
  // in the Retry itself, so the tag ties the answer to the client's first packet.
  Bytes pseudo;
  pseudo.reserve(1 + odcid.size() + retry.size());
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.begin(), odcid.end());
  pseudo.insert(pseudo.end(), retry.begin(), retry.end());
  std::array<uint8_t, 16> tag{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // Everything is additional data and there is no plaintext, so the tag is the sole output.
  bool ok = c && EVP_EncryptInit_ex(c, Aes128Gcm(), nullptr, kKey, kNonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, pseudo.data(), static_cast<int>(pseudo.size())) == 1 &&
            EVP_EncryptFinal_ex(c, nullptr, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) tag.fill(0);
  return tag;
}

std::array<uint8_t, 16> StatelessResetToken(ByteView key, ByteView cid) {
  // HMAC() would set up a MAC context and fetch its digest on every call.
  Bytes mac = tls::engine::Hmac(EVP_sha256(), key, cid);
  std::array<uint8_t, 16> out{};
  if (mac.size() >= out.size()) std::memcpy(out.data(), mac.data(), out.size());
  return out;
}

Bytes StatelessReset(ByteView key, ByteView cid, size_t received) {
  constexpr size_t kMin = 21, kUsual = 43;
  // A reset has to be shorter than what it answers yet at least 21 bytes: 21 received gives
  // nothing, 22 gives 21, and 1200 gives 43.
  if (received <= kMin) return {};
  Bytes out(std::min(received - 1, kUsual));
  RAND_bytes(out.data(), static_cast<int>(out.size() - 16));
  // Clears the form bit and sets the fixed bit, so that the reset looks like an ordinary
  // short-header packet. The other six bits stay random.
  out[0] = static_cast<uint8_t>((out[0] & 0x3f) | 0x40);
  auto token = StatelessResetToken(key, cid);
  std::memcpy(out.data() + out.size() - 16, token.data(), 16);
  return out;
}

// Fills in just Version, the two IDs and PacketLen. Type keeps its default and says nothing about
// the packet. The fixed bit is not checked, since its meaning belongs to version 1.
Result<Header> ParseUnsupportedVersion(ByteView d) {
  if (d.size() < 7 || (d[0] & 0x80) == 0) return Error::New("quic: not a long header");
  uint32_t v = static_cast<uint32_t>(d[1]) << 24 | static_cast<uint32_t>(d[2]) << 16 |
               static_cast<uint32_t>(d[3]) << 8 | d[4];
  if (v == 0 || v == kVersion1) return Error::New("quic: a known version");
  Header h;
  h.Version = v;
  size_t off = 5;
  size_t dl = d[off++];
  if (dl > kMaxConnectionIDLen || d.size() < off + dl + 1) return Error::New("quic: bad destination connection ID");
  h.DCID = ConnectionID(d.subspan(off, dl));
  off += dl;
  size_t sl = d[off++];
  if (sl > kMaxConnectionIDLen || d.size() < off + sl) return Error::New("quic: bad source connection ID");
  h.SCID = ConnectionID(d.subspan(off, sl));
  // Where a packet of another version ends is unknown, so it is taken to fill the datagram.
  h.PacketLen = d.size();
  return h;
}

Result<std::vector<uint32_t>> OfferedVersions(ByteView p, const Header& h) {
  // Seven bytes for the first byte, the version and both ID lengths, plus the IDs, so h must come
  // from this same packet. With an 8-byte and an empty ID the list starts at 15, and a 23-byte
  // packet offers two versions.
  size_t off = 7 + static_cast<size_t>(h.DCID.len) + h.SCID.len;
  if (p.size() <= off || (p.size() - off) % 4 != 0) return Error::New("quic: bad version list");
  std::vector<uint32_t> out;
  for (; off < p.size(); off += 4) {
    out.push_back(static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
                  static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3]);
  }
  return out;
}

}  // namespace core::quic
