// The role interfaces the core's packages meet each other through, each defined
// once, here. The composition root (core/main) builds the objects behind them
// once and installs them; the packages only call them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"

namespace core::constant {

// The resolver layer as the tunnel asks it: host mapping, fake addresses, the
// static hosts and the core resolver.
class ResolverFront {
 public:
  virtual ~ResolverFront() = default;
  // Whether a host mapper (fake-IP pool or answer mapping) is installed and on.
  virtual bool MappingEnabled() const = 0;
  // The host name recorded for an address (fake or mapped).
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  // The static hosts entry for a name: its address list, else its alias.
  virtual std::optional<resolver::HostValue> LookupHosts(const std::string& host) const = 0;
  // One address of the host through the core resolver.
  virtual network::awaitable<Result<netip::Addr>> ResolveIP(Context ctx, std::string host) = 0;
};
using ResolverFrontPtr = std::shared_ptr<ResolverFront>;

// The resolver layer as the socket dialer asks it. The dialer never looks inside
// a resolver: the option's resolver is handed on to the lookups as it is.
class DialerResolver {
 public:
  virtual ~DialerResolver() = default;
  // Both families; static hosts, literals and the case of no usable resolver
  // are the front's business.
  virtual network::awaitable<Result<resolver::AddrList>> LookupIPWithResolver(Context ctx, std::string host,
                                                                              resolver::ResolverPtr r) = 0;
  virtual network::awaitable<Result<resolver::AddrList>> LookupIPv4WithResolver(Context ctx, std::string host,
                                                                                resolver::ResolverPtr r) = 0;
  virtual network::awaitable<Result<resolver::AddrList>> LookupIPv6WithResolver(Context ctx, std::string host,
                                                                                resolver::ResolverPtr r) = 0;
  // The process-wide resolver for server host names (none when DNS is off).
  virtual resolver::ResolverPtr ProxyServerHostResolver() = 0;
  // The IP4P conversion: may replace address and port.
  virtual std::pair<netip::Addr, uint16_t> LookupIP4P(netip::Addr ip, uint16_t port) = 0;
};
using DialerResolverPtr = std::shared_ptr<DialerResolver>;

// The proxy table: the proxies by name, as the by-name dialer looks them up at
// every dial (a reload's new proxy of that name is found).
class ProxyTable {
 public:
  virtual ~ProxyTable() = default;
  virtual std::shared_ptr<const std::map<std::string, ProxyPtr>> Proxies() const = 0;
};

}  // namespace core::constant
