// The REST control API's part of a configuration apply.
#pragma once

#include "core/config/config.h"

namespace core::main {

// Sets the dashboard folder and re-creates the controller's servers from the
// configuration's controller and TLS sections.
void ApplyRoute(const config::Config& cfg);

}  // namespace core::main
