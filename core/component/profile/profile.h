// The store-selected switch: whether group choices are kept in the cache file.
#pragma once

#include <atomic>

namespace core::profile {

// On at start; every configuration apply sets it to the configuration's "store-selected".
extern std::atomic<bool> StoreSelected;

}  // namespace core::profile
