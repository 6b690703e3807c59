// The tunnel's status (what it serves) and mode (how it chooses an outbound).
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/constant/enum_value.h"

namespace core::tunnel {

class TunnelStatus : public constant::EnumValue<TunnelStatus, int32_t> {
 public:
  static constexpr std::string_view kTypeName = "tunnel.TunnelStatus";
  using EnumValue::EnumValue;
  // "suspend", "inner", "running"; "Unknown" for other values.
  std::string_view String() const;
};
inline constexpr TunnelStatus Suspend{0};
inline constexpr TunnelStatus Inner{1};
inline constexpr TunnelStatus Running{2};

class TunnelMode : public constant::EnumValue<TunnelMode, int32_t> {
 public:
  static constexpr std::string_view kTypeName = "tunnel.TunnelMode";
  using EnumValue::EnumValue;
  // "global", "rule", "direct"; "Unknown" for other values.
  std::string_view String() const;
  // The text lower-cased, looked up among the three; "invalid mode" otherwise.
  static Result<TunnelMode> UnmarshalText(std::string_view text);
};
inline constexpr TunnelMode Global{0};
inline constexpr TunnelMode Rule{1};
inline constexpr TunnelMode Direct{2};

}  // namespace core::tunnel
