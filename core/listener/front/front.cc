/*
 * Turns a server's key settings into one handshake step and runs each accepted connection through
 * it before its protocol. Build does the fallible work once, loading keys and choosing between a
 * TLS context, a REALITY server and neither; at most one of the two is set. ServeAccepted then
 * awaits Unwrap and passes the resulting stream to the HTTP front or to the handler. Copies of a
 * Security share the same context and REALITY server.
 */
#include "core/listener/front/front.h"

#include <optional>

#include "core/common/clock/clock.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/tls.h"
#include "core/listener/http/http.h"
#include "core/listener/inner/inner.h"
#include "core/listener/reality/reality.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmess/front.h"

namespace core::listener::front {

namespace {

// Text that matches none of the four, the empty string included, gives no policy, so BuildTLS can
// fill in its default.
std::optional<ca::ClientAuthType> ClientAuthPolicy(const std::string& text) {
  if (text == "request") return ca::ClientAuthType::RequestClientCert;
  if (text == "require-any") return ca::ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ca::ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ca::ClientAuthType::RequireAndVerifyClientCert;
  return std::nullopt;
}

// The TLS context, or null without a certificate (or with REALITY).
Result<ca::SslCtxPtr> BuildTLS(const SecurityConfig& config, std::vector<std::string> alpn) {
  auto tlsConfig = std::make_shared<ca::ServerTLSConfig>();
  tlsConfig->Time = [] { return ntp::Now(); };
  tlsConfig->NextProtos = std::move(alpn);
  bool haveCert = false;
  if (!config.Certificate.empty() || !config.PrivateKey.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (!loader) return loader.error();
    tlsConfig->GetCertificate = *loader;
    haveCert = true;
    if (!config.EchKey.empty()) {
      if (Error e = ech::LoadECHKey(config.EchKey, *tlsConfig)) return e;
    }
  }
  auto policy = ClientAuthPolicy(config.ClientAuthType);
  // A client CA alone asks for the strictest policy, but a recognised text wins: "request" with a
  // CA stays RequestClientCert, and the CA is then not loaded below.
  if (!config.ClientAuthCert.empty() && !policy) policy = ca::ClientAuthType::RequireAndVerifyClientCert;
  if (!config.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (policy) return Error::New("client-auth is unavailable in reality");
    return ca::SslCtxPtr();  // the REALITY server secures the port
  }
  if (!haveCert) return ca::SslCtxPtr();
  if (policy) {
    tlsConfig->ClientAuth = *policy;
    if (*policy == ca::ClientAuthType::VerifyClientCertIfGiven ||
        *policy == ca::ClientAuthType::RequireAndVerifyClientCert) {
      auto pool = ca::LoadCertificates(config.ClientAuthCert);
      if (!pool) return pool.error();
      tlsConfig->ClientCAs = *pool;
    }
  }
  return ca::NewServerContext(tlsConfig);
}

}  // namespace

Result<Security> Security::Build(const SecurityConfig& config, std::vector<std::string> alpn) {
  auto tls = BuildTLS(config, std::move(alpn));
  // This tests for an error, not for a context: a null context is a success and leaves tls_ null.
  if (!tls) return tls.error();
  Security s;
  s.tls_ = std::shared_ptr<ssl_ctx_st>(std::move(*tls));
  if (!config.RealityConfig.PrivateKey.empty()) {
    // The proxy name is copied into the callback, which can run for later connections, when config
    // may be gone.
    auto b = reality::Builder::Build(
        config.RealityConfig, [proxy = config.RealityConfig.Proxy](std::string address)
                                  -> runtime::awaitable<Result<network::ConnPtr>> {
          co_return inner::HandleTcp(inner::GetTunnel(), address, proxy);
        });
    if (!b) return b.error();
    s.reality_ = *b;
  }
  return s;
}

network::awaitable<network::ConnPtr> Security::Unwrap(network::ConnPtr conn) const {
  if (reality_) {
    // Authenticated clients go on; the others were relayed to the site.
    auto tc = co_await reality_->Handshake(conn);
    if (!tc || !*tc) {
      conn->Close();
      co_return nullptr;
    }
    co_return *tc;
  }
  // A plain port returns before the handshake deadline is set, so there is none to lift.
  if (!tls_) co_return conn;
  (void)conn->SetReadDeadline(clock::Now() + http::HandshakeTimeout());
  Context ctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
  auto tc = co_await tls::Server(ctx, conn, tls_.get());
  if (!tc) {
    conn->Close();
    co_return nullptr;
  }
  (void)conn->SetReadDeadline(network::kNoDeadline);
  co_return *tc;
}

// Security is taken by value so that it lives in this coroutine's frame while Unwrap, which uses
// its members, is suspended.
network::awaitable<void> ServeAccepted(Security security, std::shared_ptr<vmess::HTTPFront> front,
                                       network::ConnPtr conn,
                                       std::function<network::awaitable<void>(network::ConnPtr)> handle) {
  network::ConnPtr c = co_await security.Unwrap(std::move(conn));
  if (!c) co_return;
  // The front takes the connection over without being awaited, so this task ends at once and
  // handle is not called.
  if (front) {
    front->ServeConn(std::move(c));
    co_return;
  }
  co_await handle(std::move(c));
}

}  // namespace core::listener::front
