#include "core/listener/sing_vmess/server.h"

#include <algorithm>
#include <chrono>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/tls.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmess/front.h"

namespace core::listener::sing_vmess {

using network::awaitable;

namespace {

class Bridge final : public vmess::Handler {
 public:
  explicit Bridge(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
  awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, sing::InboundContext metadata) override {
    co_return co_await h_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
  awaitable<Error> NewPacketConnection(Context ctx, sing::PacketConnPtr conn, sing::InboundContext metadata) override {
    co_return co_await h_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

 private:
  sing::ListenerHandlerPtr h_;
};

sing::InboundContext SourceOf(const network::ConnPtr& conn) {
  sing::InboundContext m;
  m.Protocol = "vmess";
  if (auto a = conn->RemoteAddr()) {
    if (auto ap = a->GetAddrPort()) m.Source = network::Socksaddr::FromAddrPort(*ap);
  }
  return m;
}

std::optional<ca::ClientAuthType> ClientAuthPolicy(const std::string& text) {
  if (text == "request") return ca::ClientAuthType::RequestClientCert;
  if (text == "require-any") return ca::ClientAuthType::RequireAnyClientCert;
  if (text == "verify-if-given") return ca::ClientAuthType::VerifyClientCertIfGiven;
  if (text == "require-and-verify") return ca::ClientAuthType::RequireAndVerifyClientCert;
  return std::nullopt;
}

// The TLS context of the server, or null when it has no certificate (ECH
// keys count only with one). With ECH keys the settings go to *engine, for the
// engine's server (the context's library has no ECH), and the context is null.
Result<ca::SslCtxPtr> BuildTLS(const config::VmessServer& config, std::vector<std::string> alpn,
                               std::shared_ptr<const ca::ServerTLSConfig>* engine) {
  auto policy = ClientAuthPolicy(config.ClientAuthType);
  if (!config.ClientAuthCert.empty() && !policy) policy = ca::ClientAuthType::RequireAndVerifyClientCert;
  if (!config.RealityConfig.PrivateKey.empty()) {
    if (!config.Certificate.empty()) return Error::New("certificate is unavailable in reality");
    if (policy) return Error::New("client-auth is unavailable in reality");
    return Error::New("vmess: REALITY is not available in this build");
  }
  if (config.Certificate.empty()) return ca::SslCtxPtr();
  auto tlsConfig = std::make_shared<ca::ServerTLSConfig>();
  tlsConfig->Time = [] { return ntp::Now(); };
  auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey);
  if (!loader) return loader.error();
  tlsConfig->GetCertificate = *loader;
  tlsConfig->NextProtos = std::move(alpn);
  if (!config.EchKey.empty()) {
    if (Error e = ech::LoadECHKey(config.EchKey, *tlsConfig)) return e;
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
  if (tlsConfig->GetEncryptedClientHelloKeys) {
    *engine = tlsConfig;
    return ca::SslCtxPtr();
  }
  return ca::NewServerContext(tlsConfig);
}

constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(8);

}  // namespace

vmess::HandlerPtr BridgeHandler(sing::ListenerHandlerPtr handler) { return std::make_shared<Bridge>(std::move(handler)); }

void InstallBridgeHooks() {
  sing::SetVmessMuxServer([](sing::ListenerHandlerPtr h, Context ctx, network::ConnPtr conn,
                             sing::InboundContext metadata) -> awaitable<Error> {
    co_return co_await vmess::ServeMux(std::move(ctx), std::move(conn), std::move(metadata), BridgeHandler(h));
  });
  sing::SetPacketAddrWrapper([](sing::PacketConnPtr c) { return vmess::NewPacketAddrConn(std::move(c)); });
}

Result<std::shared_ptr<Listener>> Listener::New(const config::VmessServer& config, constant::InboundHandlerPtr tunnel,
                                                Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::VMESS;
  lc.Additions = additions;
  lc.MuxOption = config.MuxOption;
  auto [handler, herr] = sing::NewListenerHandler(std::move(lc));
  if (herr) return herr;
  auto l = std::make_shared<Listener>(config);
  // Header protection off: the whole header is awaited; the clock is the
  // network-time one.
  l->service_ = std::make_shared<vmess::Server>(BridgeHandler(handler),
                                                vmess::ServerOptions{.headerProtection = false, .now = ntp::Now});
  std::vector<std::string> names, uuids;
  std::vector<int> alterIds;
  for (const auto& u : config.Users.value_or(std::vector<config::VmessUser>{})) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    alterIds.push_back(static_cast<int>(u.AlterID));
  }
  if (Error e = l->service_->UpdateUsers(names, uuids, alterIds)) return e;
  if (Error e = l->service_->Start()) return e;
  // The WebSocket and gRPC carriers: the shared HTTP front serves the
  // connections (after TLS) and hands its tunnels to the library.
  std::vector<std::string> alpn;
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty()) {
    std::weak_ptr<Listener> weak = l;
    auto f = vmess::HTTPFront::New({.WsPath = config.WsPath, .GrpcServiceName = config.GrpcServiceName},
                                   [weak](network::ConnPtr tunnel) -> awaitable<void> {
                                     auto self = weak.lock();
                                     if (!self) co_return;
                                     co_await self->HandleConn(std::move(tunnel));
                                   });
    if (!f) {
      l->Close();
      return f.error();
    }
    l->front_ = *f;
    alpn = l->front_->NextProtos();
  }
  auto tlsCtx = BuildTLS(config, alpn, &l->engineTls_);
  if (!tlsCtx) {
    l->Close();
    return tlsCtx.error();
  }
  if (*tlsCtx) l->tls_ = std::shared_ptr<ssl_ctx_st>(std::move(*tlsCtx));
  for (const std::string& addr : inbound::SplitListen(config.Listen)) {
    auto s = inbound::ListenContext(Background(), "tcp", addr);
    if (!s) {
      l->Close();
      return s.error();
    }
    l->listeners_.push_back(*s);
  }
  Listener* self = l.get();  // the loop holds l
  for (const auto& s : l->listeners_) {
    runtime::Spawn(runtime::MakeStrand(), inbound::AcceptLoop(l, s, &l->closed_, [self](network::ConnPtr conn) {
                     return self->Accepted(std::move(conn));
                   }));
  }
  return l;
}

awaitable<void> Listener::Accepted(network::ConnPtr conn) {
  if (tls_) {
    conn->SetReadDeadline(clock::Now() + kTLSHandshakeTimeout);
    Context hctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
    auto tc = co_await tls::Server(hctx, conn, tls_.get());
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn->SetReadDeadline(network::kNoDeadline);
    conn = *tc;
  } else if (engineTls_) {
    conn->SetReadDeadline(clock::Now() + kTLSHandshakeTimeout);
    Context hctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
    auto tc = co_await tls::engine::Server(hctx, conn, engineTls_);
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn->SetReadDeadline(network::kNoDeadline);
    conn = *tc;
  }
  if (front_) {
    front_->ServeConn(std::move(conn));
    co_return;
  }
  co_await HandleConn(std::move(conn));
}

awaitable<void> Listener::HandleConn(network::ConnPtr conn, Additions additions) {
  Context ctx = sing::WithAdditions(Background(), std::move(additions));
  auto service = service_;
  Error err = co_await service->NewConnection(ctx, conn, SourceOf(conn));
  if (err) conn->Close();
}

std::vector<std::string> Listener::AddrList() const { return inbound::ListenerAddrs(listeners_); }

Error Listener::Close() {
  closed_.store(true);
  Error last = inbound::CloseListeners(listeners_);
  if (front_) front_->Close();
  if (service_) service_->Close();
  return last;
}

}  // namespace core::listener::sing_vmess
