// The relay that carries every proxied stream, and chain helpers.
#pragma once

#include "core/common/network/conn.h"
#include "core/common/network/copy.h"

namespace core::net {

// Copies both directions at once; a direction whose source ends half-closes
// its destination, one that fails closes it (which ends the other direction).
// Returns when both have ended, after closing left and then right. Both
// directions run on the calling task's executor (spawn it on the
// connection's strand).
network::awaitable<void> Relay(network::ConnPtr left, network::ConnPtr right);

// Half-closes the sending side (CloseWrite along the chain), else closes.
void closeWrite(const network::ConnPtr& conn);
// Whether the connection sends its handshake with the first write.
bool NeedHandshake(const network::ConnPtr& conn);

}  // namespace core::net
