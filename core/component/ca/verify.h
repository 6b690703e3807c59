// Chain verification with chosen roots, intermediates, name and time.
#pragma once

#include <openssl/x509.h>

#include <span>
#include <string_view>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/component/ca/x509.h"

namespace core::ca {

enum class Purpose { kServer, kClient };

// Verifies `leaf` against the trust anchors of `roots` (any certificate of the
// store is an anchor, self-signed or not) with `intermediates` as untrusted helpers,
// at time `at`. For a server certificate a non-empty `name` must match it (DNS name
// or IP address). Errors read "x509: ...".
// When `verified` is given, a success fills it with the chain built, leaf first and
// the anchor last.
Error VerifyChain(X509* leaf, std::span<X509* const> intermediates, X509_STORE* roots, std::string_view name,
                  clock::WallTime at, Purpose purpose = Purpose::kServer, std::vector<X509Ref>* verified = nullptr);

}  // namespace core::ca
