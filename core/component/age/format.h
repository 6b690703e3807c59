// The age file format, decryption side: X25519 identities, the armor, the header
// with its recipient stanzas and MAC, and the chunked ChaCha20-Poly1305 payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::age {

// An X25519 identity (secret scalar) with its public share. The secret is wiped
// when the object goes away.
class X25519Identity {
 public:
  X25519Identity(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& pub)
      : secret_(secret), public_(pub) {}
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity();
  const std::array<uint8_t, 32>& Secret() const { return secret_; }
  const std::array<uint8_t, 32>& Public() const { return public_; }

 private:
  std::array<uint8_t, 32> secret_;
  std::array<uint8_t, 32> public_;
};

// One "AGE-SECRET-KEY-1..." text.
Result<X25519Identity> ParseX25519Identity(std::string_view text);

// A text of identities, one per line; empty lines and lines starting with '#' are
// skipped. Fails with "no identities found" when there is none. Error texts name the
// line number, never the line.
Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text);

// The binary file inside an armored text (header line, 64-column base64, footer).
Result<std::string> Dearmor(std::string_view armored);

// Decrypts a binary age file with the first identity that matches one of its
// recipient stanzas.
Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities);

extern const Error ErrNoIdentities;    // "no identities specified"
extern const Error ErrIncorrectIdentity;  // "no identity matched any of the recipients"

}  // namespace core::age
