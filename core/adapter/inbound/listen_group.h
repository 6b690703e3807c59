// A TCP port of the local inbounds served by one socket per runtime thread
// (sysnet::ListenGroup) with the shared listen settings of ListenContext.
#pragma once

#include <string>
#include <vector>

#include "core/common/sysnet/group.h"

namespace core::inbound {

// As ListenContext ("localhost" and IP literals only, Fast Open, multipath
// TCP and keep-alive as switched), once per runtime thread on one port.
Result<std::vector<sysnet::GroupMember>> ListenGroupContext(Context ctx, std::string network, std::string address);

// Where an accepted connection's tasks run: the context its socket was accepted
// on, which one thread runs, so it serializes them by itself (no strand in
// between); a connection without a socket of its own gets a strand.
runtime::Executor AcceptedExecutor(const network::ConnPtr& conn);

}  // namespace core::inbound
