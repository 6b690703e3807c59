// The network stack of the TUN device.
#pragma once

#include <string_view>

#include "core/common/errors/errors.h"
#include "core/constant/enum_value.h"

namespace core::constant {

class TUNStack : public EnumValue<TUNStack> {
 public:
  static constexpr std::string_view kTypeName = "constant.TUNStack";
  using EnumValue::EnumValue;
  // "gVisor", "System", "Mixed"; "unknown" for other values.
  std::string_view String() const;
  // Accepts the texts in any capitalisation; others fail with "invalid tun stack".
  Error UnmarshalText(std::string_view text);
};
inline constexpr TUNStack TunGvisor{0};
inline constexpr TUNStack TunSystem{1};
inline constexpr TUNStack TunMixed{2};

}  // namespace core::constant
