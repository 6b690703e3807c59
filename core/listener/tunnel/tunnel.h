// Port forwards: everything that arrives on one local address goes, through the
// tunnel, to one fixed target, either by the rules or by a named proxy.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::tunnel {

using Additions = std::vector<inbound::Addition>;

// The TCP forward.
class Listener {
 public:
  // Listens on `addr` and forwards each connection to `target` ("host:port");
  // `proxy` names the proxy or group to use, empty for the rules.
  static Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target,
                                               const std::string& proxy, constant::InboundHandlerPtr tunnel,
                                               Additions additions = {});
  // Every socket of the port (one per runtime thread) is closed with it.
  Listener(std::vector<network::ListenerPtr> listeners, std::string addr, socks5::Addr target, std::string proxy)
      : listeners_(std::move(listeners)), addr_(std::move(addr)), target_(std::move(target)), proxy_(std::move(proxy)) {}
  ~Listener() { Close(); }
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Error Close();

 private:
  std::vector<network::ListenerPtr> listeners_;
  std::string addr_;
  socks5::Addr target_;
  std::string proxy_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The UDP forward: each datagram goes to the target; replies leave from the
// forward's socket to the client's address.
class PacketConn {
 public:
  static Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                                    const std::string& proxy, constant::InboundHandlerPtr tunnel,
                                                    Additions additions = {});
  PacketConn(network::PacketConnPtr conn, std::string addr, socks5::Addr target, std::string proxy)
      : conn_(std::move(conn)), addr_(std::move(addr)), target_(std::move(target)), proxy_(std::move(proxy)) {}
  ~PacketConn() { Close(); }
  std::string RawAddress() const { return addr_; }
  std::string Address() const;
  Error Close();

 private:
  network::PacketConnPtr conn_;
  std::string addr_;
  socks5::Addr target_;
  std::string proxy_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The size of the buffer one datagram is read into.
inline constexpr size_t kPacketBufferSize = 16384;

}  // namespace core::listener::tunnel
