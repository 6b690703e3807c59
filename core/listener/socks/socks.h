// The SOCKS inbound: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, chosen by the
// first byte, and SOCKS5 UDP datagrams on a UDP socket of the same address,
// admitted only while the client holds a UDP ASSOCIATE stream open.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/component/auth/auth.h"
#include "core/constant/listener.h"
#include "core/listener/config/auth_server.h"

namespace core::listener::http {
class Listener;
}  // namespace core::listener::http

namespace core::listener::socks {

using Additions = std::vector<inbound::Addition>;

// Serves one connection in the caller's task.
using ConnHandler = std::function<network::awaitable<void>(network::ConnPtr, constant::InboundHandlerPtr,
                                                           auth::AuthStorePtr, Additions)>;

// The TCP side: the HTTP inbound's listener front (TLS, client certificates,
// LAN and skip-auth screening) with the SOCKS dispatcher as its handler. The
// mixed inbound is the same listener with its own dispatcher.
class Listener {
 public:
  static Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& config,
                                                         constant::InboundHandlerPtr tunnel, Additions additions = {});
  // Opens the listener front whose admitted connections `handler` serves, with
  // `defaultName` as the inbound name of a port started without additions.
  static Result<std::shared_ptr<http::Listener>> OpenFront(const config::AuthServer& config,
                                                           constant::InboundHandlerPtr tunnel, Additions additions,
                                                           std::string defaultName, ConnHandler handler);
  explicit Listener(std::shared_ptr<http::Listener> front) : front_(std::move(front)) {}
  ~Listener() { Close(); }
  // The socket's own address.
  std::string Address() const;
  // The listen text as configured.
  std::string RawAddress() const;
  Error Close();

 private:
  std::shared_ptr<http::Listener> front_;
};

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::InboundHandlerPtr tunnel,
                                                     Additions additions = {});
  UDPListener(network::PacketConnPtr packetConn, std::string addr)
      : packetConn_(std::move(packetConn)), addr_(std::move(addr)) {}
  ~UDPListener() { Close(); }
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  Error Close();

 private:
  network::PacketConnPtr packetConn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Serve one connection whose first byte is 4 (respectively 5) in the caller's
// task; the stream still holds that byte.
network::awaitable<void> HandleSocks4(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                      Additions additions);
network::awaitable<void> HandleSocks5(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                      Additions additions);
// By the first byte: 4 and 5 to the SOCKS handlers, anything else to `other`
// (closed when it is null). The stream is buffered first, so that byte stays.
network::awaitable<void> Dispatch(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                  Additions additions, ConnHandler other);
// The dispatcher of the SOCKS port: by the first byte, 4 or 5; anything else is
// closed.
network::awaitable<void> HandleSocks(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                     Additions additions);

// The open UDP associations of a local port from a client IP (IPv4-mapped
// addresses count as IPv4). Shared by every SOCKS and mixed listener.
int OpenAssociations(uint16_t localPort, const netip::Addr& client);

}  // namespace core::listener::socks
