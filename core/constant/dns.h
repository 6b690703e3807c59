// DNS enumerations: how destination names are mapped, which address families a
// lookup prefers, and how the fake-IP filter list applies.
#pragma once

#include <string_view>

#include "core/common/errors/errors.h"
#include "core/constant/enum_value.h"

namespace core::constant {

// How the core maps destination names.
class DNSMode : public EnumValue<DNSMode> {
 public:
  static constexpr std::string_view kTypeName = "constant.DNSMode";
  using EnumValue::EnumValue;
  // "normal", "fake-ip", "redir-host", "hosts"; "unknown" for other values.
  std::string_view String() const;
  // Accepts "normal", "fake-ip" and "redir-host" in any case; "hosts" is set only
  // by the tunnel and is refused like every other text ("invalid mode").
  Error UnmarshalText(std::string_view text);
};
inline constexpr DNSMode DNSNormal{0};
inline constexpr DNSMode DNSFakeIP{1};
inline constexpr DNSMode DNSMapping{2};
inline constexpr DNSMode DNSHosts{3};

// Which address families a lookup asks for and prefers.
class DNSPrefer : public EnumValue<DNSPrefer> {
 public:
  static constexpr std::string_view kTypeName = "constant.DNSPrefer";
  using EnumValue::EnumValue;
  // "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" for other values.
  std::string_view String() const;
  // Never fails: an unknown text stores dual.
  Error UnmarshalText(std::string_view text);
};
inline constexpr DNSPrefer DualStack{0};
inline constexpr DNSPrefer IPv4Only{1};
inline constexpr DNSPrefer IPv6Only{2};
inline constexpr DNSPrefer IPv4Prefer{3};
inline constexpr DNSPrefer IPv6Prefer{4};

// How the fake-IP filter list is applied.
class FilterMode : public EnumValue<FilterMode> {
 public:
  static constexpr std::string_view kTypeName = "constant.FilterMode";
  using EnumValue::EnumValue;
  // "blacklist", "whitelist", "rule"; "unknown" for other values.
  std::string_view String() const;
  Error UnmarshalText(std::string_view text);
};
inline constexpr FilterMode FilterBlackList{0};
inline constexpr FilterMode FilterWhiteList{1};
inline constexpr FilterMode FilterRule{2};

}  // namespace core::constant
