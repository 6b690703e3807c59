// The program's entry: console, apartment, engine project, main window, message loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell::runner {

inline constexpr const char* kWindowTitle = "Parvel";

// Returns the exit code: 0 after the main window was closed, 1 when it could not open.
int RunnerEntry(int argc, char** argv);
void AttachDebugConsole();
// The arguments after the program name; one that is not valid UTF-8 becomes "".
std::vector<std::string> CommandLineArgsUtf8(int argc, char** argv);
// UTF-16 to UTF-8; an absent input or one with an unpaired surrogate gives "".
std::string WideToUtf8(const std::optional<std::u16string>& text);
bool IsValidUtf8(const std::string& text);

}  // namespace shell::runner
