/*
 * Keeps one process-wide certificate pool behind a mutex and builds client TLS configurations on
 * top of it. The pool is created by whichever call needs it first; additions go into that same
 * object, while a reset swaps in a new one, so a configuration keeps the pool it was given.
 * GetTLSConfig sets clock and roots first, then the optional pin and client certificate, and stops
 * at the first error.
 */
#include "core/component/ca/ca.h"

#include <cstdlib>
#include <mutex>

#include "core/ntp/ntp.h"

namespace core::ca {
namespace {

// Unset, or any other spelling such as "yes" or "tRUE", counts as false.
bool ParseBoolEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Read once when the process starts. DISABLE_EMBED_CA is read the same way and has
// nothing to switch off: the core carries no certificates of its own.
const bool disableSystemCA = ParseBoolEnv("DISABLE_SYSTEM_CA");
[[maybe_unused]] const bool disableEmbedCA = ParseBoolEnv("DISABLE_EMBED_CA");

struct Store {
  std::mutex mu;
  std::shared_ptr<CertPool> pool;
};

Store& TheStore() {
  static Store s;
  return s;
}

// Callers hold Store::mu. When System() gives null, an empty pool takes its place.
std::shared_ptr<CertPool> BuildPool() {
  if (!disableSystemCA) {
    if (auto sys = CertPool::System()) return sys;
  }
  return CertPool::New();
}

}  // namespace

bool SystemCADisabled() { return disableSystemCA; }

std::shared_ptr<CertPool> GetCertPool() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  if (!s.pool) s.pool = BuildPool();
  return s.pool;
}

void ResetCertificate() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.pool = BuildPool();
}

Error AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Error::New("certificate is empty");
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  if (!s.pool) s.pool = BuildPool();
  // PEM goes first; only if that returns false are the same bytes parsed as a single DER
  // certificate.
  if (s.pool->AppendCertsFromPEM(certificate)) return {};
  if (auto der = ParseDERCertificate(certificate)) {
    s.pool->AddCert(der);
    return {};
  }
  return Error::New("add certificate failed");
}

Result<std::shared_ptr<TLSConfig>> GetTLSConfig(Option opt) {
  std::shared_ptr<TLSConfig> cfg = opt.TLSConfig ? opt.TLSConfig : std::make_shared<TLSConfig>();
  cfg->Time = [] { return ntp::Now(); };
  // Zero trust: no pool of its own, so the system's roots decide and the store's
  // additions are not consulted.
  cfg->RootCAs = opt.Roots ? opt.Roots : opt.ZeroTrust ? nullptr : GetCertPool();
  if (!opt.Fingerprint.empty()) {
    // Takes cfg->Time, so the clock must be set before this point.
    auto verifier = NewFingerprintVerifier(opt.Fingerprint, cfg->Time);
    if (!verifier.ok()) return verifier.error();
    cfg->VerifyConnection = [v = std::move(*verifier)](const ConnectionState& state) {
      return v(state.PeerCertificates, state.ServerName);
    };
    cfg->InsecureSkipVerify = true;  // the pin alone decides
  }
  // Either field is enough to enter, so a certificate given without its key reaches the loader
  // instead of being silently skipped.
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    auto loader = NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey);
    if (!loader.ok()) return loader.error();
    cfg->GetClientCertificate = std::move(*loader);
  }
  return cfg;
}

ClientAuthType ClientAuthTypeFromString(std::string_view s) {
  if (s == "request") return ClientAuthType::RequestClientCert;
  if (s == "require-any") return ClientAuthType::RequireAnyClientCert;
  if (s == "verify-if-given") return ClientAuthType::VerifyClientCertIfGiven;
  if (s == "require-and-verify") return ClientAuthType::RequireAndVerifyClientCert;
  return ClientAuthType::NoClientCert;
}

}  // namespace core::ca
