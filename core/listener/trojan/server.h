// The core's Trojan server (the "trojan" named inbounds): users known by the
// SHA-224 key of their password, over TLS (or plain TCP with allow-insecure,
// or inside a Shadowsocks layer); streams, UDP associations and multiplexed
// sessions handed to the tunnel through the listener bridge.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"
#include "core/listener/config/servers.h"
#include "core/listener/listener.h"
#include "core/listener/sing/sing.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/trojan/trojan.h"

namespace core::vmess {
class HTTPFront;
}

namespace core::listener::trojan {

using Additions = std::vector<inbound::Addition>;

// What every connection of one server needs: the users' keys, the optional
// Shadowsocks layer, the bridge and the tunnel. Read-only once made.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::vector<std::pair<core::trojan::KeyBytes, std::string>> keys,
          std::optional<core::shadowsocks::Cipher> cipher, sing::ListenerHandlerPtr handler,
          constant::InboundHandlerPtr tunnel)
      : keys_(std::move(keys)), cipher_(std::move(cipher)), handler_(std::move(handler)), tunnel_(std::move(tunnel)) {}

  // Authenticates one connection (after its carrier) and serves its request;
  // closes it when done. A wrong key or a short read closes it silently.
  network::awaitable<void> HandleConn(network::ConnPtr conn, Additions additions) const;

  // The user of a key, compared in constant time against every user.
  std::optional<std::string> UserOf(std::span<const uint8_t> key) const;

 private:
  // The command, the target and (outside a multiplexed session) the line end,
  // then the command itself.
  network::awaitable<void> Request(network::ConnPtr conn, Additions additions, bool muxed) const;
  network::awaitable<void> ServeUDP(network::ConnPtr conn, Additions additions) const;
  network::awaitable<void> ServeMux(network::ConnPtr conn, Additions additions) const;

  // A later user with the same password wins.
  std::vector<std::pair<core::trojan::KeyBytes, std::string>> keys_;
  std::optional<core::shadowsocks::Cipher> cipher_;
  sing::ListenerHandlerPtr handler_;
  constant::InboundHandlerPtr tunnel_;
};
using ServicePtr = std::shared_ptr<const Service>;

// The keys and layer of a record: "empty password" for the Shadowsocks layer
// without one, the cipher's error.
Result<ServicePtr> NewService(const config::TrojanServer& config, sing::ListenerHandlerPtr handler,
                              constant::InboundHandlerPtr tunnel);

class Listener final : public ProtocolServer, public std::enable_shared_from_this<Listener> {
 public:
  // Listens on every address of the record. Fails with "empty password",
  // "disallow using Trojan without both certificates/reality/ss/allow-insecure
  // config", "certificate is unavailable in reality", "client-auth is
  // unavailable in reality", the loaders' and listeners' errors. Without
  // additions the inbound is named "DEFAULT-TROJAN".
  static Result<std::shared_ptr<Listener>> New(const config::TrojanServer& config, constant::InboundHandlerPtr tunnel,
                                               Additions additions = {});

  std::vector<std::string> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  explicit Listener(config::TrojanServer config) : config_(std::move(config)) {}

 private:
  std::atomic<bool> closed_{false};
  config::TrojanServer config_;
  std::vector<network::ListenerPtr> listeners_;
  std::shared_ptr<vmess::HTTPFront> front_;  // with "ws-path" or "grpc-service-name"
};

}  // namespace core::listener::trojan
