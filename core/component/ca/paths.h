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

// Whether a one-line setting could be key material itself (a long run of base64
// characters, as a PEM body line or a bare key is) rather than a file name. It is
// still tried as a path, but a path error then never quotes it.
bool MayBeKeyMaterial(std::string_view text);

// The path error for a setting that MayBeKeyMaterial: `what` is not PEM, and as a
// file name it is not safe (`unsafe`) or names no usable file. It holds no part
// of the setting.
Error HiddenPathError(std::string_view what, bool unsafe);

}  // namespace core::ca
