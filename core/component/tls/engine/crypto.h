// The cryptography of TLS 1.3 on libcrypto: HKDF and the key schedule, the AEAD
// record protection of one direction, and the key-exchange groups.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::tls::engine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Cipher suites of TLS 1.3 (IANA values).
inline constexpr uint16_t kTLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t kTLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t kTLS_CHACHA20_POLY1305_SHA256 = 0x1303;

// What a TLS 1.3 suite is made of. Null for a suite this engine does not speak.
struct Suite {
  uint16_t id;
  const char* name;      // IANA name
  const EVP_MD* hash;    // of the key schedule and transcript
  const EVP_CIPHER* aead;
  size_t keyLen;
};
const Suite* SuiteByID(uint16_t id);

// Cipher suites of TLS 1.2 (ECDHE with an AEAD only).
inline constexpr uint16_t kECDHE_ECDSA_AES_128_GCM_SHA256 = 0xc02b;
inline constexpr uint16_t kECDHE_RSA_AES_128_GCM_SHA256 = 0xc02f;
inline constexpr uint16_t kECDHE_ECDSA_AES_256_GCM_SHA384 = 0xc02c;
inline constexpr uint16_t kECDHE_RSA_AES_256_GCM_SHA384 = 0xc030;
inline constexpr uint16_t kECDHE_ECDSA_CHACHA20_POLY1305 = 0xcca9;
inline constexpr uint16_t kECDHE_RSA_CHACHA20_POLY1305 = 0xcca8;

// A TLS 1.2 suite: the PRF hash, the AEAD, its key and fixed IV lengths (4 for GCM,
// whose records carry an 8-byte explicit nonce; 12 for ChaCha20-Poly1305, whose
// nonce is the IV XOR the sequence number), and the server key the suite needs.
struct Suite12 {
  uint16_t id;
  const char* name;  // IANA name
  const EVP_MD* hash;
  const EVP_CIPHER* aead;
  size_t keyLen;
  size_t ivLen;
  bool ecdsa;  // else RSA
};
const Suite12* Suite12ByID(uint16_t id);

// The PRF of TLS 1.2 (P_hash with HMAC of `md`).
Bytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed, size_t length);

// HKDF (RFC 5869) with the given hash.
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label of TLS 1.3: the label gets the "tls13 " prefix.
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t length);
// Derive-Secret: HKDF-Expand-Label over the hash of the transcript messages.
Bytes DeriveSecret(const EVP_MD* md, ByteView secret, std::string_view label, ByteView transcript);
Bytes Digest(const EVP_MD* md, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);

// The key schedule of one connection: the early, handshake and master secrets, and
// the traffic secrets derived from them at each step of the transcript.
class KeySchedule {
 public:
  // Starts from the early secret without a pre-shared key, or with `psk`.
  explicit KeySchedule(const EVP_MD* md);
  KeySchedule(const EVP_MD* md, ByteView psk);
  // The key of a resumption PSK's binder.
  Bytes BinderKey() const;
  const EVP_MD* Hash() const { return md_; }
  size_t HashLen() const { return static_cast<size_t>(EVP_MD_get_size(md_)); }
  const Bytes& EarlySecret() const { return early_; }
  // Mixes in the (EC)DHE shared secret; gives the handshake secret.
  const Bytes& SetSharedSecret(ByteView ecdhe);
  // Mixes in no more key material; gives the master secret.
  const Bytes& DeriveMaster();
  // The "c hs traffic"/"s hs traffic" or "c ap traffic"/"s ap traffic" secret for the
  // transcript so far, from the handshake or master secret.
  Bytes ClientHandshakeSecret(ByteView transcript) const;
  Bytes ServerHandshakeSecret(ByteView transcript) const;
  Bytes ClientApplicationSecret(ByteView transcript) const;
  Bytes ServerApplicationSecret(ByteView transcript) const;
  // The verify_data of a Finished message sent under `trafficSecret`.
  Bytes FinishedMac(ByteView trafficSecret, ByteView transcript) const;
  // The resumption master secret after the client's Finished, and the PSK of a
  // ticket with `nonce` from it.
  Bytes ResumptionMaster(ByteView transcript) const;
  // The exporter master secret after the server's Finished.
  Bytes ExporterMaster(ByteView transcript) const;
  Bytes TicketPsk(ByteView resumptionMaster, ByteView nonce) const;
  // The next traffic secret after a KeyUpdate.
  Bytes NextTrafficSecret(ByteView trafficSecret) const;

 private:
  const EVP_MD* md_;
  Bytes early_, handshake_, master_;
};

// Record content types.
enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr size_t kRecordHeader = 5;

// AEAD protection of one direction of TLS 1.3 records: key and IV from a traffic
// secret, the nonce the IV XOR the 64-bit sequence number, the header the additional
// data, the real content type and zero padding inside the encryption.
class RecordProtection {
 public:
  RecordProtection(const Suite& suite, ByteView trafficSecret);
  // TLS 1.2 records of `suite` with a key and IV from the key block: the header's
  // type is the content type, the additional data the sequence number, type,
  // version and plaintext length.
  RecordProtection(const Suite12& suite, ByteView key, ByteView iv);
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // One whole record (header included) carrying `plaintext` of type `type`, followed
  // by `padding` zero bytes. Fails when the inner plaintext would exceed a record.
  Result<Bytes> Seal(ContentType type, ByteView plaintext, size_t padding = 0);
  // Opens the record whose header is `header` and whose body is `body`; the plaintext
  // replaces the body and the real content type is returned. Errors read
  // "local error: tls: ...".
  Result<ContentType> Open(ByteView header, Bytes& body);

  uint64_t Sequence() const { return seq_; }
  const Bytes& Key() const { return key_; }
  const Bytes& Iv() const { return iv_; }

 private:
  void Nonce(uint8_t out[12]) const;
  Result<Bytes> Seal12(ContentType type, ByteView plaintext);
  Result<ContentType> Open12(ByteView header, Bytes& body);
  bool Ready(EVP_CIPHER_CTX*& ctx, bool encrypt);
  Bytes key_, iv_;
  uint64_t seq_ = 0;
  bool tls12_ = false;
  size_t explicitNonce_ = 0;  // 8 for TLS 1.2 GCM
  const EVP_CIPHER* aead_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// Key-exchange groups (IANA values).
inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;
inline constexpr uint16_t kGroupP521 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
// The finite-field groups of RFC 7919 (TLS 1.3 only): shares and shared secrets
// are as long as the prime.
inline constexpr uint16_t kGroupFFDHE2048 = 0x0100;
inline constexpr uint16_t kGroupFFDHE3072 = 0x0101;
const char* GroupName(uint16_t group);

// The client's half of one key exchange: a fresh private key of a group, its share
// as sent, and the shared secret with the peer's share. Other groups (hybrids)
// implement the same interface.
class KeyShare {
 public:
  virtual ~KeyShare() = default;
  virtual uint16_t Group() const = 0;
  virtual const Bytes& Public() const = 0;
  // The shared secret with the peer's share; an error for a malformed share.
  virtual Result<Bytes> Shared(ByteView peer) const = 0;
  // The private key (for hooks that derive more from it).
  virtual EVP_PKEY* PrivateKey() const = 0;
};
using KeySharePtr = std::unique_ptr<KeyShare>;

// A fresh share of X25519, P-256, P-384, P-521, ffdhe2048 or ffdhe3072 (or a hybrid,
// mlkem.h); an error for another group.
Result<KeySharePtr> NewKeyShare(uint16_t group);

}  // namespace core::tls::engine
