// Registers the application's native plug-ins with a started engine, in their fixed order.
#pragma once

#include "shell/embedder/embedder.h"

namespace shell::runner {

void RegisterAllPlugins(embedder::Engine* registry);

}  // namespace shell::runner
