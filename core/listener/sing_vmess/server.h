// The core's own VMess server ("vmess-config" and the "vmess" named
// inbounds): accepted connections go to the VMess library, which hands
// their streams and flows to the tunnel through the listener bridge.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/conn.h"
#include "core/listener/config/servers.h"
#include "core/listener/listener.h"
#include "core/listener/sing/sing.h"
#include "core/transport/vmesslib/vmess.h"

namespace core::ca {
struct ServerTLSConfig;
}

struct ssl_ctx_st;

namespace core::vmess {
class HTTPFront;
}

namespace core::listener::sing_vmess {

using Additions = std::vector<inbound::Addition>;

// The library's view of the bridge.
vmess::HandlerPtr BridgeHandler(sing::ListenerHandlerPtr handler);

// Installs the library's Mux.Cool service and packet-address codec in the
// bridge (for every server's marker streams and flows).
void InstallBridgeHooks();

class Listener final : public ProtocolServer, public std::enable_shared_from_this<Listener> {
 public:
  // Without additions the inbound is named "DEFAULT-VMESS".
  static Result<std::shared_ptr<Listener>> New(const config::VmessServer& config, constant::InboundHandlerPtr tunnel,
                                               Additions additions = {});
  std::vector<std::string> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  // Decodes one stream: an accepted connection after TLS, or a tunnel of the
  // WebSocket or gRPC carrier ("ws-path", "grpc-service-name").
  network::awaitable<void> HandleConn(network::ConnPtr conn, Additions additions = {});

  explicit Listener(config::VmessServer config) : config_(std::move(config)) {}

 private:
  std::atomic<bool> closed_{false};
  config::VmessServer config_;
  std::vector<network::ListenerPtr> listeners_;
  std::shared_ptr<vmess::Server> service_;
  // TLS, then the HTTP front when there is one, else HandleConn.
  network::awaitable<void> Accepted(network::ConnPtr conn);

  std::shared_ptr<ssl_ctx_st> tls_;  // null: plain
  // With ECH keys the engine's server takes the handshake in place of tls_.
  std::shared_ptr<const ca::ServerTLSConfig> engineTls_;
  std::shared_ptr<vmess::HTTPFront> front_;
};

}  // namespace core::listener::sing_vmess
