/*
 * Opens a TCP port and serves its connections, for protocols supplied as a ConnHandler. Open
 * checks the record and settles the additions; its result feeds AcceptLoop, which starts a task
 * per admitted connection. A port opened without additions is marked classic, and only such a port
 * has its clients screened by address.
 */
#include "core/listener/socks/front.h"

#include "core/adapter/inbound/listen.h"
#include "core/common/runtime/runtime.h"

namespace core::listener::front {

Result<Opened> Open(const config::AuthServer& config, const std::string& defaultName, Additions additions) {
  Opened out;
  if (additions.empty()) {
    out.classic = true;
    additions = {inbound::WithInName(defaultName), inbound::WithSpecialRules("")};
  }
  if (!config.Certificate.empty() || !config.PrivateKey.empty() || !config.ClientAuthType.empty() ||
      !config.ClientAuthCert.empty() || !config.EchKey.empty()) {
    return Errorf("listen %s: TLS is not available on this port", config.Listen);
  }
  auto l = inbound::ListenContext(Background(), "tcp", config.Listen);
  if (!l) return l.error();
  out.listener = *l;
  out.additions = std::move(additions);
  return out;
}

namespace {
network::awaitable<void> ServeOne(network::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                                  Additions additions, ConnHandler handler) {
  co_await handler(std::move(conn), std::move(tunnel), std::move(store), std::move(additions));
}
}  // namespace

network::awaitable<void> AcceptLoop(network::ListenerPtr listener, std::shared_ptr<std::atomic<bool>> closed,
                                    bool classic, auth::AuthStorePtr store, constant::TunnelPtr tunnel,
                                    Additions additions, ConnHandler handler) {
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      if (closed->load()) co_return;
      // An accept error on an open port is not final, so the loop tries again.
      continue;
    }
    network::ConnPtr conn = *accepted;
    auth::AuthStorePtr chosen = store;
    if (classic) {
      network::AddrPtr remote = conn->RemoteAddr();
      // Despite the name, a false result is the one that refuses the client.
      if (!inbound::IsRemoteAddrDisAllowed(remote)) {
        conn->Close();
        continue;
      }
      // With a null store the handler gets no authenticator, which is how the login is skipped.
      if (inbound::SkipAuthRemoteAddr(remote)) chosen = nullptr;
    }
    runtime::Spawn(runtime::MakeStrand(), ServeOne(std::move(conn), tunnel, std::move(chosen), additions, handler));
  }
}

}  // namespace core::listener::front
