// The listener front shared by the SOCKS and mixed ports: the listening socket
// from an AuthServer record, the default additions of a classic port, and the
// accept task with its LAN and skip-auth screening.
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

namespace core::listener::front {

using Additions = std::vector<inbound::Addition>;

// Serves one accepted connection in the caller's task.
using ConnHandler = std::function<network::awaitable<void>(network::ConnPtr, constant::TunnelPtr,
                                                           auth::AuthStorePtr, Additions)>;

struct Opened {
  network::ListenerPtr listener;
  Additions additions;
  // Created without additions: the classic default port, always screened.
  bool classic = false;
};

// Opens the port. Without additions, the defaults are the inbound name
// `defaultName` and empty special rules. TLS is not offered by this front: a
// certificate, client-certificate policy or ECH key refuses to start the port.
Result<Opened> Open(const config::AuthServer& config, const std::string& defaultName, Additions additions);

// The accept task: each admitted connection is served by `handler` in a task of
// its own. Ends at the first accept error once `closed` is set.
network::awaitable<void> AcceptLoop(network::ListenerPtr listener, std::shared_ptr<std::atomic<bool>> closed,
                                    bool classic, auth::AuthStorePtr store, constant::TunnelPtr tunnel,
                                    Additions additions, ConnHandler handler);

// The stream's authenticator from the store; null for no store.
inline auth::AuthenticatorPtr AuthenticatorOf(const auth::AuthStorePtr& store) {
  return store ? store->Authenticator() : nullptr;
}

}  // namespace core::listener::front
