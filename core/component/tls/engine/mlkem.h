// ML-KEM-768 (FIPS 203) on libcrypto's SHA-3 and SHAKE, its round-3 Kyber768 form
// (the key derivation of the X25519Kyber768Draft00 group), and the hybrid TLS key
// shares built on them: X25519MLKEM768 (0x11ec) and X25519Kyber768Draft00 (0x6399).
// Every secret buffer is wiped when it is dropped.
#pragma once

#include <array>
#include <cstdint>

#include "core/component/tls/engine/crypto.h"

namespace core::tls::engine {

inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr uint16_t kGroupX25519Kyber768Draft00 = 0x6399;

namespace mlkem {

inline constexpr size_t kSeedSize = 64;            // d || z
inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;

// Which key derivation: FIPS 203's, or round-3 Kyber's (the message hashed before
// use, the secret a KDF over the ciphertext's hash).
enum class Variant { kMLKEM, kKyber };

// A decapsulation key (dk of FIPS 203: the secret vector, ek, H(ek), z).
class DecapsulationKey {
 public:
  // From a 64-byte seed (d then z); deterministic.
  static DecapsulationKey FromSeed(ByteView seed, Variant v = Variant::kMLKEM);
  // From a fresh seed.
  static Result<DecapsulationKey> Generate(Variant v = Variant::kMLKEM);
  // From the 2400-byte encoded form; its ek is checked and H(ek) must match.
  static Result<DecapsulationKey> Parse(ByteView dk, Variant v = Variant::kMLKEM);
  ~DecapsulationKey();
  DecapsulationKey(DecapsulationKey&&) noexcept;
  DecapsulationKey& operator=(DecapsulationKey&&) noexcept;

  ByteView EncapsulationKey() const;
  const Bytes& Encoded() const { return dk_; }
  // The shared secret of a ciphertext; a wrong but well-sized ciphertext gives the
  // implicit-rejection secret, a wrongly sized one an error.
  Result<Bytes> Decapsulate(ByteView ciphertext) const;

 private:
  DecapsulationKey() = default;
  Bytes dk_;
  Variant variant_ = Variant::kMLKEM;
};

struct Encapsulation {
  Bytes Ciphertext;
  Bytes SharedSecret;
  ~Encapsulation();
};

// Checks an encapsulation key (its size, and every coefficient below q).
Error CheckEncapsulationKey(ByteView ek);
// Encapsulates to a checked key with the 32-byte message `m` (fresh when empty).
Result<Encapsulation> Encapsulate(ByteView ek, ByteView m = {}, Variant v = Variant::kMLKEM);

}  // namespace mlkem

// The server's half of a key exchange for the client share `peer` of `group`: its
// own share to send and the shared secret. Works for every group NewKeyShare makes;
// the hybrids encapsulate to the client's key.
struct ServerKeyExchangeResult {
  Bytes Public;
  Bytes Shared;
};
Result<ServerKeyExchangeResult> ServerKeyExchange(uint16_t group, ByteView peer);

// A client share of one of the two hybrid groups.
Result<KeySharePtr> NewHybridKeyShare(uint16_t group);

}  // namespace core::tls::engine
