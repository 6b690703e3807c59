#include "core/component/ca/cert_pool.h"

#include <openssl/err.h>

#include <sys/stat.h>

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
  // configuration applied asks for a fresh pool: a bundle is decoded again only when
  // the file changed (its identity, size or modification time), and its parsed,
  // de-duplicated certificates are shared by the pools made from it meanwhile.
  struct Parsed {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::vector<X509Ref> certs;
    bool Same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  static std::mutex mu;
  static std::map<std::string, Parsed> parsed;
  auto pool = New();
  {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    std::lock_guard lock(mu);
    auto it = parsed.find(path);
    if (it == parsed.end() || !it->second.Same(st)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return nullptr;
      std::stringstream ss;
      ss << in.rdbuf();
      auto first = New();
      first->AppendCertsFromPEM(ss.str());
      Parsed entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, first->Certificates()};
      it = parsed.insert_or_assign(path, std::move(entry)).first;
    }
    if (it->second.certs.empty()) return nullptr;
    pool->certs_ = it->second.certs;
  }
  for (const auto& c : pool->certs_) X509_STORE_add_cert(pool->store_, c.get());
  ERR_clear_error();
  return pool;
}

}  // namespace core::ca
