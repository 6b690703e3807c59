// Log levels and the process-wide current level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::log {

enum class LogLevel : int64_t {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string_view String(LogLevel l);
inline std::string MarshalText(LogLevel l) { return std::string(String(l)); }
// Lower-cases text and accepts exactly the five level texts; otherwise fails with
// "invalid log-level" and leaves `out` unchanged.
Error UnmarshalText(std::string_view text, LogLevel& out);

// The current level (initially info). Lines below it are not written; their events
// are published only to the subscriptions that ask for them (see log.h). Single
// atomic word accesses, no lock.
void SetLevel(LogLevel l);
LogLevel Level();

}  // namespace core::log
