// The core's own Shadowsocks server ("ss-config" and the "shadowsocks" named
// inbounds' fallback): streams and datagrams in the classic methods, handed to
// the tunnel through the listener bridge.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"
#include "core/listener/config/servers.h"
#include "core/listener/listener.h"
#include "core/listener/sing/sing.h"
#include "core/transport/shadowsocks/cipher.h"
#include "core/transport/shadowsocks/ss2022.h"

namespace core::listener::shadowsocks {

using Additions = std::vector<inbound::Addition>;

// One UDP address of the server: its socket and the read task's stop flag.
class UDPListener {
 public:
  // Opens and serves one UDP address.
  static Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, const core::shadowsocks::Cipher& cipher,
                                                     constant::InboundHandlerPtr tunnel, Additions additions);
  // The same for a 2022 method: sessions keyed by the client's session ID.
  static Result<std::shared_ptr<UDPListener>> NewUDP2022(const std::string& addr,
                                                         std::shared_ptr<const core::shadowsocks::Method2022> method,
                                                         constant::InboundHandlerPtr tunnel, Additions additions);
  UDPListener(network::PacketConnPtr pc) : packetConn_(std::move(pc)) {}
  network::AddrPtr LocalAddr() const { return packetConn_->LocalAddr(); }
  Error Close();

 private:
  network::PacketConnPtr packetConn_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class Listener final : public ProtocolServer, public std::enable_shared_from_this<Listener> {
 public:
  // Serves the method by its table: "none" without encryption, the AEAD
  // methods, the 2022 methods, and every other name by its own match (any
  // case, the stream methods). Fails with the method's error (an AEAD name
  // this build has no primitive for is named), "unsupported simple obfs mode:
  // %s", or the first address that cannot be opened (every one opened before
  // is closed). Without additions the inbound is named "DEFAULT-SHADOWSOCKS".
  static Result<std::shared_ptr<Listener>> New(const config::ShadowsocksServer& config, constant::InboundHandlerPtr tunnel,
                                               Additions additions = {});

  // Stream addresses in order, then the UDP sockets' addresses.
  std::vector<std::string> AddrList() const override;
  // Closes every listener and socket, keeps going after a failure and
  // returns the last error; does not wait for the tasks.
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  // Decodes one accepted connection: the method, the deadline emulation, the
  // target's SOCKS address, then the bridge.
  static network::awaitable<void> HandleConn(network::ConnPtr conn, core::shadowsocks::Cipher cipher,
                                             sing::ListenerHandlerPtr handler, Additions additions);
  // The same for a 2022 method; a refused request is half-closed and drained
  // before the connection closes, so it ends as an idle server's would.
  static network::awaitable<void> HandleConn2022(network::ConnPtr conn,
                                                 std::shared_ptr<const core::shadowsocks::Method2022> method,
                                                 sing::ListenerHandlerPtr handler, Additions additions);

  Listener(config::ShadowsocksServer config, core::shadowsocks::Cipher cipher, sing::ListenerHandlerPtr handler)
      : config_(std::move(config)), cipher_(std::move(cipher)), handler_(std::move(handler)) {}

 private:
  std::atomic<bool> closed_{false};
  config::ShadowsocksServer config_;
  std::vector<network::ListenerPtr> listeners_;
  std::vector<std::shared_ptr<UDPListener>> udpListeners_;
  core::shadowsocks::Cipher cipher_;
  std::shared_ptr<const core::shadowsocks::Method2022> method2022_;
  sing::ListenerHandlerPtr handler_;
};

}  // namespace core::listener::shadowsocks
