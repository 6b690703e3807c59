// The start route's body: the start record, its strict JSON reader and the
// Content-Type check.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace helper::service {

// The body of the start route.
struct StartParams {
  std::string path;
  std::string arg;
};

// More nested arrays or objects than this fail with "recursion limit exceeded".
inline constexpr int kMaxNesting = 128;

// Decodes a start body: an object with the string members "path" and "arg"
// (other members skipped) or an array of those two strings. A failure's text is
// the reader's message followed by " at line L column C".
core::Result<StartParams> DecodeStartParams(std::string_view body);

// Whether a Content-Type value names application/json (parameters allowed).
bool IsJsonContentType(std::string_view value);

}  // namespace helper::service
