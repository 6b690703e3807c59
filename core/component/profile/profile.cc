/*
 * Defines the process-wide store-selected flag, constant-initialised to true before dynamic
 * initialisers run.
 */
#include "core/component/profile/profile.h"

namespace core::profile {

std::atomic<bool> StoreSelected{true};

}  // namespace core::profile
