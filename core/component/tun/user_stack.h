// The TUN stacks on the project's own TCP/IP stack (core/component/netstack):
// "gvisor" runs TCP, UDP and ICMP there; "mixed" hands TCP to the system
// stack (the kernel's TCP) and runs UDP there. Echo requests take the system
// stack's way in both (answered here, routed directly or dropped, as the
// handler decides), fragmented ones after reassembly.
#pragma once

#include <string>

#include "core/common/errors/errors.h"
#include "core/component/tun/stack.h"

namespace core::tun {

// "gvisor" or "mixed".
Result<StackPtr> NewUserStack(const std::string& name, StackOptions options);

}  // namespace core::tun
