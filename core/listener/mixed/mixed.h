// The mixed inbound: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP
// port, told apart by the first byte. Its UDP side is the SOCKS UDP listener,
// which the owner opens on the same address.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/listener/config/auth_server.h"
#include "core/listener/socks/front.h"

namespace core::listener::mixed {

using Additions = front::Additions;

// The HTTP proxy handler that serves connections whose first byte is neither 4
// nor 5 (the HTTP inbound's HandleConn). Until one is set such connections are
// closed.
void SetHTTPHandler(front::ConnHandler handler);

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& config,
                                                         constant::TunnelPtr tunnel, Additions additions = {});
  Listener(network::ListenerPtr listener, std::string addr)
      : listener_(std::move(listener)), addr_(std::move(addr)) {}
  ~Listener() { Close(); }
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  Error Close();

 private:
  network::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// The dispatcher: 4 and 5 to the SOCKS handlers, anything else to HTTP.
network::awaitable<void> HandleConn(network::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                                    Additions additions);

}  // namespace core::listener::mixed
