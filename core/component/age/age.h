// Decryption of armored configuration files: the configuration file and proxy-provider
// content may be stored encrypted to an X25519 recipient in the age format's armored
// text form. Anything else passes through unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::age {

// The first line of an armored file.
inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";

// Input that begins with the armor header is decrypted with the identities of all
// `secretKeys` (each a text of one or more identities); other input is returned as it
// is, without looking at the keys. Either the whole plaintext or an error: a damaged
// or truncated file never yields part of its plaintext.
Result<std::string> DecryptBytes(std::string_view input, std::span<const std::string> secretKeys);

// The first of `secretKeys` that does not parse as identities, or nil.
Error VeritySecretKeys(std::span<const std::string> secretKeys);

}  // namespace core::age
