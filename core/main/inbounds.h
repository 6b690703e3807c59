// The named inbounds of "listeners" and the port forwards of "tunnels": the parse's
// constructor and the two reconciliations the configuration side runs.
#pragma once

#include "core/config/config.h"
#include "core/constant/listener.h"

namespace core::main {

// Gives the configuration parse its "listeners" constructor; once per process.
void InstallInboundParser();
// Every apply: the port forwards of the configuration.
void PatchForwards(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel);
// The TUIC server of "tuic-server" (after the other classic kinds but TUN).
void ReCreateTuicServer(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel);
// Every listener update: the named inbounds (the ones gone are closed).
void PatchNamedInbounds(const config::Config& cfg, const constant::InboundHandlerPtr& tunnel);

}  // namespace core::main
