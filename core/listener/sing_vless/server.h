// The core's VLESS server (the "vless" named inbounds): accepted connections
// pass TLS or REALITY (or, with allow-insecure, come plain), then the
// WebSocket or gRPC carrier when one is configured, and are decoded by the
// request service, which hands their streams, UDP flows and Mux.Cool
// sessions to the tunnel through the listener bridge.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/conn.h"
#include "core/listener/config/servers.h"
#include "core/listener/listener.h"
#include "core/listener/sing_vless/service.h"

namespace core::vmess {
class HTTPFront;
}

namespace core::vless::encryption {
class ServerInstance;
}  // namespace core::vless::encryption

namespace core::listener::sing_vless {

using Additions = std::vector<inbound::Addition>;

class Listener final : public ProtocolServer, public std::enable_shared_from_this<Listener> {
 public:
  // Listens on every address of the record. Fails with "unsupported xhttp
  // mode", "the HTTP-split transport is not built yet", the decryption's
  // refusal, "disallow using Vless without any
  // certificates/reality/decryption/allow-insecure config", the TLS, REALITY
  // and listeners' errors. Without additions the inbound is named
  // "DEFAULT-VLESS".
  static Result<std::shared_ptr<Listener>> New(const config::VlessServer& config, constant::InboundHandlerPtr tunnel,
                                               Additions additions = {});
  std::vector<std::string> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  // Decodes one stream (after TLS, REALITY or a carrier); a refused one is
  // closed.
  network::awaitable<void> HandleConn(network::ConnPtr conn, Additions additions = {});

  explicit Listener(config::VlessServer config) : config_(std::move(config)) {}
  // The application protocols the TLS listeners offer, for tests.
  const std::vector<std::string>& NextProtos() const { return alpn_; }

 private:
  std::atomic<bool> closed_{false};
  config::VlessServer config_;
  std::vector<network::ListenerPtr> listeners_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<vmess::HTTPFront> front_;
  std::vector<std::string> alpn_;
  std::shared_ptr<vless::encryption::ServerInstance> decryption_;  // null when off
};

}  // namespace core::listener::sing_vless
