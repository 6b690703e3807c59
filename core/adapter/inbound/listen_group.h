// A TCP port of the local inbounds served by one socket per runtime thread
// (sysnet::ListenGroup) with the shared listen settings of ListenContext.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

// A protocol server's accept loop: accepts on `socket` until an accept fails
// with `closed` set; a failure that persists (out of descriptors, of buffers)
// backs off, 5 ms more each time up to 50 ms. `serve` is called with each
// connection and its task runs on the connection's AcceptedExecutor. `owner`
// (the server) is held so that it outlives its loop.
using ServeConnFunc = std::function<network::awaitable<void>(network::ConnPtr)>;
network::awaitable<void> AcceptLoop(std::shared_ptr<const void> owner, network::ListenerPtr socket,
                                    const std::atomic<bool>* closed, ServeConnFunc serve);

// A server's listen text split on ",", empty parts kept ("" is one address).
std::vector<std::string> SplitListen(const std::string& listen);
// Each listener's bound address as text ("" for one without).
std::vector<std::string> ListenerAddrs(const std::vector<network::ListenerPtr>& listeners);
// Closes every listener, going on after a failure; the last error.
Error CloseListeners(const std::vector<network::ListenerPtr>& listeners);

}  // namespace core::inbound
