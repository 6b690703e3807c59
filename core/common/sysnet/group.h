// A TCP port served by one listening socket per runtime thread.
//
//   auto members = sysnet::ListenGroup(lc, Background(), "tcp", "127.0.0.1:7890");
//   for (auto& m : *members) runtime::Spawn(m.executor, AcceptLoop(m.listener));
//
// The sockets share the port with SO_REUSEPORT, so the kernel spreads new
// connections over them, and each socket's connections open on its own thread:
// no connection is handed from one thread to another. Every member must be
// served by an accept loop of its own. A member whose loop has not come back to
// its queue for a while (its thread preempted or busy) has its waiting
// connections taken by a sibling whose own queue is empty; such a connection
// opens on the sibling's thread.
#pragma once

#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/common/sysnet/sysnet.h"

namespace core::sysnet {

// One socket of the port and the executor its accepted connections open on
// (the place for its accept loop).
struct GroupMember {
  network::ListenerPtr listener;
  runtime::Executor executor;
};

// Opens the port as lc.Listen would (same settings, hooks, errors), once per
// runtime thread. The port is first bound by a plain socket and released: a
// port anyone holds (another group too) fails with Listen's error, and port 0
// picks one free port for every member.
Result<std::vector<GroupMember>> ListenGroup(const ListenConfig& lc, Context ctx, const std::string& network,
                                             const std::string& address);

}  // namespace core::sysnet
