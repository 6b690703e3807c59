#include "core/component/ca/keypair.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "core/common/clock/clock.h"
#include "core/common/fswatch/fswatch.h"
#include "core/component/ca/fingerprint.h"
#include "core/component/ca/paths.h"
#include "core/component/ca/x509.h"

namespace core::ca {
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (64u << 20)) {
      ::close(fd);
      return Errorf("read %s: file too large", path);
    }
  }
  ::close(fd);
  return out;
}

bool LooksInline(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

bool MayBeKeyMaterial(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() < 32) return false;
  for (char c : text) {
    bool base64 = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
    if (!base64) return false;
  }
  return true;
}

Error HiddenPathError(std::string_view what, bool unsafe) {
  return Errorf("%s is not PEM, and as a file name it %s", what,
                unsafe ? "is outside the safe paths" : "names no usable file");
}

namespace {

struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of a text, in order.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  ForEachPEMBlock(text, [&out](std::string_view type, std::span<const unsigned char> der) {
    out.push_back({std::string(type), std::string(reinterpret_cast<const char*>(der.data()), der.size())});
  });
  return out;
}

PkeyRef ParsePrivateKeyDER(const PemBlock& b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
  EVP_PKEY* k = nullptr;
  if (b.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(b.der.size()));
  } else if (b.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.der.size()));
  } else {
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size()));
  }
  ERR_clear_error();
  return k == nullptr ? nullptr : PkeyRef(k, PkeyDeleter());
}

// A watched pair: the files, the pair in force, and the watcher that reloads it.
struct WatchedPair {
  explicit WatchedPair(ReloadHook hook) : onReload(std::move(hook)) {}
  std::string certPath;
  std::string keyPath;
  fswatch::WithdrawableHook<const Error&> onReload;
  std::shared_mutex mu;
  CertificateRef current;
  std::shared_ptr<fswatch::Watcher> watcher;

  ~WatchedPair() {
    if (watcher) watcher->Close();
  }
};

// Held by every copy of a watched loader. When the last copy goes, the watcher stops and
// the hook is dropped after any running call returns: a reload that is already under way
// keeps the pair alive, but it never calls into what the caller has torn down.
struct WatchedPairOwner {
  std::shared_ptr<WatchedPair> state;
  ~WatchedPairOwner() {
    if (state->watcher) state->watcher->Close();
    state->onReload.Withdraw();
  }
};

Result<CertificateRef> LoadPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto cert = ReadSmallFile(certPath);
  if (!cert.ok()) return cert.error();
  auto key = ReadSmallFile(keyPath);
  if (!key.ok()) return key.error();
  auto pair = X509KeyPair(*cert, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

}  // namespace

Result<CertificateRef> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  auto certBlocks = PemBlocks(certPEM);
  auto cert = std::make_shared<Certificate>();
  std::vector<std::string> skipped;
  for (const auto& b : certBlocks) {
    if (b.type == "CERTIFICATE") {
      auto x = ParseDERCertificate(b.der);
      if (!x) return Error::New("tls: failed to parse certificate");
      cert->Chain.push_back(std::move(x));
    } else {
      skipped.push_back(b.type);
    }
  }
  if (cert->Chain.empty()) {
    if (skipped.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
    for (const auto& t : skipped) {
      if (t.ends_with("PRIVATE KEY"))
        return Error::New(
            "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs "
            "may have been switched");
    }
    return Errorf("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                  "the following types: %v",
                  skipped);
  }
  auto keyBlocks = PemBlocks(keyPEM);
  if (keyBlocks.empty()) return Error::New("tls: failed to find any PEM data in key input");
  const PemBlock* keyBlock = nullptr;
  skipped.clear();
  for (const auto& b : keyBlocks) {
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (keyBlock == nullptr) {
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return Error::New("tls: found a certificate rather than a key in the PEM for the private key");
    return Errorf("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
                  "blocks of the following types: %v",
                  skipped);
  }
  PkeyRef key = ParsePrivateKeyDER(*keyBlock);
  for (auto& b : keyBlocks) OPENSSL_cleanse(b.der.data(), b.der.size());
  if (!key) return Error::New("tls: failed to parse private key");
  if (X509_check_private_key(cert->Chain[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  cert->PrivateKey = std::move(key);
  return CertificateRef(std::move(cert));
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey,
                                          ReloadHook onReload) {
  std::string certText(certificate), keyText(privateKey);
  if (certText.empty() && keyText.empty()) {
    auto random = NewRandomTLSKeyPair("rsa");
    if (!random.ok()) return random.error();
    certText = std::move(random->Certificate);
    keyText = std::move(random->PrivateKey);
  }
  auto inlinePair = X509KeyPair(certText, keyText);
  if (inlinePair.ok()) {
    CertificateRef pair = *inlinePair;
    OPENSSL_cleanse(keyText.data(), keyText.size());
    return KeyPairLoader([pair]() -> Result<CertificateRef> { return pair; });
  }
  const Error formatErr = inlinePair.error();
  // Inline material is never read as a path: its text would end up in the error.
  Error pathErr;
  std::string certPath, keyPath;
  Result<CertificateRef> loaded = Error::New("not loaded");
  // A one-line text that may be a key is still tried as a path, but never quoted.
  const bool hide = MayBeKeyMaterial(certText) || MayBeKeyMaterial(keyText);
  constexpr std::string_view kPair = "the certificate or private key";
  if (LooksInline(certText)) {
    pathErr = Error::New("certificate is inline PEM, not a path");
  } else if (certPath = ResolvePath(certText); !IsSafePath(certPath)) {
    pathErr = hide ? HiddenPathError(kPair, true) : NotSafePathError(certPath);
  } else if (LooksInline(keyText)) {
    pathErr = Error::New("private key is inline PEM, not a path");
  } else if (keyPath = ResolvePath(keyText); !IsSafePath(keyPath)) {
    pathErr = hide ? HiddenPathError(kPair, true) : NotSafePathError(keyPath);
  } else {
    loaded = LoadPairFiles(certPath, keyPath);
    if (!loaded.ok()) pathErr = hide ? HiddenPathError(kPair, false) : loaded.error();
  }
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (pathErr) {
    return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", formatErr.Text(),
                  pathErr.Text());
  }

  auto state = std::make_shared<WatchedPair>(std::move(onReload));
  state->certPath = certPath;
  state->keyPath = keyPath;
  state->current = *loaded;
  std::weak_ptr<WatchedPair> weak = state;
  auto watcher = fswatch::Watcher::Start({certPath, keyPath}, [weak](const std::string&) {
    auto s = weak.lock();
    if (!s) return;
    Error err;
    {
      std::unique_lock lock(s->mu);
      auto next = LoadPairFiles(s->certPath, s->keyPath);
      if (next.ok()) {
        s->current = *next;
      } else {
        err = next.error();
      }
    }
    s->onReload(err);
  });
  if (watcher.ok()) state->watcher = *watcher;  // without a watcher the pair just stays
  auto owner = std::make_shared<WatchedPairOwner>();
  owner->state = state;
  return KeyPairLoader([owner]() -> Result<CertificateRef> {
    std::shared_lock lock(owner->state->mu);
    return owner->state->current;
  });
}

Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view certificate) {
  auto pool = CertPool::New();
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  Error formatErr = Errorf("invalid certificate: %s", certificate);
  Error pathErr;
  const bool hide = MayBeKeyMaterial(certificate);
  std::string path = ResolvePath(certificate);
  if (!IsSafePath(path)) {
    pathErr = hide ? HiddenPathError("the certificate", true) : NotSafePathError(path);
  } else {
    auto content = ReadSmallFile(path);
    if (!content.ok()) {
      pathErr = hide ? HiddenPathError("the certificate", false) : content.error();
    } else if (pool->AppendCertsFromPEM(*content)) {
      return pool;
    } else {
      // A readable file without certificates would make a pool that accepts no
      // client at all; say so instead.
      pathErr = hide ? HiddenPathError("the certificate", false) : Errorf("no certificate found in %s", path);
    }
  }
  return Errorf("parse certificate failed, maybe format error:%s, or path error: %s", formatErr.Text(),
                pathErr.Text());
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType) {
  EVP_PKEY* raw = nullptr;
  const EVP_MD* md = EVP_sha256();
  if (keyType == "p256") {
    raw = EVP_EC_gen("P-256");
  } else if (keyType == "p384") {
    raw = EVP_EC_gen("P-384");
    md = EVP_sha384();
  } else if (keyType == "ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    md = nullptr;
  } else {
    raw = EVP_RSA_gen(2048);
  }
  if (raw == nullptr) return Errorf("generate key: %s", DrainOpenSSLErrors());
  PkeyRef key(raw, PkeyDeleter());

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);  // only encoded, never shared
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  time_t now =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count());
  const long year = 8760L * 3600L;
  X509_time_adj_ex(X509_getm_notBefore(x), 0, -year, &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, year, &now);
  X509_set_pubkey(x, key.get());
  if (X509_sign(x, key.get(), md) <= 0) return Errorf("create certificate: %s", DrainOpenSSLErrors());

  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Errorf("encode private key: %s", DrainOpenSSLErrors());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  RandomKeyPair out;
  out.PrivateKey.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(bio);
  out.Certificate = CertificatePEM(x);
  out.Fingerprint = CalculateFingerprint(CertificateDER(x));
  return out;
}

}  // namespace core::ca
