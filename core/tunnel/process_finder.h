// The process lookup of this platform (socket diagnostics and /proc) behind the
// tunnel's ProcessFinder.
#pragma once

#include "core/tunnel/services.h"

namespace core::tunnel {

ProcessFinderPtr NewSystemProcessFinder();

// Installs it process-wide (done once at start-up).
void InstallSystemProcessFinder();

}  // namespace core::tunnel
