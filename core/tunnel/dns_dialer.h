// The tunnel's side of the DNS dialer: nameserver clients that are configured to
// go through a named outbound or through the rules reach the proxy table, the rule
// walk, the log lines and the registry of a Tunnel through this.
#pragma once

#include <memory>

#include "core/dns/dialer.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {

std::shared_ptr<dns::DNSDialerTunnel> NewDNSDialerTunnel(TunnelPtr t);

// Installs the hooks of the process's tunnel for every DNS dialer.
void InstallDNSDialerTunnel();

}  // namespace core::tunnel
