// Name resolution the protocol outbounds share to reach their servers over UDP.
#pragma once

#include <string>

#include "core/common/netip/net_addr.h"
#include "core/common/runtime/context.h"
#include "core/constant/dns.h"
#include "core/constant/listener.h"

namespace core::outbound {

// The UDP address of a server "host:port": the host resolved by the ip-version
// policy with the resolver for proxy servers, an IP4P address turned into the
// IPv4 address and port it carries, and the port a decimal of at most 16 bits.
// network only names the caller's purpose. Split, resolver and port errors are
// returned unchanged.
network::awaitable<Result<std::shared_ptr<netip::IPPortAddr>>> resolveUDPAddr(Context ctx, std::string network,
                                                                            std::string address,
                                                                            constant::DNSPrefer prefer);

}  // namespace core::outbound
