// Number texts as configurations write them: integers with an optional sign and a base
// prefix (0x, 0b, 0o or a bare leading 0), "_" between digits, floating-point numbers in
// decimal or hexadecimal notation with infinities and NaN; and the shortest exponent form
// of a floating-point number. Failures carry the reason only: "invalid syntax" or
// "value out of range".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::structure {

extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// A signed integer that fits in bits (8 to 64). With allowSign false a sign is a syntax error.
Result<int64_t> ParseIntText(std::string_view s, int bits, bool allowSign = true);
// An unsigned integer that fits in bits (8 to 64); no sign.
Result<uint64_t> ParseUintText(std::string_view s, int bits);
// The nearest value of the given width (32 or 64) to the text.
Result<double> ParseFloatText(std::string_view s, int bits);
// The shortest text that reads back to v at its width, in exponent form: 1.5E+00, 1E+02,
// 1E-03; "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloatExp(double v, bool is32);
// The shortest plain text of v (as %v prints it): 1.5, 100, 1e-07.
std::string FormatFloatShort(double v, bool is32);

}  // namespace core::structure
