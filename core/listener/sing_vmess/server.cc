#include "core/listener/sing_vmess/server.h"

#include <algorithm>
#include <chrono>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/tls.h"
#include "core/ntp/ntp.h"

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

Carrier& Carriers() {
  static Carrier c;
  return c;
}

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
// keys count only with one).
Result<ca::SslCtxPtr> BuildTLS(const config::VmessServer& config) {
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

void SetCarrier(Carrier carrier) { Carriers() = std::move(carrier); }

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
  auto tlsCtx = BuildTLS(config);
  if (!tlsCtx) return tlsCtx.error();
  if (*tlsCtx) l->tls_ = std::shared_ptr<ssl_ctx_st>(std::move(*tlsCtx));
  const bool wantsCarrier = !config.WsPath.empty() || !config.GrpcServiceName.empty();
  if (wantsCarrier && !Carriers().wrap) return Error::New("vmess: the WebSocket and gRPC carriers are not available in this build");
  size_t start = 0;
  for (;;) {
    const size_t comma = config.Listen.find(',', start);
    const std::string addr = config.Listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto s = inbound::ListenContext(Background(), "tcp", addr);
    if (!s) {
      l->Close();
      return s.error();
    }
    network::ListenerPtr listener = *s;
    if (wantsCarrier) {
      auto w = Carriers().wrap(listener, config);
      if (!w) {
        listener->Close();
        l->Close();
        return w.error();
      }
      listener = *w;
    }
    l->listeners_.push_back(listener);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const auto& s : l->listeners_) {
    runtime::Spawn(runtime::MakeStrand(), [l, s]() -> awaitable<void> {
      int failures = 0;
      for (;;) {
        auto c = co_await s->Accept();
        if (!c) {
          if (l->closed_.load()) co_return;
          // A failure that persists (out of descriptors) backs off.
          failures = std::min(failures + 1, 10);
          co_await runtime::Sleep(std::chrono::milliseconds(5 * failures));
          continue;
        }
        failures = 0;
        network::ConnPtr conn = *c;
        runtime::Spawn(inbound::AcceptedExecutor(conn), l->HandleConn(std::move(conn)));
      }
    });
  }
  return l;
}

awaitable<void> Listener::HandleConn(network::ConnPtr conn, Additions additions) {
  if (tls_ && !Carriers().wrap) {
    conn->SetReadDeadline(clock::Now() + kTLSHandshakeTimeout);
    Context hctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
    auto tc = co_await tls::Server(hctx, conn, tls_.get());
    if (!tc) {
      conn->Close();
      co_return;
    }
    conn->SetReadDeadline(network::kNoDeadline);
    conn = *tc;
  }
  Context ctx = sing::WithAdditions(Background(), std::move(additions));
  auto service = service_;
  Error err = co_await service->NewConnection(ctx, conn, SourceOf(conn));
  if (err) conn->Close();
}

std::vector<std::string> Listener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& s : listeners_) out.push_back(s->Addr() ? s->Addr()->String() : "");
  return out;
}

Error Listener::Close() {
  closed_.store(true);
  Error last;
  for (const auto& s : listeners_) {
    if (Error e = s->Close()) last = e;
  }
  if (service_) service_->Close();
  return last;
}

}  // namespace core::listener::sing_vmess
