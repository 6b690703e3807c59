// The Linux platform: windows, message loop and theme on GTK 3.
#pragma once

#include "shell/platform/platform.h"

namespace shell::platform {

// The Linux implementations, alive for the rest of the process. Environment overrides
// (for tests and for desktops without the settings): TOVRIN_THEME=light|dark,
// TOVRIN_DPI=<n>, TOVRIN_SYSTEM_VERSION=<major>.<minor>[.<service pack>].
// Outside events reach the windows as their messages: SIGUSR1 as the registered
// "TaskbarCreated" message, SIGUSR2 as the power broadcast of a resume (18, then 7).
Platform LinuxPlatform();

}  // namespace shell::platform
