// The configuration side of the pipe actions for the core executable.
#pragma once

#include <memory>

#include "core/hub/actions.h"
#include "core/main/services.h"

namespace core::main {

// Installs the services (InstallServices) and builds the backend over them; a
// missing service is the error.
Result<std::shared_ptr<hub::Backend>> NewBackend(ServicesPtr services);

}  // namespace core::main
