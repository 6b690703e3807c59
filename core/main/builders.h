// The constructors the configuration parse calls, filled with the core's own
// packages (outbounds, groups, providers) over the process's tunnel.
#pragma once

#include "core/config/config.h"
#include "core/tunnel/tunnel.h"

namespace core::main {

// Fills the parse's constructors; InstallServices calls it once per process.
void InstallBuilders(const tunnel::TunnelPtr& t);

}  // namespace core::main

namespace core::main {

// Builds the resolvers, the enhancer and the hosts of the configuration, makes them
// the process's, and opens (moves, closes) the DNS server of "dns.listen".
void ApplyDNS(const config::Config& cfg);

}  // namespace core::main
