// Dialers with the core's Dialer interface that go through an outbound: by the
// proxy's name (looked up at every dial, so a reload's new proxy of that name
// is found) or through a given outbound, counting connections in the registry
// when asked; and a dialer whose repeated failures are slowed down.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/component/slowdown/slowdown.h"
#include "core/constant/adapters.h"
#include "core/constant/listener.h"
#include "core/constant/roles.h"

namespace core::proxydialer {

using network::awaitable;

class proxyDialer final : public constant::Dialer {  // NOLINT: the system's name
 public:
  proxyDialer(constant::ProxyAdapterPtr proxy, bool statistic) : proxy_(std::move(proxy)), statistic_(statistic) {}
  // A network containing "udp" gives a packet flow bound to the address.
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort) override;

 private:
  awaitable<Result<constant::PacketConnPtr>> listenPacket(Context ctx, constant::MetadataPtr metadata);
  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {  // NOLINT: the system's name
 public:
  byNameProxyDialer(std::string proxyName, constant::InboundHandlerPtr tunnel)
      : proxyName_(std::move(proxyName)), tunnel_(std::move(tunnel)) {}
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort) override;

 private:
  Result<std::shared_ptr<proxyDialer>> Resolve() const;
  std::string proxyName_;
  constant::InboundHandlerPtr tunnel_;
};

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, bool statistic);
std::shared_ptr<constant::Dialer> NewByName(std::string proxyName, constant::InboundHandlerPtr tunnel);

// Runs the wrapped dialer's calls through slowdown::Do.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<slowdown::SlowDown> s)
      : dialer_(std::move(dialer)), slowdown_(std::move(s)) {}
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         netip::AddrPort rAddrPort) override;

 private:
  std::shared_ptr<constant::Dialer> dialer_;
  std::shared_ptr<slowdown::SlowDown> slowdown_;
};

}  // namespace core::proxydialer
