// Glob matching with "*" (any run of bytes, also empty, also across dots) and
// "?" (exactly one byte), byte by byte and case-sensitive.
#pragma once

#include <string_view>

namespace core::wildcard {

// The plain glob test: one remembered star, no allocation.
bool matchByString(std::string_view pattern, std::string_view text);

// The test domain and process-path rules use: an empty pattern matches only an
// empty text, "*" matches everything, equal texts match, otherwise matchByString.
bool Match(std::string_view pattern, std::string_view text);

}  // namespace core::wildcard
