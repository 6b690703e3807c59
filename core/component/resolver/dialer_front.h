// The resolver front as the socket dialer sees it: its lookups, with static hosts
// and the system fallback, answer every name the dialer resolves once installed.
#pragma once

namespace core::resolver {

// Installs the front into the socket dialer (idempotent).
void InstallDialerFront();

}  // namespace core::resolver
