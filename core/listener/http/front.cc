// The listener front shared by the HTTP, SOCKS and mixed inbounds.
#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/tls.h"
#include "core/listener/http/http.h"
#include "core/ntp/ntp.h"

namespace core::listener::http {

const Error ErrRealityNotBuilt = Error::New("REALITY is not built yet");

struct Listener::Front {
  ca::SslCtxPtr tls;  // null: plain
  auth::AuthStorePtr store;
  bool defaultListener = false;
  ConnHandler handler;
};

Listener::~Listener() = default;

std::string Listener::Address() const {
  auto a = sockets_.empty() ? nullptr : sockets_.front()->Addr();
  return a ? a->String() : std::string();
}

Error Listener::Close() {
  closed_.store(true);
  Error first;
  for (const auto& s : sockets_) {
    Error e = s->Close();
    if (e && !first) first = e;
  }
  return first;
}

namespace {

std::optional<ca::ClientAuthType> ClientAuthPolicy(const std::string& text) {
  if (text == "request") return ca::ClientAuthType::RequestClientCert;
  if (text == "require-any") return ca::ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ca::ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ca::ClientAuthType::RequireAndVerifyClientCert;
  return std::nullopt;
}

// The TLS context of a front, or null for a plain port.
Result<ca::SslCtxPtr> BuildTLS(const auth::AuthServer& config) {
  auto tlsConfig = std::make_shared<ca::ServerTLSConfig>();
  tlsConfig->Time = [] { return ntp::Now(); };
  bool haveCert = false;
  // Half a key pair would leave the port in the clear without a word.
  if (config.Certificate.empty() != config.PrivateKey.empty()) {
    return Error::New("certificate and private-key go together");
  }
  if (!config.Certificate.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
    if (!loader) return loader.error();
    tlsConfig->GetCertificate = *loader;
    haveCert = true;
    if (!config.EchKey.empty()) {
      if (Error e = ech::LoadECHKey(config.EchKey, *tlsConfig)) return e;
    }
  }
  auto policy = ClientAuthPolicy(config.ClientAuthType);
  if (!config.ClientAuthCert.empty() && !policy) policy = ca::ClientAuthType::RequireAndVerifyClientCert;
  if (!config.RealityConfig.PrivateKey.empty()) {
    if (haveCert) return Error::New("certificate is unavailable in reality");
    if (policy) return Error::New("client-auth is unavailable in reality");
    return ErrRealityNotBuilt;
  }
  if (!haveCert) {
    // Serving such a port in the clear would silently drop what the settings ask for.
    if (policy) return Error::New("client-auth-type or client-auth-cert needs a certificate and a private key");
    if (!config.EchKey.empty()) return Error::New("ech-key needs a certificate and a private key");
    return ca::SslCtxPtr();
  }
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

runtime::Task<void> ServeOne(std::shared_ptr<Listener::Front> front, network::ConnPtr conn, auth::AuthStorePtr store) {
  if (front->tls) {
    auto tc = co_await tls::Server(Background(), conn, front->tls.get());
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn = *tc;
  }
  co_await front->handler(std::move(conn), std::move(store));
}

runtime::Task<void> AcceptLoop(std::shared_ptr<Listener> l, network::ListenerPtr socket) {
  auto front = l->front_;
  for (;;) {
    auto c = co_await socket->Accept();
    if (!c) {
      if (l->Closed()) co_return;
      continue;
    }
    network::ConnPtr conn = *c;
    auth::AuthStorePtr store = front->store;
    if (front->defaultListener || store == auth::GlobalAuthStore()) {
      auto remote = conn->RemoteAddr();
      if (!inbound::IsRemoteAddrDisAllowed(remote)) {
        conn->Close();
        continue;
      }
      if (inbound::SkipAuthRemoteAddr(remote)) store = auth::NoAuthStore();
    }
    // The connection's tasks run on the context its socket was accepted on
    // (this loop's own).
    runtime::Executor ex = inbound::AcceptedExecutor(conn);
    if (front->tls) {
      runtime::Spawn(ex, ServeOne(front, std::move(conn), std::move(store)));
    } else {
      runtime::Spawn(ex, front->handler(std::move(conn), std::move(store)));
    }
  }
}

}  // namespace

Result<ListenerPtr> ListenFront(const auth::AuthServer& config, std::string defaultName,
                                std::vector<inbound::Addition>& additions,
                                const std::function<ConnHandler(std::vector<inbound::Addition>)>& makeHandler) {
  const bool defaultListener = additions.empty();
  if (defaultListener) {
    additions.push_back(inbound::WithInName(std::move(defaultName)));
    additions.push_back(inbound::WithSpecialRules(""));
  }
  // One socket per runtime thread: the kernel spreads the clients over them and
  // each thread accepts and serves its own.
  auto members = inbound::ListenGroupContext(Background(), "tcp", config.Listen, inbound::FirstWord::kClient);
  if (!members) return members.error();
  std::vector<network::ListenerPtr> sockets;
  for (const auto& m : *members) sockets.push_back(m.listener);
  auto tlsCtx = BuildTLS(config);
  if (!tlsCtx) {
    for (const auto& s : sockets) s->Close();
    return tlsCtx.error();
  }
  auto front = std::make_shared<Listener::Front>();
  front->tls = std::move(*tlsCtx);
  // No store: nobody is asked for credentials, and only the classic port is screened.
  front->store = config.AuthStore ? config.AuthStore : auth::NoAuthStore();
  front->defaultListener = defaultListener;
  front->handler = makeHandler(additions);
  auto l = std::make_shared<Listener>(std::move(sockets), config.Listen);
  l->front_ = front;
  for (const auto& m : *members) runtime::Spawn(m.executor, AcceptLoop(l, m.listener));
  return l;
}

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, constant::TunnelPtr tunnel,
                                  std::vector<inbound::Addition> additions) {
  auto make = [tunnel](std::vector<inbound::Addition> adds) -> ConnHandler {
    return [tunnel, adds](network::ConnPtr conn, auth::AuthStorePtr store) -> network::awaitable<void> {
      return HandleConn(std::move(conn), tunnel, std::move(store), adds);
    };
  };
  return ListenFront(config, "DEFAULT-HTTP", additions, make);
}

Result<ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, std::vector<inbound::Addition> additions) {
  auth::AuthServer config;
  config.Enable = true;
  config.Listen = std::move(addr);
  config.AuthStore = auth::GlobalAuthStore();
  return NewWithConfig(config, std::move(tunnel), std::move(additions));
}

}  // namespace core::listener::http
