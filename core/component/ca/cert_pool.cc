#include "core/component/ca/cert_pool.h"

#include <openssl/err.h>

#include <cstdlib>
#include <fstream>
#include <map>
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
  // Decoding the bundle's hundred and more certificates is the costly part, and every
  // configuration applied asks for a fresh pool: each bundle is read once per process
  // and its parsed, de-duplicated certificates shared by the pools made from it.
  static std::mutex mu;
  static std::map<std::string, std::vector<X509Ref>> parsed;
  auto pool = New();
  {
    std::lock_guard lock(mu);
    auto it = parsed.find(path);
    if (it == parsed.end()) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return nullptr;
      std::stringstream ss;
      ss << in.rdbuf();
      auto first = New();
      first->AppendCertsFromPEM(ss.str());
      it = parsed.emplace(path, first->Certificates()).first;
    }
    if (it->second.empty()) return nullptr;
    pool->certs_ = it->second;
  }
  for (const auto& c : pool->certs_) X509_STORE_add_cert(pool->store_, c.get());
  ERR_clear_error();
  return pool;
}

}  // namespace core::ca
