// The TLS configuration records of the core. Clients and servers describe what they
// want here; tls_openssl.h maps a record onto OpenSSL where OpenSSL makes the
// handshake, and later code that writes its own ClientHello reads the same record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/x509.h"

namespace core::ca {

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A certificate chain (leaf first) with its private key, as a TLS endpoint presents it.
// Immutable once built; shared between handshakes.
struct Certificate {
  std::vector<X509Ref> Chain;
  PkeyRef PrivateKey;
  X509* Leaf() const { return Chain.empty() ? nullptr : Chain.front().get(); }
};
using CertificateRef = std::shared_ptr<const Certificate>;

// What a connection-verification hook sees: the peer's certificates as presented
// (leaf first) and the name the client asked for.
struct ConnectionState {
  std::vector<X509*> PeerCertificates;
  std::string ServerName;
};

using ClockFunc = std::function<clock::WallTime()>;

// A client's TLS settings.
struct TLSConfig {
  std::string ServerName;
  std::vector<std::string> NextProtos;  // ALPN, in preference order
  uint16_t MinVersion = 0;              // 0: TLS 1.2
  uint16_t MaxVersion = 0;              // 0: TLS 1.3
  // Skips chain and host-name verification; VerifyConnection still runs.
  bool InsecureSkipVerify = false;
  // Roots to verify the server against; null: the system's roots.
  std::shared_ptr<CertPool> RootCAs;
  // Verification time; null: the system time. Read at every handshake.
  ClockFunc Time;
  // Runs inside the handshake after the chain check; an error aborts the handshake
  // before any application byte is sent.
  std::function<Error(const ConnectionState&)> VerifyConnection;
  // Supplies the client certificate when the server asks for one.
  std::function<Result<CertificateRef>()> GetClientCertificate;
  std::vector<CertificateRef> Certificates;
  // The ECH configuration list to encrypt the ClientHello to (wire form).
  std::string EncryptedClientHelloConfigList;
};

// Client-authentication modes of a TLS server.
enum class ClientAuthType : int {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};

// One ECH key of a server: the private key and the ECHConfig it belongs to.
struct EncryptedClientHelloKey {
  std::string Config;
  std::string PrivateKey;
  bool SendAsRetry = false;
};

// A server's TLS settings.
struct ServerTLSConfig {
  std::vector<CertificateRef> Certificates;
  // Asked at every handshake when set, in place of Certificates.
  std::function<Result<CertificateRef>()> GetCertificate;
  ClientAuthType ClientAuth = ClientAuthType::NoClientCert;
  std::shared_ptr<CertPool> ClientCAs;
  // Asked once a client has proved its certificate (its chain verified first where
  // ClientAuth asks for that); false refuses the client with an access_denied alert.
  std::function<bool(const ConnectionState&)> AdmitClient;
  std::vector<std::string> NextProtos;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
  ClockFunc Time;
  // The ECH keys for an incoming ClientHello.
  std::function<Result<std::vector<EncryptedClientHelloKey>>()> GetEncryptedClientHelloKeys;
};

// The error of a client given an ECH configuration it cannot use: it refuses rather
// than send the server name in the clear (both client paths).
extern const Error ErrECHUnsupported;

}  // namespace core::ca
