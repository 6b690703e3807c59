// A pool of trusted certificates, shared by reference: configurations that hold a pool
// see certificates added to it later. Adding and verifying may run at the same time.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/ca/x509.h"

namespace core::ca {

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  static std::shared_ptr<CertPool> New() { return std::make_shared<CertPool>(); }

  // A new pool with the system's roots: the file named by SSL_CERT_FILE, else the
  // distribution's bundle. Null when none can be read. A bundle is parsed again
  // only when the file changed; pools made meanwhile share its certificates.
  static std::shared_ptr<CertPool> System();

  void AddCert(const X509Ref& cert);
  // Adds every certificate of a PEM text; false when it holds none.
  bool AppendCertsFromPEM(std::string_view pem);

  size_t Size() const;
  std::vector<X509Ref> Certificates() const;

  // The store to verify against. Certificates added later appear in it; OpenSSL
  // locks the store for additions and lookups.
  X509_STORE* Store() const { return store_; }

 private:
  X509_STORE* store_;
  mutable std::mutex mu_;  // guards certs_ (the list kept for Size and Certificates)
  std::vector<X509Ref> certs_;
};

}  // namespace core::ca
