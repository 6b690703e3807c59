// The home-folder rules for settings that name files: resolution against the home
// folder and the safe-path check. A narrow seam so that key and certificate loading
// does not depend on how the path record is kept.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::ca {

std::string ResolvePath(std::string_view path);
bool IsSafePath(std::string_view path);
// The refusal error for a resolved path.
Error NotSafePathError(std::string_view resolvedPath);

// Reads a whole small file (certificates, keys); errors read "open <path>: <reason>".
Result<std::string> ReadSmallFile(const std::string& path);

// Whether a setting holds PEM material itself rather than naming a file.
bool LooksInline(std::string_view text);

// Points the rules at a folder (tests, until the process-wide path record serves).
void SetPathHomeForTesting(std::string home);

}  // namespace core::ca
