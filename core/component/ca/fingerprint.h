// Certificate pinning by SHA-256 fingerprint.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "core/common/errors/errors.h"
#include "core/component/ca/tls_config.h"

namespace core::ca {

// Checks the peer's certificates (leaf first) for a server name.
using FingerprintVerifier = std::function<Error(std::span<X509* const> certs, std::string_view serverName)>;

// A verifier for a pinned fingerprint: 64 hexadecimal digits of either case, with
// any ':' separators and surrounding white space. A pin on the leaf accepts it as it
// is; a pin on a later certificate of the chain makes that certificate the only
// root for an ordinary verification of the leaf at `clock`'s time (system time when
// `clock` is empty).
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string CalculateFingerprint(std::string_view der);

}  // namespace core::ca
