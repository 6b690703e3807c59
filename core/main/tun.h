// The TUN inbound's wiring: the manager's maker for it, and the stop signals that
// take the device's routes and rules down before the process ends.
#pragma once

#include "core/config/config.h"
#include "core/constant/listener.h"
#include "core/listener/listener.h"

namespace core::main {

// Sets the factory's TUN maker.
void InstallTunMaker(listener::Factory& f);
// Re-creates (or keeps, or closes) the TUN listener for the configuration's record.
void ReCreateTun(listener::Manager& m, const config::Tun& tun, constant::InboundHandlerPtr tunnel);
// On SIGTERM and SIGINT: close the TUN listeners, the section's and the named
// ones (their routes and rules go with them), and end the process.
void InstallStopSignals();

}  // namespace core::main
