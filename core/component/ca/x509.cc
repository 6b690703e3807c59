#include "core/component/ca/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>

namespace core::ca {

namespace {
// OpenSSL's per-thread state is made on first use; made at load time on the main thread
// it is released by OpenSSL's own clean-up instead of outliving a worker thread.
[[maybe_unused]] const bool kSslReady = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace

X509Ref ShareX509(X509* x) {
  if (x == nullptr) return nullptr;
  X509_up_ref(x);
  return X509Ref(x, X509Deleter());
}

X509Ref AdoptX509(X509* x) {
  if (x == nullptr) return nullptr;
  // Fill OpenSSL's cache of decoded extensions now, while the certificate is
  // still ours alone: filled lazily, it races when two threads verify against
  // one shared certificate for the first time.
  X509_check_purpose(x, -1, 0);
  ERR_clear_error();
  return X509Ref(x, X509Deleter());
}

std::string CertificateDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

void ForEachPEMBlock(std::string_view pem,
                     const std::function<void(std::string_view type, std::span<const unsigned char> der)>& f) {
  if (pem.empty() || pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    f(name, std::span<const unsigned char>(data, static_cast<size_t>(len)));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
}

std::vector<X509Ref> ParsePEMCertificates(std::string_view pem) {
  std::vector<X509Ref> out;
  ForEachPEMBlock(pem, [&out](std::string_view type, std::span<const unsigned char> der) {
    if (type != "CERTIFICATE") return;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr) out.push_back(AdoptX509(x));
  });
  return out;
}

X509Ref ParseDERCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return AdoptX509(x);
}

std::string CertificatePEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string DrainOpenSSLErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace core::ca
