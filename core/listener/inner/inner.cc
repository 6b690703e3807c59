/*
 * Feeds connections made inside the process to the tunnel, marked as INNER in their metadata.
 * HandleTcp makes a pipe and passes one end to HandleTcpConn, which builds the metadata and starts
 * the tunnel's task. Both take the tunnel as an argument, so a caller fetches the stored one with
 * GetTunnel first.
 */
#include "core/listener/inner/inner.h"

#include "core/common/atomic/atomic.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/metadata.h"

namespace core::inner {

const Error ErrTunnelUninitialized = Error::New("tunnel uninitialized");

namespace {
// Written by the configuration, read by any task without a lock: replaced whole.
atomic::TypedValue<constant::InboundHandlerPtr>& Stored() {
  // Built on first use, so a call during static initialization finds it ready.
  static atomic::TypedValue<constant::InboundHandlerPtr> tunnel;
  return tunnel;
}
}  // namespace

void New(constant::InboundHandlerPtr tunnel) { Stored().Store(std::move(tunnel)); }

constant::InboundHandlerPtr GetTunnel() { return Stored().Load(); }

Error HandleTcpConn(const constant::InboundHandlerPtr& tunnel, std::string_view address, std::string_view proxy,
                    network::ConnPtr conn) {
  if (!tunnel) return ErrTunnelUninitialized;
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::TCP;
  metadata->Type = constant::INNER;
  metadata->DNSMode = constant::DNSNormal;
  metadata->Process = "pendrel";
  if (!proxy.empty()) metadata->SpecialProxy = std::string(proxy);
  // The address is parsed before the task starts, so a bad one returns an error and the tunnel
  // never sees the connection.
  if (Error e = metadata->SetRemoteAddress(address)) return e;
  runtime::Spawn([tunnel, conn = std::move(conn), metadata]() -> runtime::awaitable<void> {
    co_await tunnel->HandleTCPConn(conn, metadata);
  });
  return Error();
}

Result<network::ConnPtr> HandleTcp(const constant::InboundHandlerPtr& tunnel, std::string_view address,
                                   std::string_view proxy) {
  if (!tunnel) return ErrTunnelUninitialized;
  auto [ours, theirs] = deadline::Pipe();
  if (Error e = HandleTcpConn(tunnel, address, proxy, theirs)) return e;
  return network::ConnPtr(ours);
}

}  // namespace core::inner
