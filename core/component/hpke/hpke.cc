/*
 * Sets up HPKE base-mode contexts over X25519 and encrypts, decrypts and exports with them. Both
 * sides run a Diffie-Hellman exchange and turn its output, bound to the two public keys, into the
 * same shared secret. The key schedule derives from that secret the AEAD key, the base nonce and
 * the exporter secret kept in a Context. Each message then uses a nonce made from the base nonce
 * and a running counter, so the receiver has to open messages in the order they were sealed.
 */
#include "core/component/hpke/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <string>

namespace core::hpke {
namespace {

// These deleters let unique_ptr own the OpenSSL objects, so the early error returns below release
// them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

constexpr size_t kX25519Len = 32;

// Null means unsupported, and SupportedKdf and KeySchedule rely on that. A new KDF is enabled by
// adding it here.
const EVP_MD* KdfHash(uint16_t kdf) {
  switch (kdf) {
    case kKdfHkdfSha256:
      return EVP_sha256();
    case kKdfHkdfSha384:
      return EVP_sha384();
    case kKdfHkdfSha512:
      return EVP_sha512();
  }
  return nullptr;
}

// Null means unsupported, as above. The three ciphers share a 12-byte nonce and a 16-byte tag,
// sizes that Crypt, KeySchedule and TagLength have written in; a cipher with others needs changes
// there too.
const EVP_CIPHER* AeadCipher(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return EVP_aes_128_gcm();
    case kAeadAes256Gcm:
      return EVP_aes_256_gcm();
    case kAeadChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { Append(out, View(s)); }
// High byte first, so 0x0102 becomes 01 02. Both sides have to build identical labels.
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty key is HMAC's all-zero key, as HKDF-Extract's default salt is.
  static const uint8_t kZero[1] = {0};
  // An empty view may carry a null pointer, so HMAC gets the address of kZero while the length
  // stays 0.
  HMAC(md, key.empty() ? kZero : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// HKDF-Expand: each block is the HMAC of the previous block, info and a counter that starts at 1.
// For 48 bytes with SHA-256 two blocks give 64 bytes, and the last 16 are cut off.
Bytes Expand(const EVP_MD* md, ByteView prk, ByteView info, size_t length) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes in(t);
    Append(in, info);
    in.push_back(i);
    t = Hmac(md, prk, in);
    Append(out, t);
  }
  out.resize(length);
  return out;
}

// LabeledExtract and LabeledExpand under one suite_id.
struct Kdf {
  const EVP_MD* md;
  Bytes suiteId;

  // The salt is the HMAC key. Version, suite and label go in front of ikm, so equal input under
  // another label or suite gives unrelated output.
  Bytes LabeledExtract(ByteView salt, std::string_view label, ByteView ikm) const {
    Bytes in;
    Append(in, "HPKE-v1");
    Append(in, suiteId);
    Append(in, label);
    Append(in, ikm);
    return Hmac(md, salt, in);
  }
  Bytes LabeledExpand(ByteView prk, std::string_view label, ByteView info, size_t length) const {
    Bytes in;
    // The length is part of the hashed input, so a 16-byte result is not the beginning of a
    // 32-byte one.
    AppendU16(in, static_cast<uint16_t>(length));
    Append(in, "HPKE-v1");
    Append(in, suiteId);
    Append(in, label);
    Append(in, info);
    return Expand(md, prk, in, length);
  }
  size_t Nh() const { return static_cast<size_t>(EVP_MD_get_size(md)); }
};

// The KEM steps use SHA-256 and their own suite id whatever KDF the suite names; the id built in
// KeySchedule serves the steps after them.
Kdf KemKdf() {
  Kdf k{EVP_sha256(), {}};
  Append(k.suiteId, "KEM");
  AppendU16(k.suiteId, kKemX25519HkdfSha256);
  return k;
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> PrivateKeyOf(ByteView sk) {
  if (sk.size() != kX25519Len) return Error::New("hpke: invalid private key");
  std::unique_ptr<EVP_PKEY, PkeyFree> p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
  if (!p) return Error::New("hpke: invalid private key");
  return p;
}

Result<Bytes> RawPublic(EVP_PKEY* p) {
  Bytes pub(kX25519Len);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(p, pub.data(), &n) != 1 || n != kX25519Len) {
    return Error::New("hpke: invalid private key");
  }
  return pub;
}

// DH(sk, pk); the all-zero output of a small-order point is refused.
Result<Bytes> Dh(EVP_PKEY* sk, ByteView pk) {
  if (pk.size() != kX25519Len) return Error::New("hpke: invalid public key");
  // The peer key is built from raw bytes alone; a point that leads to a useless secret shows only
  // in the output, which is tested below.
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pk.data(), pk.size()));
  if (!peer) return Error::New("hpke: invalid public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(sk, nullptr));
  Bytes out(kX25519Len);
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != kX25519Len) {
    return Error::New("hpke: invalid public key");
  }
  uint8_t acc = 0;
  // ORs all bytes together without stopping early, so the running time does not tell where the
  // first non-zero byte is.
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return Error::New("hpke: invalid public key");
  return out;
}

// kemContext is the ephemeral public key followed by the recipient's. Both setups must join them
// in that order or their secrets differ.
Bytes ExtractAndExpand(ByteView dh, ByteView kemContext) {
  Kdf k = KemKdf();
  Bytes prk = k.LabeledExtract({}, "eae_prk", dh);
  return k.LabeledExpand(prk, "shared_secret", kemContext, 32);
}

}  // namespace

bool SupportedKem(uint16_t kem) { return kem == kKemX25519HkdfSha256; }
bool SupportedKdf(uint16_t kdf) { return KdfHash(kdf) != nullptr; }
bool SupportedAead(uint16_t aead) { return AeadCipher(aead) != nullptr; }
// 0 stands for an unsupported KEM, and in TagLength for an unsupported AEAD.
size_t EncLength(uint16_t kem) { return SupportedKem(kem) ? kX25519Len : 0; }
size_t TagLength(uint16_t aead) { return SupportedAead(aead) ? 16 : 0; }

// Deterministic: the same ikm gives the same pair. SetupBaseS repeats these steps for its
// ephemeral key, so a change here belongs there too.
Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteView ikm) {
  if (!SupportedKem(kem)) return Error::New("hpke: unsupported KEM");
  Kdf k = KemKdf();
  Bytes prk = k.LabeledExtract({}, "dkp_prk", ikm);
  Bytes sk = k.LabeledExpand(prk, "sk", {}, kX25519Len);
  auto pub = PublicKey(kem, sk);
  // Wiped before the error check, so that both ways out are covered.
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!pub) return pub.error();
  return KeyPair{std::move(sk), std::move(*pub)};
}

Result<KeyPair> GenerateKeyPair(uint16_t kem) {
  Bytes ikm(kX25519Len);
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) != 1) return Error::New("hpke: no random bytes");
  auto kp = DeriveKeyPair(kem, ikm);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return kp;
}

Result<Bytes> PublicKey(uint16_t kem, ByteView privateKey) {
  if (!SupportedKem(kem)) return Error::New("hpke: unsupported KEM");
  auto p = PrivateKeyOf(privateKey);
  if (!p) return p.error();
  return RawPublic(p->get());
}

// Declaring a destructor suppresses the implicit moves, and contexts are handed out by move, so
// they are defaulted explicitly.
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(exporterSecret_.data(), exporterSecret_.size());
}

// The key schedule of base mode (no PSK).
struct Setup {
  static Result<Context> KeySchedule(const Suite& s, ByteView sharedSecret, ByteView info) {
    const EVP_MD* md = KdfHash(s.kdf);
    const EVP_CIPHER* cipher = AeadCipher(s.aead);
    // Also catches the null hash or cipher of an unknown id before either is used.
    if (!SupportedKem(s.kem) || !md || !cipher) return Error::New("hpke: unsupported cipher suite");
    Kdf k{md, {}};
    Append(k.suiteId, "HPKE");
    AppendU16(k.suiteId, s.kem);
    AppendU16(k.suiteId, s.kdf);
    AppendU16(k.suiteId, s.aead);
    Bytes pskIdHash = k.LabeledExtract({}, "psk_id_hash", {});
    Bytes infoHash = k.LabeledExtract({}, "info_hash", info);
    Bytes ksContext{0x00};  // mode_base
    Append(ksContext, pskIdHash);
    Append(ksContext, infoHash);
    // The shared secret goes in as the salt and the input key is empty, as base mode has no PSK.
    Bytes secret = k.LabeledExtract(sharedSecret, "secret", {});
    Context c;
    c.suite_ = s;
    // The cipher sets the key size: 16 bytes for AES-128-GCM, 32 for the other two.
    c.key_ = k.LabeledExpand(secret, "key", ksContext, static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
    c.baseNonce_ = k.LabeledExpand(secret, "base_nonce", ksContext, 12);
    c.exporterSecret_ = k.LabeledExpand(secret, "exp", ksContext, k.Nh());
    OPENSSL_cleanse(secret.data(), secret.size());
    return c;
  }
};

// Seals or opens one message. The result is the body followed by the tag when sealing and the bare
// body when opening, and decrypted bytes are returned only after the tag has been verified.
Result<Bytes> Context::Crypt(bool seal, ByteView aad, ByteView in) {
  // Stops before the counter could wrap and repeat a nonce under the same key.
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  const EVP_CIPHER* cipher = AeadCipher(suite_.aead);
  uint8_t nonce[12];
  for (size_t i = 0; i < 12; ++i) nonce[i] = baseNonce_[i];
  // XORs the counter, big-endian, into the last 8 bytes. For seq_ = 258 (0x0102), nonce[11] is
  // changed by 02 and nonce[10] by 01.
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  constexpr size_t kTag = 16;
  // A shorter input has no room for a tag, and the subtraction for body would wrap.
  if (!seal && in.size() < kTag) return Error::New("hpke: decryption failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  size_t body = seal ? in.size() : in.size() - kTag;
  Bytes out(body + (seal ? kTag : 0));
  int n = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // because the length has to be known by that time.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce, seal ? 1 : 0) == 1;
  // A null output pointer marks the bytes as associated data, which must go in before the body.
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && body > 0) ok = EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) == 1;
  // When opening, the expected tag has to be set before the final call, which checks it. When
  // sealing, the tag can be read only after that call.
  if (ok && !seal) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in.data() + body)) == 1;
  }
  int fin = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx.get(), out.data() + body, &fin) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + body) == 1;
  if (!ok) {
    if (!seal) return Error::New("hpke: decryption failed");
    return Error::New("hpke: encryption failed");
  }
  // Counts successes only: after a failed Open the same nonce is used for the next attempt, so a
  // bad message does not put the two sides out of step.
  ++seq_;
  return out;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) { return Crypt(true, aad, plaintext); }
Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) { return Crypt(false, aad, ciphertext); }

// Independent of the message counter: the same context and length give the same bytes at any time,
// on either side. The suite id must be built as in KeySchedule.
Bytes Context::Export(ByteView exporterContext, size_t length) const {
  Kdf k{KdfHash(suite_.kdf), {}};
  Append(k.suiteId, "HPKE");
  AppendU16(k.suiteId, suite_.kem);
  AppendU16(k.suiteId, suite_.kdf);
  AppendU16(k.suiteId, suite_.aead);
  return k.LabeledExpand(exporterSecret_, "sec", exporterContext, length);
}

// Sender side. A non-empty ikmE makes the ephemeral key, and with it the whole result,
// reproducible; reusing it for the same recipient and info repeats key and nonces.
Result<Sender> SetupBaseS(const Suite& suite, ByteView pkR, ByteView info, ByteView ikmE) {
  if (!SupportedKem(suite.kem)) return Error::New("hpke: unsupported cipher suite");
  // The ephemeral key: drawn (one key generation), or derived from ikmE; either way
  // one key object serves the public key and the exchange.
  std::unique_ptr<EVP_PKEY, PkeyFree> skE;
  if (ikmE.empty()) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* k = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &k) != 1) {
      return Error::New("hpke: key generation failed");
    }
    skE.reset(k);
  } else {
    Kdf k = KemKdf();
    Bytes prk = k.LabeledExtract({}, "dkp_prk", ikmE);
    Bytes sk = k.LabeledExpand(prk, "sk", {}, kX25519Len);
    OPENSSL_cleanse(prk.data(), prk.size());
    auto p = PrivateKeyOf(sk);
    OPENSSL_cleanse(sk.data(), sk.size());
    if (!p) return p.error();
    skE = std::move(*p);
  }
  auto pkE = RawPublic(skE.get());
  if (!pkE) return pkE.error();
  auto dh = Dh(skE.get(), pkR);
  if (!dh) return dh.error();
  Bytes kemContext(*pkE);
  Append(kemContext, pkR);
  Bytes shared = ExtractAndExpand(*dh, kemContext);
  OPENSSL_cleanse(dh->data(), dh->size());
  auto ctx = Setup::KeySchedule(suite, shared, info);
  if (!ctx) return ctx.error();
  // The shared secret is passed on to the caller inside Sender and so is not wiped here, unlike in
  // SetupBaseR.
  return Sender{std::move(*pkE), std::move(shared), std::move(*ctx)};
}

Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info) {
  if (!SupportedKem(suite.kem)) return Error::New("hpke: unsupported cipher suite");
  auto sk = PrivateKeyOf(skR);
  if (!sk) return sk.error();
  // Gives the sender's value from the other halves: skR with the ephemeral public key instead of
  // skE with pkR.
  auto dh = Dh(sk->get(), enc);
  if (!dh) return dh.error();
  // The recipient's public key is recomputed from skR, since kemContext needs it and the caller
  // passes only the private key.
  auto pkR = RawPublic(sk->get());
  if (!pkR) return pkR.error();
  Bytes kemContext(enc.begin(), enc.end());
  Append(kemContext, *pkR);
  Bytes shared = ExtractAndExpand(*dh, kemContext);
  OPENSSL_cleanse(dh->data(), dh->size());
  auto ctx = Setup::KeySchedule(suite, shared, info);
  OPENSSL_cleanse(shared.data(), shared.size());
  return ctx;
}

}  // namespace core::hpke
