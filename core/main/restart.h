// The core's restart in place: the process shuts down and starts its program file
// again with its own arguments (the pipe path), so the successor reconnects to the
// application.
#pragma once

#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/hub/actions.h"

namespace core::main {

// Reads the running program's file from /proc/self/exe and keeps the arguments; call
// once at start, before anything can replace the file.
void RememberProgram(int argc, char** argv);
// The program file read at start (after an update the running image's path is the
// backup's, so it is never read again).
Result<std::string> ProgramPath();

// Shuts the backend down, drains and closes the cache file (freeing its lock), starts
// exe with the remembered arguments and ends the process: 0 once the successor has
// started, 1 when it could not be started.
[[noreturn]] void restartExecutable(hub::Backend& backend, const std::string& exe);  // NOLINT

}  // namespace core::main
