// What the client and the server handshakes of engine::Conn share: alert values, the
// failure they end with, message framing and the system roots.
#pragma once

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/hello.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/messages.h"

namespace core::tls::engine::handshake {

// Alert descriptions.
constexpr uint8_t kAlertCloseNotify = 0;
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertBadRecordMAC = 20;
constexpr uint8_t kAlertRecordOverflow = 22;
constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertBadCertificate = 42;
constexpr uint8_t kAlertUnsupportedCertificate = 43;
constexpr uint8_t kAlertIllegalParameter = 47;
constexpr uint8_t kAlertAccessDenied = 49;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertDecryptError = 51;
constexpr uint8_t kAlertProtocolVersion = 70;
constexpr uint8_t kAlertInternalError = 80;
constexpr uint8_t kAlertNoRenegotiation = 100;
constexpr uint8_t kAlertMissingExtension = 109;
constexpr uint8_t kAlertUnsupportedExtension = 110;
constexpr uint8_t kAlertCertificateRequired = 116;
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// An error of the handshake with the alert that tells the peer about it.
struct Failure {
  uint8_t alert;
  Error err;
};

template <typename T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The server's ALPN choice: the first of its protocols that the client offers,
// into `chosen`. False when both sides list protocols and none is shared.
inline bool SelectALPN(const std::vector<std::string>& offered, const std::vector<std::string>& ours,
                       std::string& chosen) {
  if (offered.empty() || ours.empty()) return true;
  for (const std::string& p : ours) {
    if (Has(offered, p)) {
      chosen = p;
      break;
    }
  }
  return !chosen.empty();
}

// A TLS 1.2 key block split into the client's and the server's write keys and
// IVs (views into the block).
struct KeyBlock12 {
  ByteView clientKey, serverKey, clientIv, serverIv;
};
inline KeyBlock12 SplitKeyBlock12(ByteView b, size_t keyLen, size_t ivLen) {
  return {b.subspan(0, keyLen), b.subspan(keyLen, keyLen), b.subspan(2 * keyLen, ivLen),
          b.subspan(2 * keyLen + ivLen, ivLen)};
}

// The alert that answers an error of the record layer (a record that does not open,
// or one over the length limits), else `fallback`.
inline uint8_t RecordAlert(const Error& err, uint8_t fallback) {
  std::string_view t = err.Text();
  if (t.rfind("local error: ", 0) != 0) return fallback;
  if (t.find("bad record MAC") != std::string_view::npos) return kAlertBadRecordMAC;
  if (t.find("record overflow") != std::string_view::npos) return kAlertRecordOverflow;
  return fallback;
}

inline std::shared_ptr<ca::CertPool> SystemRoots() {
  static const std::shared_ptr<ca::CertPool> pool = [] {
    auto p = ca::CertPool::System();
    return p ? p : ca::CertPool::New();
  }();
  return pool;
}

inline Bytes Header(HandshakeType type, size_t len) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

inline void Append(Bytes& to, ByteView b) { to.insert(to.end(), b.begin(), b.end()); }

// Compares a Finished message (header included) with the verify_data wanted, in
// constant time.
inline Error CheckFinished(ByteView msg, ByteView want, const char* who) {
  ByteView got = msg.subspan(4);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Errorf("tls: invalid %s finished hash", who);
  }
  return {};
}

// Checks a CertificateVerify message (header included) of the peer whose leaf is
// `leaf` over the transcript before it.
inline Failure CheckCertificateVerify(ByteView msg, X509* leaf, const EVP_MD* md, ByteView transcript, bool server) {
  auto cv = ParseCertificateVerify(msg.subspan(4));
  if (!cv.ok()) return {kAlertDecodeError, cv.error()};
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (Error err = VerifyHandshakeSignature(key, cv->Scheme, cv->Signature, Digest(md, transcript), server)) {
    return {kAlertDecryptError, err};
  }
  return {0, {}};
}

// The client certificate to present: the getter's answer, else the first
// configured one; null (an empty Certificate) when there is none usable.
inline Result<ca::CertificateRef> ClientCertificate(const ca::TLSConfig& cfg) {
  ca::CertificateRef cert;
  if (cfg.GetClientCertificate) {
    auto got = cfg.GetClientCertificate();
    if (!got.ok()) return got.error();
    cert = *got;
  } else if (!cfg.Certificates.empty()) {
    cert = cfg.Certificates.front();
  }
  if (cert && (cert->Chain.empty() || !cert->PrivateKey)) cert = nullptr;
  return cert;
}

// The certificate a server presents: the getter's answer, else the first configured
// one; an error when there is none usable.
inline Result<ca::CertificateRef> ServerCertificate(const ca::ServerTLSConfig& cfg) {
  ca::CertificateRef cert;
  if (cfg.GetCertificate) {
    auto got = cfg.GetCertificate();
    if (!got.ok()) return got.error();
    cert = *got;
  } else if (!cfg.Certificates.empty()) {
    cert = cfg.Certificates.front();
  }
  if (!cert || cert->Chain.empty() || !cert->PrivateKey) return Error::New("tls: no certificates configured");
  return cert;
}

// A Certificate message of `cert`'s chain (null: an empty list) under `context`.
inline Bytes CertificateMessage(ByteView context, const ca::Certificate* cert) {
  Writer w;
  w.U8(static_cast<uint8_t>(HandshakeType::kCertificate));
  size_t m = w.Open(3);
  size_t c = w.Open(1);
  w.Put(context);
  w.Close(c);
  size_t l = w.Open(3);
  for (size_t i = 0; cert != nullptr && i < cert->Chain.size(); ++i) {
    std::string der = ca::CertificateDER(cert->Chain[i].get());
    size_t e = w.Open(3);
    w.Put(View(der));
    w.Close(e);
    w.U16(0);  // no extensions
  }
  w.Close(l);
  w.Close(m);
  return std::move(w.Data());
}

inline Bytes CertificateVerifyMessage(uint16_t scheme, ByteView signature) {
  Writer v;
  v.U8(static_cast<uint8_t>(HandshakeType::kCertificateVerify));
  size_t vm = v.Open(3);
  v.U16(scheme);
  size_t sv = v.Open(2);
  v.Put(signature);
  v.Close(sv);
  v.Close(vm);
  return std::move(v.Data());
}

}  // namespace core::tls::engine::handshake
