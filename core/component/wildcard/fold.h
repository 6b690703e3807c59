// Unicode letter case for names and process paths: lower-casing rune by rune and
// a case-insensitive comparison. Bytes that are not valid UTF-8 are kept as they
// are and compared exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::wildcard {

// The text with every letter in lower case (ASCII fast path).
std::string ToLower(std::string_view s);
// Whether a and b are equal when letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);
// The Unicode White_Space class.
bool IsSpace(int32_t r);

}  // namespace core::wildcard
