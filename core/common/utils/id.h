// Cheap random identifiers.
#pragma once

#include "core/common/utils/utils.h"

namespace core::utils {

// A version-4 UUID from a per-thread generator seeded once from the system's
// random source: unique and unguessable enough for identifiers that are no
// secret (a connection's ID in the API and the log), and far cheaper than
// NewUUIDV4 (no fork check, no lock). Anything that must not be predicted
// takes NewUUIDV4.
UUID NewIDV4();

}  // namespace core::utils
