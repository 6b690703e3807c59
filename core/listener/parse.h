// One "listeners" entry made into a named inbound (not yet listening).
#pragma once

#include "core/common/errors/errors.h"
#include "core/common/structure/value.h"
#include "core/constant/listener.h"

namespace core::listener {

// The kind by the entry's "type" (compared exactly): "missing type" when it is
// absent or no text, "unsupport proxy type: %s" for an unknown one, and "listener
// type %s is not available in this build" for a kind this build cannot serve yet.
// The kind's defaults are set before the entry is decoded over them.
Result<constant::InboundListenerPtr> ParseListener(const structure::Value& entry);

}  // namespace core::listener
