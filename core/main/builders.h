// The constructors the configuration parse calls, filled with the core's own
// packages (outbounds, groups, providers), and the process-wide start-up hooks.
#pragma once

namespace core::main {

// Fills the parse's constructors and installs the start-up hooks; once per process.
void InstallBuilders();

}  // namespace core::main

#include "core/config/config.h"

namespace core::main {

// Builds the resolvers, the enhancer and the hosts of the configuration, makes them
// the process's, and opens (moves, closes) the DNS server of "dns.listen".
void ApplyDNS(const config::Config& cfg);

}  // namespace core::main
