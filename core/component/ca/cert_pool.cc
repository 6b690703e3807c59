#include "core/component/ca/cert_pool.h"

#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core::ca {

CertPool::CertPool() : store_(X509_STORE_new()) {}
CertPool::~CertPool() { X509_STORE_free(store_); }

void CertPool::AddCert(const X509Ref& cert) {
  if (!cert) return;
  std::lock_guard lock(mu_);
  for (const auto& c : certs_) {
    if (X509_cmp(c.get(), cert.get()) == 0) return;
  }
  X509_STORE_add_cert(store_, cert.get());
  ERR_clear_error();
  certs_.push_back(cert);
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParsePEMCertificates(pem);
  for (const auto& c : certs) AddCert(c);
  return !certs.empty();
}

size_t CertPool::Size() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<X509Ref> CertPool::Certificates() const {
  std::lock_guard lock(mu_);
  return certs_;
}

std::shared_ptr<CertPool> CertPool::System() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  auto pool = New();
  if (!pool->AppendCertsFromPEM(ss.str())) return nullptr;
  return pool;
}

}  // namespace core::ca
