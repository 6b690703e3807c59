// The tunnel's side of the DNS dialer: nameserver clients that are configured to
// go through a named outbound or through the rules reach the proxy table, the rule
// walk, the log lines and the registry of a Tunnel through this.
#pragma once

#include <memory>

#include "core/dns/dialer.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {

std::shared_ptr<dns::DNSDialerRoute> NewDNSDialerRoute(TunnelPtr t);

}  // namespace core::tunnel
