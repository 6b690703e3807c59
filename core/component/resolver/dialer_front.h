// The resolver front as the socket dialer sees it: its lookups, with static hosts
// and the system fallback, answer every name the dialer resolves once installed.
#pragma once

#include <memory>

namespace core::constant {
class DialerResolver;
}

namespace core::resolver {

// The one front of the resolver layer for the socket dialer.
const std::shared_ptr<constant::DialerResolver>& DialerFront();

// Installs DialerFront into the socket dialer (idempotent).
void InstallDialerFront();

}  // namespace core::resolver
