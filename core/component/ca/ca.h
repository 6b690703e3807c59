// The trust store every TLS client of the core builds its configuration from: the
// system's roots plus the certificates the configuration adds, pinning by
// fingerprint, and the client-authentication modes of TLS servers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/fingerprint.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_config.h"

namespace core::ca {

// The pool in force, built on first use (the system's roots unless DISABLE_SYSTEM_CA
// is set, then empty).
std::shared_ptr<CertPool> GetCertPool();

// Makes a fresh pool current, dropping every certificate added before. Pools handed
// out earlier keep what they hold.
void ResetCertificate();

// Adds one or more PEM certificates, or one DER certificate, to the current pool.
Error AddCertificate(std::string_view certificate);

struct Option {
  std::shared_ptr<ca::TLSConfig> TLSConfig;  // completed in place; null for a new one
  std::string Fingerprint;                   // pinned SHA-256 fingerprint, empty for none
  bool ZeroTrust = false;                    // the system's roots only, not the store's pool
  std::shared_ptr<CertPool> Roots;           // when set, these roots alone (ZeroTrust aside)
  std::string Certificate;                   // client certificate, inline PEM or path
  std::string PrivateKey;                    // its key, inline PEM or path
};

// A client configuration with the store's roots, the network-time clock, an optional
// pin and an optional client certificate. Settings of a given configuration that
// this does not concern stay as they are.
Result<std::shared_ptr<TLSConfig>> GetTLSConfig(Option opt);

// "request", "require-any", "verify-if-given", "require-and-verify"; anything else
// is NoClientCert. Exact, case-sensitive.
ClientAuthType ClientAuthTypeFromString(std::string_view s);

// Whether DISABLE_SYSTEM_CA was set to a true value when the process started.
bool SystemCADisabled();

}  // namespace core::ca
