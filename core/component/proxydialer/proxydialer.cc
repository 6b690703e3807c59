/*
 * Adapts an outbound proxy to the Dialer interface. A dial builds metadata, takes the stream or
 * the packet path by the network name, and wraps the connection in a tracker of the global
 * statistic manager when counting is on. The by-name dialer holds no proxy: a call looks the name
 * up in the tunnel's table and goes on through a temporary proxyDialer. SlowDownDialer turns a
 * call into a repeatable operation and leaves its running to slowdown::Do.
 */
#include "core/component/proxydialer/proxydialer.h"

#include <typeinfo>

#include "core/common/net/packet.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::proxydialer {
namespace {

// A new object for every call, because the dial paths write address and network into it and hand
// the same pointer to the tracker.
constant::MetadataPtr InnerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::INNER;
  return m;
}

}  // namespace

awaitable<Result<network::ConnPtr>> proxyDialer::DialContext(Context ctx, std::string network, std::string address) {
  constant::MetadataPtr m = InnerMetadata();
  // A text that is rejected, such as "no-port", ends the dial before the proxy is called.
  if (Error e = m->SetRemoteAddress(address)) co_return e;
  // A substring test: "udp" and "udp4" take the packet path, any other name is dialed as a TCP
  // stream.
  if (network.find("udp") == std::string::npos) {
    m->NetWork = constant::TCP;
    Result<constant::ConnPtr> c = co_await proxy_->DialContext(ctx, m);
    if (!c) co_return c.error();
    if (!statistic_) co_return network::ConnPtr(*c);
    co_return network::ConnPtr(
        statistic::NewTCPTracker(*c, &statistic::GlobalManager(), m, nullptr, 0, 0, true));
  }
  Result<constant::PacketConnPtr> pc = co_await listenPacket(ctx, m);
  if (!pc) co_return pc.error();
  // A target given by name must be resolved into m before UDPAddr is read below. On failure the
  // packet connection is closed here, since the caller receives just the error.
  if (!m->Resolved()) {
    if (Error e = co_await (*pc)->ResolveUDP(ctx, m)) {
      (*pc)->Close();
      co_return e;
    }
  }
  co_return network::ConnPtr(net::NewBindPacketConn(*pc, m->UDPAddr()));
}

awaitable<Result<network::PacketConnPtr>> proxyDialer::ListenPacket(Context ctx, std::string network, std::string,
                                                                    netip::AddrPort rAddrPort) {
  // rfind from position 0 tests the prefix: "udp4" passes, "tcp" is refused.
  if (network.rfind("udp", 0) != 0) co_return Errorf("proxyDialer only support udp network, but got: %s", network);
  constant::MetadataPtr m = InnerMetadata();
  // The target comes from rAddrPort alone; the address text is ignored.
  m->DstIP = rAddrPort.GetAddr();
  m->DstPort = rAddrPort.Port();
  Result<constant::PacketConnPtr> pc = co_await listenPacket(std::move(ctx), m);
  if (!pc) co_return pc.error();
  co_return network::PacketConnPtr(*pc);
}

// Shared by both UDP paths. NetWork is set first so that the proxy and the tracker both see UDP.
awaitable<Result<constant::PacketConnPtr>> proxyDialer::listenPacket(Context ctx, constant::MetadataPtr m) {
  m->NetWork = constant::UDP;
  Result<constant::PacketConnPtr> pc = co_await proxy_->ListenPacketContext(std::move(ctx), m);
  if (!pc) co_return pc.error();
  if (!statistic_) co_return *pc;
  co_return constant::PacketConnPtr(
      statistic::NewUDPTracker(*pc, &statistic::GlobalManager(), m, nullptr, 0, 0, true));
}

Result<std::shared_ptr<proxyDialer>> byNameProxyDialer::Resolve() const {
  // The cast yields null both for a null tunnel and for a handler without a proxy table; the
  // branch below tells the two apart in its message.
  auto* t = dynamic_cast<const constant::ProxyTable*>(tunnel_.get());
  if (t == nullptr) {
    std::string type = "<nil>";
    if (const constant::InboundHandler* raw = tunnel_.get()) type = "*" + RuntimeTypeName(typeid(*raw));
    return Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", type);
  }
  auto proxies = t->Proxies();
  auto it = proxies->find(proxyName_);
  if (it == proxies->end()) return Errorf("proxyName[%s] not found", proxyName_);
  // Dials by name are always counted, unlike New, where the caller chooses.
  return std::make_shared<proxyDialer>(it->second, true);
}

awaitable<Result<network::ConnPtr>> byNameProxyDialer::DialContext(Context ctx, std::string network,
                                                                   std::string address) {
  Result<std::shared_ptr<proxyDialer>> d = Resolve();
  if (!d) co_return d.error();
  // Awaited here rather than returned, so that d keeps the temporary proxyDialer alive until its
  // coroutine has finished.
  co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
}

awaitable<Result<network::PacketConnPtr>> byNameProxyDialer::ListenPacket(Context ctx, std::string network,
                                                                          std::string address,
                                                                          netip::AddrPort rAddrPort) {
  Result<std::shared_ptr<proxyDialer>> d = Resolve();
  if (!d) co_return d.error();
  co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
}

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, constant::InboundHandlerPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

awaitable<Result<network::ConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network,
                                                                std::string address) {
  // The operation owns copies of the dialer and the arguments and passes them on without moving
  // them, so it can be run more than once and does not depend on this object.
  auto d = dialer_;
  std::function<awaitable<Result<network::ConnPtr>>()> op = [d, ctx, network, address]() {
    return d->DialContext(ctx, network, address);
  };
  co_return co_await slowdown::Do<network::ConnPtr>(slowdown_, ctx, std::move(op));
}

awaitable<Result<network::PacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network,
                                                                       std::string address,
                                                                       netip::AddrPort rAddrPort) {
  auto d = dialer_;
  std::function<awaitable<Result<network::PacketConnPtr>>()> op = [d, ctx, network, address, rAddrPort]() {
    return d->ListenPacket(ctx, network, address, rAddrPort);
  };
  co_return co_await slowdown::Do<network::PacketConnPtr>(slowdown_, ctx, std::move(op));
}

}  // namespace core::proxydialer
