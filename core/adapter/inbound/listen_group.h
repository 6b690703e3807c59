// A TCP port of the local inbounds served by one socket per runtime thread
// (sysnet::ListenGroup) with the shared listen settings of ListenContext.
#pragma once

#include <string>
#include <vector>

#include "core/common/sysnet/group.h"

namespace core::inbound {

// Who speaks first on a port's connections.
enum class FirstWord {
  kEither,  // the server may (a port forward's target): accepted on the handshake
  kClient,  // HTTP, SOCKS, mixed, TLS: accepted once the client's first bytes are in
};

// How long the kernel holds a client-first connection that sends nothing
// before handing it to accept anyway (the handshake timeouts run from there).
inline constexpr int kDeferAcceptSeconds = 1;

// As ListenContext ("localhost" and IP literals only, Fast Open, multipath
// TCP and keep-alive as switched), once per runtime thread on one port.
Result<std::vector<sysnet::GroupMember>> ListenGroupContext(Context ctx, std::string network, std::string address,
                                                            FirstWord first = FirstWord::kEither);

// Where an accepted connection's tasks run: the context its socket was accepted
// on, which one thread runs, so it serializes them by itself (no strand in
// between); a connection without a socket of its own gets a strand.
runtime::Executor AcceptedExecutor(const network::ConnPtr& conn);

}  // namespace core::inbound
