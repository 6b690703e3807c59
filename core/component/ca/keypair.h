// TLS key pairs for servers and clients: inline PEM or files (watched and reloaded
// when they change), throw-away self-signed pairs, and pools of client authorities.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::ca {

// Gives the key pair in force. Never fails once built; a watched loader gives the
// pair current at the moment of the call, and a pair once handed out never changes.
using KeyPairLoader = std::function<Result<CertificateRef>()>;

// Called after each reload attempt of a watched pair: nil on success, else the reason
// the previous pair stays. Once the last copy of the loader is gone the hook is never
// called again, and dropping that copy waits for a call that is running.
using ReloadHook = std::function<void(const Error&)>;

// From a certificate text and a private-key text, each inline PEM or a path under
// the home folder. Both empty: a fresh self-signed RSA pair. Inline PEM is never
// tried as a path, and no error text holds key material.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey,
                                          ReloadHook onReload = {});

// Parses a PEM certificate chain and its PEM private key (PKCS #8, PKCS #1 or SEC 1).
Result<CertificateRef> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// The certificates of an inline PEM text or of a file.
Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PEM, PKCS #8
  std::string Fingerprint;  // of the certificate's DER
};

// "rsa" (2048 bits, also for any other text), "p256", "p384", "ed25519": a new key and
// a self-signed certificate with serial number 1, valid from a year ago to a year ahead.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

}  // namespace core::ca
