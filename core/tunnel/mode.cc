/*
 * Turns status and mode values into text, and mode text back into a value. Parsing ignores case,
 * so "RULE" gives Rule, but spaces are not trimmed and make the text invalid.
 */
#include "core/tunnel/mode.h"

#include <cctype>

namespace core::tunnel {

std::string_view TunnelStatus::String() const {
  switch (Value()) {
    case 0: return "suspend";
    case 1: return "inner";
    case 2: return "running";
    default: return "Unknown";
  }
}

std::string_view TunnelMode::String() const {
  switch (Value()) {
    case 0: return "global";
    case 1: return "rule";
    case 2: return "direct";
    default: return "Unknown";
  }
}

Result<TunnelMode> TunnelMode::UnmarshalText(std::string_view text) {
  std::string lower(text);
  // std::tolower requires a value that fits unsigned char, which a negative char would not.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "global") return Global;
  if (lower == "rule") return Rule;
  if (lower == "direct") return Direct;
  return Error::New("invalid mode");
}

}  // namespace core::tunnel
