// The mixed inbound: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP
// port, told apart by the first byte. Its UDP side is the SOCKS UDP listener,
// which the owner opens on the same address.
#pragma once

#include <memory>
#include <string>

#include "core/listener/socks/socks.h"

namespace core::listener::mixed {

using Additions = socks::Additions;

using ConnHandler = socks::ConnHandler;

// The SOCKS port's TCP side with the mixed dispatcher. `httpHandler` takes the
// connections whose first byte is neither 4 nor 5; null is the HTTP inbound's
// HandleConn.
class Listener final : public socks::Listener {
 public:
  static Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& config,
                                                         constant::InboundHandlerPtr tunnel, Additions additions = {},
                                                         ConnHandler httpHandler = nullptr);
  using socks::Listener::Listener;
};

// The dispatcher: 4 and 5 to the SOCKS handlers, anything else to HTTP.
network::awaitable<void> HandleConn(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                    Additions additions);

}  // namespace core::listener::mixed
