// The HTTP proxy inbound: CONNECT tunnels, plain requests in absolute form
// (forwarded through a per-connection HTTP client whose every connection is a
// stream into the tunnel) and upgrade requests, with Basic proxy
// authentication against an auth store.
//
// The listener front (opening the port, TLS, the accept task with its LAN and
// skip-auth screening) is shared with the SOCKS and mixed inbounds through
// ListenFront: they differ only in their default inbound name and handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"
#include "core/listener/auth/auth.h"

namespace core::listener::http {

// Serves one accepted (and, with TLS, handshaken) connection with the store
// chosen for it.
using ConnHandler = std::function<network::awaitable<void>(network::ConnPtr conn, auth::AuthStorePtr store)>;

// Ends the handshake of a connection a listener front accepted (conn, or a
// stream wrapping it): its read deadline is lifted and it no longer counts
// among the front's connections still in their handshake. Until then the
// connection is closed a few seconds after it was accepted.
void HandshakeDone(const network::ConnPtr& conn);

// How long an accepted connection has for its handshake (its first request head, for
// HTTP): a few seconds, as the helper and the protocol servers give theirs. Tests
// shorten it with CORE_TEST_HANDSHAKE_TIMEOUT_MS, read once.
clock::Duration HandshakeTimeout();

// One running listener front.
class Listener {
 public:
  Listener(network::ListenerPtr socket, std::string addr) : addr_(std::move(addr)) {
    sockets_.push_back(std::move(socket));
  }
  // A port of several sockets (one per runtime thread): all are closed together.
  Listener(std::vector<network::ListenerPtr> sockets, std::string addr)
      : sockets_(std::move(sockets)), addr_(std::move(addr)) {}
  ~Listener();
  // The configured listen text.
  std::string RawAddress() const { return addr_; }
  // The bound address as text.
  std::string Address() const;
  // Marks the listener closed and closes its sockets; accepted connections go on.
  Error Close();
  bool Closed() const { return closed_.load(); }

  struct Front;
  std::shared_ptr<Front> front_;

 private:
  std::vector<network::ListenerPtr> sockets_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Opens the port of config with TLS when a key pair is given and starts the
// accept task. defaultName is the inbound name used when no additions are
// given ("DEFAULT-HTTP", "DEFAULT-SOCKS", "DEFAULT-MIXED"); such a listener and
// every listener on the process-wide store screen clients by the LAN lists and
// serve skip-auth clients without credentials. makeHandler receives the
// effective additions.
Result<ListenerPtr> ListenFront(const auth::AuthServer& config, std::string defaultName,
                                std::vector<inbound::Addition>& additions,
                                const std::function<ConnHandler(std::vector<inbound::Addition>)>& makeHandler);

Result<ListenerPtr> NewWithConfig(const auth::AuthServer& config, constant::InboundHandlerPtr tunnel,
                                  std::vector<inbound::Addition> additions = {});
// A plain listener on addr with the process-wide store.
Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr tunnel, std::vector<inbound::Addition> additions = {});

// How long a client has for each request head, from the moment the connection
// waits for it (by default the front's handshake deadline for the first head, the
// advertised keep-alive time for the next ones); a client slower than that is let go.
void SetRequestHeadTimeout(std::chrono::milliseconds timeout);

// Serves one client connection to its end in the caller's task. A CONNECT hands
// the stream to the tunnel (and returns without closing it); otherwise the
// stream is closed on the way out. conn may already be a buffered stream.
network::awaitable<void> HandleConn(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                                    std::vector<inbound::Addition> additions = {});

}  // namespace core::listener::http
