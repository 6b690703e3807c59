/*
 * Builds a VLESS inbound from its record and runs it. New prepares the handler, the request
 * service, the decryption, the optional carrier and the TLS or REALITY layer, then opens the
 * addresses, and starts the accept loops last. An accepted connection passes the security layer
 * and the carrier, if one is set, and reaches HandleConn, which runs the decryption handshake when
 * one is configured and gives the resulting stream to the service. Close also works on a partly
 * built listener, which New relies on when a later step fails.
 */
#include "core/listener/sing_vless/server.h"

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/listen_group.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/front/front.h"
#include "core/listener/sing_vmess/server.h"
#include "core/transport/vless/encryption/handshake.h"
#include "core/transport/vmess/front.h"

namespace core::listener::sing_vless {

using network::awaitable;

namespace {

// The source stays unset when the connection has no remote address or one without an address and
// port.
sing::InboundContext SourceOf(const network::ConnPtr& conn) {
  sing::InboundContext m;
  m.Protocol = "vless";
  if (auto a = conn->RemoteAddr()) {
    if (auto ap = a->GetAddrPort()) m.Source = network::Socksaddr::FromAddrPort(*ap);
  }
  return m;
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::New(const config::VlessServer& config, constant::InboundHandlerPtr tunnel,
                                                Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VLESS"), inbound::WithSpecialRules("")};
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::VLESS;
  lc.Additions = additions;
  lc.MuxOption = config.MuxOption;
  auto [handler, herr] = sing::NewListenerHandler(std::move(lc));
  if (herr) return herr;
  auto l = std::make_shared<Listener>(config);
  l->service_ = std::make_shared<Service>(sing_vmess::BridgeHandler(handler));
  std::vector<std::string> names, uuids, flows;
  // A record without a user list leaves the service with no users, so each request is refused as
  // an unknown UUID.
  for (const auto& u : config.Users.value_or(std::vector<config::VlessUser>{})) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  l->service_->UpdateUsers(names, uuids, flows);
  auto decryption = vless::encryption::NewServer(config.Decryption);
  if (!decryption) return decryption.error();
  l->decryption_ = *decryption;
  // The listener owns the front, and the front owns the callback below. A strong pointer in that
  // callback would close a cycle and neither would be freed.
  std::weak_ptr<Listener> weak = l;
  if (!config.WsPath.empty() || !config.GrpcServiceName.empty()) {
    auto f = vmess::HTTPFront::New({.WsPath = config.WsPath, .GrpcServiceName = config.GrpcServiceName},
                                   [weak, additions](network::ConnPtr tunnel) -> awaitable<void> {
                                     auto self = weak.lock();
                                     if (!self) co_return;
                                     co_await self->HandleConn(std::move(tunnel), additions);
                                   });
    if (!f) {
      l->Close();
      return f.error();
    }
    l->front_ = *f;
    // Must come before Security::Build, which receives these protocols; without a carrier the list
    // stays empty.
    l->alpn_ = l->front_->NextProtos();
  }
  const config::XHTTPConfig& x = config.XHTTPConfig;
  // Two checks in order: "stream-sideways" fails here as unknown, while "stream-up" and "auto"
  // pass and are then refused below because the mode is not empty. Only a record with path, host
  // and mode all empty gets past both.
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" && x.Mode != "stream-one") {
    l->Close();
    return Error::New("unsupported xhttp mode");
  }
  if (!x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    l->Close();
    return Error::New("the HTTP-split transport is not built yet");
  }
  auto security = front::Security::Build(front::SecurityConfig::Of(config), l->alpn_);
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
    // One of the three is enough; a WebSocket or gRPC carrier does not count. The address is
    // already open here, so a listen error is reported before this refusal, and Close has to
    // release it.
    if (!security->Secured() && !l->decryption_ && !config.AllowInsecure) {
      l->Close();
      return Error::New("disallow using Vless without any certificates/reality/decryption/allow-insecure config");
    }
  }
  auto front = l->front_;
  // The loops start only after each address is open and the checks have passed, so a failing New
  // never accepts a connection.
  for (const auto& s : l->listeners_) {
    runtime::Spawn(runtime::MakeStrand(),
                   inbound::AcceptLoop(l, s, &l->closed_, [weak, sec = *security, front](network::ConnPtr conn) {
                     return front::ServeAccepted(sec, front, std::move(conn),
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
  auto service = service_;
  auto decryption = decryption_;
  network::ConnPtr stream = conn;
  if (decryption) {
    // A failed handshake drops the connection without a reply.
    auto d = co_await decryption->Handshake(conn);
    if (!d) {
      conn->Close();
      co_return;
    }
    stream = *d;
  }
  // The source is taken from the accepted connection, not from the decrypted stream that may have
  // replaced it.
  Error err = co_await service->NewConnection(ctx, stream, SourceOf(conn));
  if (err) stream->Close();
}

std::vector<std::string> Listener::AddrList() const { return inbound::ListenerAddrs(listeners_); }

Error Listener::Close() {
  // Set before the listeners close, so that an accept loop woken by the closing already finds the
  // flag true.
  closed_.store(true);
  Error last = inbound::CloseListeners(listeners_);
  // Both are null when not configured or when New failed before creating them. Only the listeners'
  // error is returned.
  if (front_) front_->Close();
  if (decryption_) decryption_->Close();
  return last;
}

}  // namespace core::listener::sing_vless
