// The configuration side of the pipe actions for the core executable.
#pragma once

#include <memory>

#include "core/hub/actions.h"

namespace core::main {

std::shared_ptr<hub::Backend> NewBackend();

}  // namespace core::main
