// HPKE (RFC 9180) in base mode on libcrypto: DHKEM(X25519, HKDF-SHA256), the KDFs
// HKDF-SHA256/384/512 and the AEADs AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305.
// ECH seals the inner ClientHello with it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::hpke {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Algorithm identifiers (IANA values).
inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kKdfHkdfSha384 = 0x0002;
inline constexpr uint16_t kKdfHkdfSha512 = 0x0003;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

bool SupportedKem(uint16_t kem);
bool SupportedKdf(uint16_t kdf);
bool SupportedAead(uint16_t aead);

// The lengths of one algorithm: the KEM's encapsulated key (Nenc) and the AEAD's
// tag (Nt). Zero for an unsupported one.
size_t EncLength(uint16_t kem);
size_t TagLength(uint16_t aead);

struct Suite {
  uint16_t kem = kKemX25519HkdfSha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};

// An X25519 key pair of the KEM (raw 32-byte keys).
struct KeyPair {
  Bytes privateKey;
  Bytes publicKey;
};
Result<KeyPair> GenerateKeyPair(uint16_t kem = kKemX25519HkdfSha256);
// DeriveKeyPair of the KEM: the same `ikm` gives the same pair.
Result<KeyPair> DeriveKeyPair(uint16_t kem, ByteView ikm);
// The public key of a raw private key; an error for a malformed key.
Result<Bytes> PublicKey(uint16_t kem, ByteView privateKey);

// The encryption context of one side after setup: Seal on the sender, Open on the
// recipient, Export on both. Each Seal or Open moves the sequence number on.
class Context {
 public:
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  // Fails with "hpke: decryption failed" for a ciphertext that does not open.
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  Bytes Export(ByteView exporterContext, size_t length) const;

  const Suite& suite() const { return suite_; }
  // The key schedule's outputs (for tests).
  const Bytes& Key() const { return key_; }
  const Bytes& BaseNonce() const { return baseNonce_; }
  const Bytes& ExporterSecret() const { return exporterSecret_; }

 private:
  friend struct Setup;
  Context() = default;
  Result<Bytes> Crypt(bool seal, ByteView aad, ByteView in);
  Suite suite_;
  Bytes key_, baseNonce_, exporterSecret_;
  uint64_t seq_ = 0;
};

// The sender's side: the encapsulated key to send and the context to seal with.
struct Sender {
  Bytes enc;
  Bytes sharedSecret;
  Context context;
};

// SetupBaseS to the recipient's public key `pkR`. `ikmE`, when given, fixes the
// ephemeral key (DeriveKeyPair of it), for known-answer tests; otherwise it is fresh.
Result<Sender> SetupBaseS(const Suite& suite, ByteView pkR, ByteView info, ByteView ikmE = {});
// SetupBaseR with the recipient's private key `skR`; fails for a malformed `enc`.
Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView skR, ByteView info);

}  // namespace core::hpke
