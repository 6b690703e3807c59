// The configuration side of the pipe actions for the core executable.
#pragma once

#include <functional>
#include <memory>

#include "core/hub/actions.h"
#include "core/main/services.h"

namespace core::main {

// Installs the services (InstallServices) and builds the backend over them; a
// missing service is the error.
Result<std::shared_ptr<hub::Backend>> NewBackend(ServicesPtr services);

// Installs the control API's configuration hooks over the backend; the
// listeners are re-created by PATCH /configs only while listenersStarted says so.
void InstallRouteHooks(const std::shared_ptr<hub::Backend>& backend, std::function<bool()> listenersStarted);

}  // namespace core::main
