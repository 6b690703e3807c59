/*
 * Runs a VMess server on the configured addresses. Listener::New builds the chain from the back:
 * the tunnel handler, the bridge that the VMess service calls, the optional HTTP front, TLS or
 * REALITY, and at last the sockets with an accept task for each. An accepted connection passes
 * that chain forwards and reaches HandleConn either directly or as a tunnel of the HTTP front. The
 * callbacks hold the Listener weakly and do nothing once it is gone; Close shuts down the sockets,
 * the front and the service.
 */
#include "core/listener/sing_vmess/server.h"

#include <algorithm>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/front/front.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmess/front.h"

namespace core::listener::sing_vmess {

using network::awaitable;

namespace {

class Bridge final : public vmess::Handler {
 public:
  explicit Bridge(sing::ListenerHandlerPtr h) : h_(std::move(h)) {}
  // The handler's own calls, handed on without a frame of their own: a connection's
  // frames stay held for as long as its relay runs.
  awaitable<Error> NewConnection(Context ctx, network::ConnPtr conn, sing::InboundContext metadata) override {
    return h_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
  awaitable<Error> NewPacketConnection(Context ctx, sing::PacketConnPtr conn, sing::InboundContext metadata) override {
    return h_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

 private:
  sing::ListenerHandlerPtr h_;
};

// A connection without a remote address, or with one that yields no IP and port, keeps the default
// Source rather than being refused.
sing::InboundContext SourceOf(const network::ConnPtr& conn) {
  sing::InboundContext m;
  m.Protocol = "vmess";
  if (auto a = conn->RemoteAddr()) {
    if (auto ap = a->GetAddrPort()) m.Source = network::Socksaddr::FromAddrPort(*ap);
  }
  return m;
}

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
  // The caller's additions replace these defaults as a whole; they are not merged.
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
  // Three parallel lists: index i of each describes the same user, so they must grow together. A
  // record without users gives empty lists.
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
    // Weak, because l owns the front that holds this callback; a strong pointer would form a cycle
    // and keep both alive.
    std::weak_ptr<Listener> weak = l;
    auto f = vmess::HTTPFront::New({.WsPath = config.WsPath, .GrpcServiceName = config.GrpcServiceName},
                                   [weak](network::ConnPtr tunnel) -> awaitable<void> {
                                     auto self = weak.lock();
                                     if (!self) co_return;
                                     co_await self->HandleConn(std::move(tunnel));
                                   });
    if (!f) {
      // The service is already started here, so a failure from now on goes through Close, which
      // also shuts the sockets opened so far.
      l->Close();
      return f.error();
    }
    l->front_ = *f;
    // Taken before the security layer is built, which needs the list; without an HTTP front it
    // stays empty.
    alpn = l->front_->NextProtos();
  }
  // TLS, or REALITY (only authenticated clients go on; the others meet the
  // site), in front of the protocol.
  auto security = front::Security::Build(front::SecurityConfig::Of(config), alpn);
  if (!security) {
    l->Close();
    return security.error();
  }
  for (const std::string& addr : inbound::SplitListen(config.Listen)) {
    auto s = inbound::ListenContext(Background(), "tcp", addr);
    if (!s) {
      l->Close();
      return s.error();
    }
    l->listeners_.push_back(*s);
  }
  std::weak_ptr<Listener> weak = l;
  auto httpFront = l->front_;
  // Accepting starts after the loop above has opened every address, so a failed bind returns its
  // error before a client is served.
  for (const auto& s : l->listeners_) {
    runtime::Spawn(runtime::MakeStrand(),
                   inbound::AcceptLoop(l, s, &l->closed_, [weak, sec = *security, httpFront](network::ConnPtr conn) {
                     return front::ServeAccepted(sec, httpFront, std::move(conn),
                                                 [weak](network::ConnPtr c) -> awaitable<void> {
                                                   auto self = weak.lock();
                                                   if (!self) co_return;
                                                   co_await self->HandleConn(std::move(c));
                                                 });
                   }));
  }
  return l;
}

awaitable<void> Listener::HandleConn(network::ConnPtr conn, Additions additions) {
  Context ctx = sing::WithAdditions(Background(), std::move(additions));
  // The local copy keeps the service alive for as long as this connection is being served.
  auto service = service_;
  Error err = co_await service->NewConnection(ctx, conn, SourceOf(conn));
  if (err) conn->Close();
}

std::vector<std::string> Listener::AddrList() const { return inbound::ListenerAddrs(listeners_); }

Error Listener::Close() {
  // Set before the sockets are closed, so an accept that fails because of the closing finds the
  // flag already up. front_ is null without a WebSocket or gRPC path, hence the test. The error
  // returned is that of the sockets.
  closed_.store(true);
  Error last = inbound::CloseListeners(listeners_);
  if (front_) front_->Close();
  if (service_) service_->Close();
  return last;
}

}  // namespace core::listener::sing_vmess
