// The standard-output line: the plain key=value form and the coloured form.
#pragma once

#include <string>
#include <string_view>

#include "core/common/clock/clock.h"

namespace core::log {

// The text of a line's level: "debug", "info", "warning", "error" or "fatal".
using LineLevel = std::string_view;

// Whether a value is written without quotes: every character a letter, a digit or
// one of - . / @ ^ _ +.
bool IsBareValue(std::string_view v);

// Date, "T", time of day with nine fraction digits, and "Z" or "+hh:mm"/"-hh:mm"
// for a zone `zoneOffsetSeconds` east of UTC.
std::string FormatTime(clock::WallTime t, int zoneOffsetSeconds);

// The whole line, line feed included.
//   plain:    time="..." level=info msg="..."
//   coloured: ESC[36mINFO ESC[0m[time] message-padded-to-44 (blank) (line feed)
std::string FormatLine(LineLevel level, std::string_view msg, clock::WallTime t, int zoneOffsetSeconds,
                       bool coloured);

// The local zone's offset east of UTC at t, in seconds.
int LocalZoneOffset(clock::WallTime t);

}  // namespace core::log
