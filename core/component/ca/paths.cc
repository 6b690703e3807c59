/*
 * Forwards each call to the record that constant::Path() returns and keeps no state, so these
 * functions add no rules.
 */
#include "core/component/ca/paths.h"

#include "core/constant/path.h"

namespace core::ca {

std::string ResolvePath(std::string_view path) { return constant::Path().Resolve(path); }

bool IsSafePath(std::string_view path) { return constant::Path().IsSafePath(path); }

Error NotSafePathError(std::string_view resolvedPath) { return constant::Path().ErrNotSafePath(resolvedPath); }

}  // namespace core::ca
