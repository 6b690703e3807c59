/*
 * Supplies the cryptography below the handshake: suite lookup, hashing and HMAC, the TLS 1.2 PRF,
 * the TLS 1.3 key schedule, record sealing and opening, and ephemeral key shares. A key share's
 * shared secret goes into KeySchedule, whose stages run in order: the early secret, then
 * SetSharedSecret, then DeriveMaster, with traffic secrets read off along the way. A traffic
 * secret becomes the key and IV of a RecordProtection; under TLS 1.2 that object takes a ready key
 * and IV instead. Each RecordProtection counts its records in seq_, which feeds the nonce, so
 * records must be sealed and opened in stream order. The hash helpers share one digest context per
 * thread.
 */
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/mlkem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>

namespace core::tls::engine {

// Returns a pointer into a function-local static table, so it stays valid for the life of the
// program and need not be freed. An id outside the three TLS 1.3 suites gives nullptr, which the
// caller has to handle.
const Suite* SuiteByID(uint16_t id) {
  static const Suite suites[] = {
      {kTLS_AES_128_GCM_SHA256, "TLS_AES_128_GCM_SHA256", EVP_sha256(), EVP_aes_128_gcm(), 16},
      {kTLS_AES_256_GCM_SHA384, "TLS_AES_256_GCM_SHA384", EVP_sha384(), EVP_aes_256_gcm(), 32},
      {kTLS_CHACHA20_POLY1305_SHA256, "TLS_CHACHA20_POLY1305_SHA256", EVP_sha256(), EVP_chacha20_poly1305(), 32},
  };
  for (const Suite& s : suites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Suite12* Suite12ByID(uint16_t id) {
  // The number after the key length is the length of the IV taken from the key block: 4 for GCM,
  // whose other 8 nonce bytes travel in each record, and 12 for ChaCha20-Poly1305, which sends
  // none. RecordProtection tells the two nonce forms apart by that 4. The last flag is true in the
  // ECDSA rows and false in the RSA ones.
  static const Suite12 suites[] = {
      {kECDHE_ECDSA_AES_128_GCM_SHA256, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", EVP_sha256(), EVP_aes_128_gcm(),
       16, 4, true},
      {kECDHE_RSA_AES_128_GCM_SHA256, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", EVP_sha256(), EVP_aes_128_gcm(), 16,
       4, false},
      {kECDHE_ECDSA_AES_256_GCM_SHA384, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", EVP_sha384(), EVP_aes_256_gcm(),
       32, 4, true},
      {kECDHE_RSA_AES_256_GCM_SHA384, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", EVP_sha384(), EVP_aes_256_gcm(), 32,
       4, false},
      {kECDHE_ECDSA_CHACHA20_POLY1305, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", EVP_sha256(),
       EVP_chacha20_poly1305(), 32, 12, true},
      {kECDHE_RSA_CHACHA20_POLY1305, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", EVP_sha256(),
       EVP_chacha20_poly1305(), 32, 12, false},
  };
  for (const Suite12& s : suites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Stretches a secret by chaining HMACs until there are enough bytes, then cuts the surplus. For 48
// bytes with SHA-256 the loop runs twice, makes 64 bytes and drops 16; with SHA-384 one round is
// exact. A length of 0 gives an empty result.
Bytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // P_hash: A(0) = seed, A(i) = HMAC(A(i-1)); out = HMAC(A(1) + seed) + ...
  Bytes out;
  Bytes a = Hmac(md, secret, labelSeed);
  while (out.size() < length) {
    Bytes in(a);
    in.insert(in.end(), labelSeed.begin(), labelSeed.end());
    Bytes chunk = Hmac(md, secret, in);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The chain advances from A(i) alone, not from the output chunk, so this must come after the
    // chunk that still needs the old value.
    a = Hmac(md, secret, a);
  }
  out.resize(length);
  return out;
}

namespace {

// The provider's implementation of a hash, fetched once: a hash named by its
// EVP_sha256()-style handle is looked up again at every use (a locked table), which
// the handshake's many HMACs and digests paid for each time.
const EVP_MD* Fetched(const EVP_MD* md) {
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  // A failed fetch falls back to the handle passed in, which still works but is looked up at each
  // use; a hash other than these three is returned as it came.
  switch (EVP_MD_get_type(md)) {
    case NID_sha256: return sha256 != nullptr ? sha256 : md;
    case NID_sha384: return sha384 != nullptr ? sha384 : md;
    case NID_sha512: return sha512 != nullptr ? sha512 : md;
    default: return md;
  }
}

// A digest context of this thread, reused.
EVP_MD_CTX* ThreadDigest() {
  // Being per thread, the context needs no lock. Hash2 starts and finishes a digest within one
  // call, so none is left half done when a coroutine suspends and resumes on another thread; keep
  // it that way.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx.get();
}

// H(a || b) into out (EVP_MAX_MD_SIZE bytes); the digest's length.
unsigned int Hash2(const EVP_MD* md, ByteView a, ByteView b, uint8_t* out) {
  EVP_MD_CTX* ctx = ThreadDigest();
  unsigned int n = 0;
  // The init resets the context, so whatever an earlier failed digest left in it does not matter.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &n) != 1) {
    // Zero is no valid digest length, so it marks failure; Digest turns it into an empty result.
    return 0;
  }
  return n;
}

}  // namespace

// HMAC (RFC 2104) over the fetched hash.
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  md = Fetched(md);
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md));
  // Zero-filled because HMAC pads a short key with zeros up to the block size. 128 bytes cover the
  // blocks of SHA-256 (64) and of SHA-384 and SHA-512 (128).
  uint8_t k0[EVP_MAX_MD_SIZE > 128 ? EVP_MAX_MD_SIZE : 128] = {};
  // A hash whose block does not fit the buffers below goes through OpenSSL's one-shot HMAC
  // instead.
  if (block == 0 || block > sizeof(k0)) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    out.resize(n);
    return out;
  }
  // A key longer than a block is replaced by its digest, as HMAC defines; a key of exactly one
  // block is used as it is.
  if (key.size() > block) {
    Hash2(md, key, {}, k0);
  } else if (!key.empty()) {
    std::memcpy(k0, key.data(), key.size());
  }
  uint8_t pad[128];
  for (size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x36;
  uint8_t inner[EVP_MAX_MD_SIZE];
  unsigned int n = Hash2(md, ByteView(pad, block), data, inner);
  for (size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x5c;
  Bytes out(EVP_MAX_MD_SIZE);
  // The outer hash runs over the inner digest. If the inner one failed it is skipped and the
  // result is empty, so no MAC is made over missing data.
  n = n == 0 ? 0 : Hash2(md, ByteView(pad, block), ByteView(inner, n), out.data());
  // Both buffers hold the key, or the key under a fixed XOR, and a plain memset here could be
  // optimised away.
  OPENSSL_cleanse(k0, sizeof(k0));
  OPENSSL_cleanse(pad, sizeof(pad));
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = Hash2(Fetched(md), data, {}, out.data());
  out.resize(n);
  return out;
}

// An absent salt stands for a hash length of zeros, the default HKDF gives it.
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  Bytes zero(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  return Hmac(md, salt.empty() ? ByteView(zero) : salt, ikm);
}

// Each block is HMAC(previous block + info + counter), with the previous block empty in the first
// round. A 12-byte IV with SHA-256 takes one round of 32 bytes cut to 12. The counter is one byte,
// so a length must stay within 255 hash outputs.
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t length) {
  Bytes out;
  Bytes t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes in(t);
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

// Encodes TLS 1.3's HkdfLabel as the info: two bytes of output length, then the label and the
// context, each after a length byte. For label "key", no context and 16 bytes that is 00 10, 09,
// "tls13 key", 00. The prefixed label and the context must therefore each fit in 255 bytes.
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t length) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(md, secret, info, length);
}

// Takes the handshake messages themselves, not their hash; hashing happens here. An empty
// transcript still contributes the digest of the empty string, which the "derived" and binder
// steps rely on.
Bytes DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcript) {
  Bytes h = Digest(md, transcript);
  return HkdfExpandLabel(md, secret, label, h, h.size());
}

// Without a PSK the schedule still starts with an extract, over a hash length of zeros in the
// PSK's place.
KeySchedule::KeySchedule(const EVP_MD* md) : md_(md) {
  Bytes zero(HashLen(), 0);
  early_ = HkdfExtract(md_, {}, zero);
}

KeySchedule::KeySchedule(const EVP_MD* md, ByteView psk) : md_(md) { early_ = HkdfExtract(md_, {}, psk); }

// Depends on the early secret alone, so it can be had before any key exchange, when a client has
// to put the binder into its hello.
Bytes KeySchedule::BinderKey() const { return DeriveSecret(md_, early_, "res binder", {}); }

// Needs DeriveMaster first. The transcript has to run through the client's Finished, further than
// for the application secrets; otherwise the two sides derive different ticket PSKs.
Bytes KeySchedule::ResumptionMaster(ByteView t) const { return DeriveSecret(md_, master_, "res master", t); }

Bytes KeySchedule::ExporterMaster(ByteView t) const { return DeriveSecret(md_, master_, "exp master", t); }

// The ticket's nonce gives each ticket of a connection its own PSK from the one resumption secret.
Bytes KeySchedule::TicketPsk(ByteView resumptionMaster, ByteView nonce) const {
  return HkdfExpandLabel(md_, resumptionMaster, "resumption", nonce, HashLen());
}

// Moves from the early to the handshake stage, and must precede the handshake traffic secrets and
// DeriveMaster, which read handshake_. The extra "derived" step separates the salt from other
// values taken from the early secret. The reference returned is to the member, so it changes with
// a later call.
const Bytes& KeySchedule::SetSharedSecret(ByteView ecdhe) {
  handshake_ = HkdfExtract(md_, DeriveSecret(md_, early_, "derived", {}), ecdhe);
  return handshake_;
}

// The last stage brings in no new secret, so zeros stand as input. Call it after SetSharedSecret
// and before anything that reads master_.
const Bytes& KeySchedule::DeriveMaster() {
  Bytes zero(HashLen(), 0);
  master_ = HkdfExtract(md_, DeriveSecret(md_, handshake_, "derived", {}), zero);
  return master_;
}

// The handshake pair is taken over the transcript up to and including ServerHello; both sides must
// cut it at the same message or their keys differ.
Bytes KeySchedule::ClientHandshakeSecret(ByteView t) const { return DeriveSecret(md_, handshake_, "c hs traffic", t); }
Bytes KeySchedule::ServerHandshakeSecret(ByteView t) const { return DeriveSecret(md_, handshake_, "s hs traffic", t); }
// The application pair is taken over the transcript through the server's Finished, for the
// client's secret too: its own Finished is not part of it.
Bytes KeySchedule::ClientApplicationSecret(ByteView t) const { return DeriveSecret(md_, master_, "c ap traffic", t); }
Bytes KeySchedule::ServerApplicationSecret(ByteView t) const { return DeriveSecret(md_, master_, "s ap traffic", t); }

// The MAC key comes from the sender's handshake traffic secret, so the two sides' Finished values
// differ even over the same messages. The transcript must stop just before the Finished being made
// or checked.
Bytes KeySchedule::FinishedMac(ByteView trafficSecret, ByteView transcript) const {
  Bytes key = HkdfExpandLabel(md_, trafficSecret, "finished", {}, HashLen());
  return Hmac(md_, key, Digest(md_, transcript));
}

// Gives the secret that follows a KeyUpdate. It depends on the current secret alone, so both sides
// step forward without exchanging anything.
Bytes KeySchedule::NextTrafficSecret(ByteView s) const { return HkdfExpandLabel(md_, s, "traffic upd", {}, HashLen()); }

RecordProtection::RecordProtection(const Suite& suite, ByteView secret)
    : key_(HkdfExpandLabel(suite.hash, secret, "key", {}, suite.keyLen)),
      iv_(HkdfExpandLabel(suite.hash, secret, "iv", {}, 12)),
      aead_(suite.aead) {}

// An IV of 4 bytes means GCM's salt, and 8 explicit nonce bytes then precede the ciphertext of
// each record; an IV of 12 means the nonce is built as in TLS 1.3.
RecordProtection::RecordProtection(const Suite12& suite, ByteView key, ByteView iv)
    : key_(key.begin(), key.end()),
      iv_(iv.begin(), iv.end()),
      tls12_(true),
      explicitNonce_(suite.ivLen == 4 ? 8 : 0),
      aead_(suite.aead) {}

// Each direction's context is made at its first record: a connection's read side only
// opens and its write side only seals, and a context holds nearly 1 KiB.
bool RecordProtection::Ready(EVP_CIPHER_CTX*& ctx, bool encrypt) {
  if (ctx != nullptr) return true;
  EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
  if (made == nullptr) return false;
  // The key is set up once here; sealing and opening afterwards pass just a new nonce to the same
  // context.
  if (EVP_CipherInit_ex(made, aead_, nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(made);
    return false;
  }
  // Stored only once fully set up, so after a failure the pointer is still null and the next
  // record tries again.
  ctx = made;
  return true;
}

RecordProtection::~RecordProtection() {
  // OpenSSL's free accepts null, which is what a direction that never carried a record still has.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Builds the nonce from the current seq_ without advancing it; the callers do that after success.
// Two records sealed under one key must never share a nonce, or the AEAD loses its protection.
void RecordProtection::Nonce(uint8_t out[12]) const {
  if (explicitNonce_ != 0) {
    // TLS 1.2 GCM: the 4-byte salt, then the sequence number as the explicit part.
    std::memcpy(out, iv_.data(), 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  std::memcpy(out, iv_.data(), 12);
  // The big-endian sequence number is XORed into the last 8 bytes of the IV. For record 0x0102,
  // out[10] is XORed with 1 and out[11] with 2, and the rest keep the IV's bytes.
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (56 - 8 * i));
}

namespace {

// The additional data of a TLS 1.2 AEAD record.
void Aad12(uint8_t out[13], uint64_t seq, uint8_t type, size_t length) {
  // The sequence number is authenticated though it is not sent, so a dropped, repeated or
  // reordered record fails to open. The length is that of the plaintext, without the explicit
  // nonce and the tag.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  out[8] = type;
  out[9] = 3;
  out[10] = 3;
  out[11] = static_cast<uint8_t>(length >> 8);
  out[12] = static_cast<uint8_t>(length);
}

}  // namespace

// Expects enc_ to be ready, which Seal sees to. With GCM, 100 bytes of plaintext give a body of 8
// + 100 + 16 = 124, and the header's length field says 124.
Result<Bytes> RecordProtection::Seal12(ContentType type, ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) return Error::New("local error: tls: record overflow");
  size_t body = explicitNonce_ + plaintext.size() + 16;
  Bytes out(kRecordHeader + body);
  out[0] = static_cast<uint8_t>(type);
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(body >> 8);
  out[4] = static_cast<uint8_t>(body);
  uint8_t nonce[12], aad[13];
  Nonce(nonce);
  // Copies the sequence part of the nonce in front of the ciphertext; for ChaCha20-Poly1305 the
  // count is 0 and nothing is written.
  std::memcpy(out.data() + kRecordHeader, nonce + 4, explicitNonce_);
  Aad12(aad, seq_, static_cast<uint8_t>(type), plaintext.size());
  uint8_t* ct = out.data() + kRecordHeader + explicitNonce_;
  int n = 0;
  // The cipher and key arguments are null to keep those Ready set. An update with a null output
  // feeds additional data, which has to come before the plaintext.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(enc_, nullptr, &n, aad, sizeof aad) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(enc_, ct, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(enc_, ct + plaintext.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, ct + plaintext.size()) != 1) {
    return Error::New("local error: tls: internal error");
  }
  ++seq_;
  return out;
}

// Opens in place and leaves just the plaintext in `body`. Expects dec_ to be ready, which Open
// sees to. A GCM body of 124 bytes holds 124 - 8 - 16 = 100 of content.
Result<ContentType> RecordProtection::Open12(ByteView header, Bytes& body) {
  if (body.size() < explicitNonce_ + 16) return Error::New("local error: tls: bad record MAC");
  size_t len = body.size() - explicitNonce_ - 16;
  if (len > kMaxPlaintext) return Error::New("local error: tls: record overflow");
  uint8_t nonce[12], aad[13];
  Nonce(nonce);
  // The peer chooses its explicit part, so the bytes received replace our count in the nonce; our
  // own seq_ still goes into the additional data and keeps the order enforced.
  std::memcpy(nonce + 4, body.data(), explicitNonce_);  // the explicit part as sent
  Aad12(aad, seq_, header[0], len);
  uint8_t* ct = body.data() + explicitNonce_;
  int n = 0;
  // The tag must be set before the final call, which is what checks it. Until that succeeds the
  // decrypted bytes are unauthenticated.
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(dec_, nullptr, &n, aad, sizeof aad) == 1 &&
            (len == 0 || EVP_DecryptUpdate(dec_, ct, &n, ct, static_cast<int>(len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, ct + len) == 1 &&
            EVP_DecryptFinal_ex(dec_, ct + len, &n) == 1;
  if (!ok) return Error::New("local error: tls: bad record MAC");
  ++seq_;
  body.erase(body.begin(), body.begin() + static_cast<ptrdiff_t>(explicitNonce_));
  body.resize(len);
  return static_cast<ContentType>(header[0]);
}

// `padding` takes effect under TLS 1.3 alone; a TLS 1.2 record has no place for it and ignores it.
Result<Bytes> RecordProtection::Seal(ContentType type, ByteView plaintext, size_t padding) {
  if (!Ready(enc_, true)) return Error::New("local error: tls: internal error");
  if (tls12_) return Seal12(type, plaintext);
  // The encrypted content is plaintext, one type byte and the padding. Ten bytes without padding
  // give 11 here, 27 with the tag; plaintext and padding together may reach kMaxPlaintext.
  size_t inner = plaintext.size() + 1 + padding;
  if (inner > kMaxPlaintext + 1) return Error::New("local error: tls: record overflow");
  size_t body = inner + 16;
  Bytes out(kRecordHeader + body);
  // The outer header always says application data with version 3.3; the real type is encrypted
  // after the plaintext.
  out[0] = static_cast<uint8_t>(ContentType::kApplicationData);
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(body >> 8);
  out[4] = static_cast<uint8_t>(body);
  // The plaintext is encrypted where it lies, then the type and the padding.
  Bytes tail(1 + padding, 0);
  tail[0] = static_cast<uint8_t>(type);
  uint8_t nonce[12];
  Nonce(nonce);
  int n = 0;
  uint8_t* ct = out.data() + kRecordHeader;
  // The header is the additional data, so its length field must be final before this point. The
  // two content updates write one continuous ciphertext, with the type and padding right behind
  // the plaintext.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(enc_, nullptr, &n, out.data(), kRecordHeader) != 1 ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(enc_, ct, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptUpdate(enc_, ct + plaintext.size(), &n, tail.data(), static_cast<int>(tail.size())) != 1 ||
      EVP_EncryptFinal_ex(enc_, ct + inner, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kRecordHeader + inner) != 1) {
    return Error::New("local error: tls: internal error");
  }
  ++seq_;
  return out;
}

// Decrypts `body` in place, strips the tag, padding and type byte, and returns the real type. A
// caller that may try a record again must keep its own copy of the bytes.
Result<ContentType> RecordProtection::Open(ByteView header, Bytes& body) {
  if (!Ready(dec_, false)) return Error::New("local error: tls: internal error");
  if (tls12_) return Open12(header, body);
  // 17 is the least a protected record can hold: the 16-byte tag and the inner type.
  if (body.size() < 17) return Error::New("local error: tls: bad record MAC");
  if (body.size() > kMaxCiphertext) return Error::New("local error: tls: record overflow");
  size_t inner = body.size() - 16;
  uint8_t nonce[12];
  Nonce(nonce);
  // Decrypted in place; a record that does not open is left unusable either way.
  int n = 0;
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(dec_, nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(dec_, body.data(), &n, body.data(), static_cast<int>(inner)) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, 16, body.data() + inner) == 1 &&
            EVP_DecryptFinal_ex(dec_, body.data() + n, &n) == 1;
  if (!ok) return Error::New("local error: tls: bad record MAC");
  // Advances only for a record that opened, so a failed attempt leaves the same nonce for another
  // try at this position.
  ++seq_;
  // The real type is the last non-zero byte; the zeros after it are padding.
  size_t end = inner;
  while (end > 0 && body[end - 1] == 0) --end;
  // Content of nothing but zeros carries no type at all, which TLS 1.3 treats as an unexpected
  // message.
  if (end == 0) return Error::New("local error: tls: unexpected message");
  auto type = static_cast<ContentType>(body[end - 1]);
  // Drops the type byte along with the padding: 68 69 16 00 00 gives type 0x16 and leaves 68 69.
  body.resize(end - 1);
  if (body.size() > kMaxPlaintext) return Error::New("local error: tls: record overflow");
  return type;
}

// More than display text: the finite-field shares hand these names to OpenSSL to select the group,
// so the ffdhe spellings must stay the ones it knows.
const char* GroupName(uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return "x25519";
    case kGroupP256:
      return "secp256r1";
    case kGroupP384:
      return "secp384r1";
    case kGroupP521:
      return "secp521r1";
    case kGroupFFDHE2048:
      return "ffdhe2048";
    case kGroupFFDHE3072:
      return "ffdhe3072";
    case kGroupX25519MLKEM768:
      return "X25519MLKEM768";
    case kGroupX25519Kyber768Draft00:
      return "X25519Kyber768Draft00";
  }
  return "unknown";
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// An ephemeral share on X25519 or a NIST curve. It owns its private key; PrivateKey lends the
// pointer, which is good only while the share lives.
class OpenSSLShare final : public KeyShare {
 public:
  OpenSSLShare(uint16_t group, Pkey key, Bytes pub) : group_(group), key_(std::move(key)), pub_(std::move(pub)) {}
  uint16_t Group() const override { return group_; }
  const Bytes& Public() const override { return pub_; }
  EVP_PKEY* PrivateKey() const override { return key_.get(); }

  Result<Bytes> Shared(ByteView peer) const override {
    Pkey p;
    if (group_ == kGroupX25519) {
      if (peer.size() != 32) return Error::New("tls: invalid server key share");
      // X25519 public keys are 32 raw bytes with no point format to check; the result of the
      // derivation is checked further down instead.
      p.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    } else {
      // Uncompressed points only, as TLS 1.3 requires.
      if (peer.size() != pub_.size() || peer.empty() || peer[0] != 4) return Error::New("tls: invalid server key share");
      // The peer's encoding names no curve, so the parameters are copied from our own key before
      // the point is decoded. Decoding fails for a point that is not on that curve.
      p.reset(EVP_PKEY_new());
      if (p && (EVP_PKEY_copy_parameters(p.get(), key_.get()) != 1 ||
                EVP_PKEY_set1_encoded_public_key(p.get(), peer.data(), peer.size()) != 1)) {
        p.reset();
      }
    }
    if (!p) return Error::New("tls: invalid server key share");
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t n = 0;
    // The first derive call, with no buffer, only asks for the size of the secret.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
      return Error::New("tls: invalid server key share");
    }
    Bytes out(n);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return Error::New("tls: invalid server key share");
    out.resize(n);
    // An all-zero X25519 result means a small-order peer point.
    bool zero = true;
    // Goes through all the bytes without stopping early, so its length does not depend on where
    // the first non-zero byte lies.
    for (uint8_t b : out) zero = zero && b == 0;
    if (zero) return Error::New("tls: invalid server key share");
    return out;
  }

 private:
  uint16_t group_;
  Pkey key_;
  Bytes pub_;
};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A share of a finite-field group: the public value and the shared secret are
// big-endian, left-padded with zeros to the prime's length.
class FfdheShare final : public KeyShare {
 public:
  FfdheShare(uint16_t group, Pkey key, Bytes pub) : group_(group), key_(std::move(key)), pub_(std::move(pub)) {}
  uint16_t Group() const override { return group_; }
  const Bytes& Public() const override { return pub_; }
  EVP_PKEY* PrivateKey() const override { return key_.get(); }

  Result<Bytes> Shared(ByteView peer) const override {
    const Error bad = Error::New("tls: invalid server key share");
    // Our own public value is padded to the prime's length, so its size is what a peer's must
    // have: 256 bytes for ffdhe2048.
    if (peer.size() != pub_.size()) return bad;
    // 1 < y < p - 1 (RFC 7919).
    BIGNUM* pRaw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_FFC_P, &pRaw) != 1) return bad;
    Bn p(pRaw);
    Bn y(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
    Bn pMinus1(BN_dup(p.get()));
    // Values 0, 1 and p - 1 are refused because they would confine the shared secret to 0, 1 or p
    // - 1, whatever our private key is.
    if (!y || !pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1 || BN_cmp(y.get(), BN_value_one()) <= 0 ||
        BN_cmp(y.get(), pMinus1.get()) >= 0) {
      return bad;
    }
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    // The peer's key is rebuilt from the group's name and y alone; OpenSSL supplies the prime and
    // generator, so both keys belong to the same group.
    if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, GroupName(group_), 0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y.get()) == 1) {
      params = OSSL_PARAM_BLD_to_param(bld);
    }
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY* peerRaw = nullptr;
    PkeyCtx fc(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    bool ok = params != nullptr && fc && EVP_PKEY_fromdata_init(fc.get()) == 1 &&
              EVP_PKEY_fromdata(fc.get(), &peerRaw, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    // Takes ownership before `ok` is looked at, so the key is released on the failure path too.
    Pkey peerKey(peerRaw);
    if (!ok) return bad;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    size_t n = 0;
    // Padding keeps the leading zero bytes of the secret. Without it about one secret in 256 would
    // come out shorter, and the key schedule would then disagree with the peer's.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
      return bad;
    }
    Bytes out(n);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != pub_.size()) return bad;
    return out;
  }

 private:
  uint16_t group_;
  Pkey key_;
  Bytes pub_;
};

Result<KeySharePtr> NewFfdheShare(uint16_t group) {
  const Error failed = Error::New("tls: key generation failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(GroupName(group)), 0),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return failed;
  }
  Pkey key(raw);
  BIGNUM* pub = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1) return failed;
  // The BIGNUM returned by the parameter query belongs to the caller; this frees it on each path
  // below.
  Bn owned(pub);
  // The prime's length in bytes: 2048 / 8 = 256 and 3072 / 8 = 384. The public value is
  // left-padded to it, and Shared later compares the peer's length with it.
  Bytes out(group == kGroupFFDHE2048 ? 256 : 384);
  if (BN_bn2binpad(pub, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) return failed;
  return KeySharePtr(std::make_unique<FfdheShare>(group, std::move(key), std::move(out)));
}

}  // namespace

// Generates a fresh key pair for the group and returns it with its public value encoded for the
// key_share extension. Hybrid and finite-field groups branch off to their own constructors first;
// an unknown group is an error that names its number.
Result<KeySharePtr> NewKeyShare(uint16_t group) {
  if (group == kGroupX25519MLKEM768 || group == kGroupX25519Kyber768Draft00) return NewHybridKeyShare(group);
  if (group == kGroupFFDHE2048 || group == kGroupFFDHE3072) return NewFfdheShare(group);
  Pkey key;
  if (group == kGroupX25519) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  } else if (group == kGroupP256 || group == kGroupP384 || group == kGroupP521) {
    const char* curve = group == kGroupP256 ? "P-256" : group == kGroupP384 ? "P-384" : "P-521";
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  } else {
    return Errorf("tls: unsupported key share group 0x%04x", group);
  }
  if (!key) return Error::New("tls: key generation failed");
  Bytes pub;
  if (group == kGroupX25519) {
    size_t n = 32;
    pub.resize(n);
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1) return Error::New("tls: key generation failed");
    pub.resize(n);
  } else {
    unsigned char* p = nullptr;
    // OpenSSL allocates the encoded point, so it is copied and then freed. For these curves it is
    // uncompressed, starting with 4: 65 bytes on P-256, the form and size Shared asks of the peer.
    size_t n = EVP_PKEY_get1_encoded_public_key(key.get(), &p);
    if (n == 0) return Error::New("tls: key generation failed");
    pub.assign(p, p + n);
    OPENSSL_free(p);
  }
  return KeySharePtr(std::make_unique<OpenSSLShare>(group, std::move(key), std::move(pub)));
}

}  // namespace core::tls::engine
