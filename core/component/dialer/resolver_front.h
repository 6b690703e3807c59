// How the dialer resolves names: a front object with the lookup functions of
// the resolver layer, installed process-wide by that layer at start.
//
// The dialer never looks inside a resolver: the option's resolver is handed on
// to the front's lookups as it is. Until a front is installed the built-in one
// answers IP literals and asks the system (getaddrinfo, on the blocking pool).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/context.h"

namespace core::resolver {
class Resolver;  // the DNS layer's resolver interface
}

namespace core::dialer {

using ResolverPtr = std::shared_ptr<resolver::Resolver>;
using AddrList = std::vector<netip::Addr>;

class ResolverFront {
 public:
  virtual ~ResolverFront() = default;
  // Both families; static hosts, literals and the case of no usable resolver
  // are the front's business.
  virtual boost::asio::awaitable<Result<AddrList>> LookupIPWithResolver(Context ctx, std::string host,
                                                                         ResolverPtr r) = 0;
  virtual boost::asio::awaitable<Result<AddrList>> LookupIPv4WithResolver(Context ctx, std::string host,
                                                                           ResolverPtr r) = 0;
  virtual boost::asio::awaitable<Result<AddrList>> LookupIPv6WithResolver(Context ctx, std::string host,
                                                                           ResolverPtr r) = 0;
  // The process-wide resolver for server host names (none when DNS is off).
  virtual ResolverPtr ProxyServerHostResolver() = 0;
  // The IP4P conversion: may replace address and port.
  virtual std::pair<netip::Addr, uint16_t> LookupIP4P(netip::Addr ip, uint16_t port) = 0;
};
using ResolverFrontPtr = std::shared_ptr<ResolverFront>;

// Installs the front (null: the built-in one).
void SetResolverFront(ResolverFrontPtr front);
ResolverFrontPtr GetResolverFront();

}  // namespace core::dialer
