// Owning handles and small helpers around OpenSSL's certificate and key objects.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace core::ca {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};

// Shared, immutable certificate.
using X509Ref = std::shared_ptr<X509>;
using PkeyRef = std::shared_ptr<EVP_PKEY>;

// Takes one reference of `x` (X509_up_ref) into a shared handle.
X509Ref ShareX509(X509* x);
// Takes over the caller's reference to a complete certificate (its extension
// cache is filled here, so it can be shared between threads from now on).
X509Ref AdoptX509(X509* x);

// The DER encoding of a certificate.
std::string CertificateDER(X509* x);

// All "CERTIFICATE" blocks of a PEM text, in order; other blocks are skipped.
std::vector<X509Ref> ParsePEMCertificates(std::string_view pem);

// Calls f with the type and decoded body of every PEM block of a text, in order,
// up to the first that does not read. The body is wiped once f returns, since it
// may hold a private key.
void ForEachPEMBlock(std::string_view pem,
                     const std::function<void(std::string_view type, std::span<const unsigned char> der)>& f);

// One DER certificate, or null.
X509Ref ParseDERCertificate(std::string_view der);

// PEM text of a certificate.
std::string CertificatePEM(X509* x);

// The OpenSSL error queue as one line (drains it).
std::string DrainOpenSSLErrors();

}  // namespace core::ca
