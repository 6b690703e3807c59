// The home-folder rules for settings that name files (resolution against the home
// folder, the safe-path check) as the process-wide path record applies them, and
// the small file helpers of key and certificate loading.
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

}  // namespace core::ca
