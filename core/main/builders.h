// The constructors the configuration parse calls, filled with the core's own
// packages (outbounds, groups, providers), and the process-wide start-up hooks.
#pragma once

namespace core::main {

// Fills the parse's constructors and installs the start-up hooks; once per process.
void InstallBuilders();

}  // namespace core::main
