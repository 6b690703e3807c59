// What the TLS-carried protocol servers (Trojan, VLESS) share in front of
// their protocol: the TLS context of the key group or the REALITY server,
// and the step from an accepted connection to the protocol or to the HTTP
// front of their WebSocket and gRPC carriers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/listener/config/servers.h"

struct ssl_ctx_st;

namespace core::vmess {
class HTTPFront;
}
namespace core::listener::reality {
class Builder;
}

namespace core::listener::front {

// The key group and REALITY of a server record.
struct SecurityConfig {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  template <class R>
  static SecurityConfig Of(const R& r) {
    return {r.Certificate, r.PrivateKey, r.ClientAuthType, r.ClientAuthCert, r.EchKey, r.RealityConfig};
  }
};

class Security {
 public:
  // The TLS context (with alpn) of a certificate, or the REALITY server.
  // Errors: the loaders', "certificate is unavailable in reality",
  // "client-auth is unavailable in reality", REALITY's.
  static Result<Security> Build(const SecurityConfig& config, std::vector<std::string> alpn);
  // TLS or REALITY secures the port.
  bool Secured() const { return tls_ || reality_; }
  bool HasTLS() const { return tls_ != nullptr; }
  // The connection after the TLS or REALITY handshake (unchanged without
  // either); null, with conn closed, when the handshake failed or an
  // unauthenticated client was relayed to the REALITY site. A client silent
  // in its TLS handshake is closed after the handshake limit.
  network::awaitable<network::ConnPtr> Unwrap(network::ConnPtr conn) const;

 private:
  std::shared_ptr<ssl_ctx_st> tls_;
  std::shared_ptr<reality::Builder> reality_;
};

// Serves one accepted connection: the security step, then the HTTP front
// when there is one, else handle.
network::awaitable<void> ServeAccepted(Security security, std::shared_ptr<vmess::HTTPFront> front,
                                       network::ConnPtr conn,
                                       std::function<network::awaitable<void>(network::ConnPtr)> handle);

}  // namespace core::listener::front
