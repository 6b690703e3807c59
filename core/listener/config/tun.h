// The TUN device's record: one value for the "tun" section as the configuration
// reads it, for the listener manager that compares it, and for the TUN listener
// that runs it. Its String is its JSON text (keys in field order, "if set" members
// left out while empty or zero, an absent always-written list null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/constant/tun.h"

namespace core::listener::config {

struct Tun {
  using Texts = std::optional<std::vector<std::string>>;
  using Prefixes = std::optional<std::vector<netip::Prefix>>;

  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TunGvisor;
  Texts DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  Prefixes Inet4Address;
  Prefixes Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::optional<std::vector<netip::Addr>> LoopbackAddress;
  bool StrictRoute = false;
  Prefixes RouteAddress;
  Texts RouteAddressSet;
  Prefixes RouteExcludeAddress;
  Texts RouteExcludeAddressSet;
  Texts IncludeInterface;
  Texts ExcludeInterface;
  std::optional<std::vector<uint32_t>> IncludeUID;
  Texts IncludeUIDRange;
  std::optional<std::vector<uint32_t>> ExcludeUID;
  Texts ExcludeUIDRange;
  std::optional<std::vector<uint16_t>> ExcludeSrcPort;
  Texts ExcludeSrcPortRange;
  std::optional<std::vector<uint16_t>> ExcludeDstPort;
  Texts ExcludeDstPortRange;
  std::optional<std::vector<int>> IncludeAndroidUser;
  Texts IncludePackage;
  Texts ExcludePackage;
  Texts IncludeMACAddress;
  Texts ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  Prefixes Inet4RouteAddress;
  Prefixes Inet6RouteAddress;
  Prefixes Inet4RouteExcludeAddress;
  Prefixes Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;

  // Puts the 22 sortable lists in ascending order: texts by bytes, numbers by
  // value, prefixes IPv4 first, then by length, then by address. The loopback
  // addresses and the port exclusions keep their order.
  void Sort();
  // Field by field in declaration order, without the four port-exclusion lists.
  bool Equal(const Tun& other) const;
  std::string String() const;
  friend bool operator==(const Tun&, const Tun&) = default;

  // Every key in field order: v(key, field, other JSON name or nullptr, left out
  // while empty). `withInet4` false skips "inet4-address" (the document's "tun"
  // section does not set it; the parse derives it).
  template <class V>
  void Visit(V& v) {
    VisitFields(v, true);
  }
  template <class V>
  void VisitFields(V& v, bool withInet4) {
    constexpr bool kIfSet = true;
    v("enable", Enable);
    v("device", Device);
    v("stack", Stack);
    v("dns-hijack", DNSHijack);
    v("auto-route", AutoRoute);
    v("auto-detect-interface", AutoDetectInterface, "AutoDetectInterface");
    v("mtu", MTU, nullptr, kIfSet);
    v("gso", GSO, nullptr, kIfSet);
    v("gso-max-size", GSOMaxSize, nullptr, kIfSet);
    if (withInet4) v("inet4-address", Inet4Address, nullptr, kIfSet);
    v("inet6-address", Inet6Address, nullptr, kIfSet);
    v("iproute2-table-index", IPRoute2TableIndex, nullptr, kIfSet);
    v("iproute2-rule-index", IPRoute2RuleIndex, nullptr, kIfSet);
    v("auto-redirect", AutoRedirect, nullptr, kIfSet);
    v("auto-redirect-input-mark", AutoRedirectInputMark, nullptr, kIfSet);
    v("auto-redirect-output-mark", AutoRedirectOutputMark, nullptr, kIfSet);
    v("auto-redirect-iproute2-fallback-rule-index", AutoRedirectIPRoute2FallbackRuleIndex, nullptr, kIfSet);
    v("loopback-address", LoopbackAddress, nullptr, kIfSet);
    v("strict-route", StrictRoute, nullptr, kIfSet);
    v("route-address", RouteAddress, nullptr, kIfSet);
    v("route-address-set", RouteAddressSet, nullptr, kIfSet);
    v("route-exclude-address", RouteExcludeAddress, nullptr, kIfSet);
    v("route-exclude-address-set", RouteExcludeAddressSet, nullptr, kIfSet);
    v("include-interface", IncludeInterface, nullptr, kIfSet);
    v("exclude-interface", ExcludeInterface, nullptr, kIfSet);
    v("include-uid", IncludeUID, nullptr, kIfSet);
    v("include-uid-range", IncludeUIDRange, nullptr, kIfSet);
    v("exclude-uid", ExcludeUID, nullptr, kIfSet);
    v("exclude-uid-range", ExcludeUIDRange, nullptr, kIfSet);
    v("exclude-src-port", ExcludeSrcPort, nullptr, kIfSet);
    v("exclude-src-port-range", ExcludeSrcPortRange, nullptr, kIfSet);
    v("exclude-dst-port", ExcludeDstPort, nullptr, kIfSet);
    v("exclude-dst-port-range", ExcludeDstPortRange, nullptr, kIfSet);
    v("include-android-user", IncludeAndroidUser, nullptr, kIfSet);
    v("include-package", IncludePackage, nullptr, kIfSet);
    v("exclude-package", ExcludePackage, nullptr, kIfSet);
    v("include-mac-address", IncludeMACAddress, nullptr, kIfSet);
    v("exclude-mac-address", ExcludeMACAddress, nullptr, kIfSet);
    v("endpoint-independent-nat", EndpointIndependentNat, nullptr, kIfSet);
    v("udp-timeout", UDPTimeout, nullptr, kIfSet);
    v("disable-icmp-forwarding", DisableICMPForwarding, nullptr, kIfSet);
    v("file-descriptor", FileDescriptor);
    v("inet4-route-address", Inet4RouteAddress, nullptr, kIfSet);
    v("inet6-route-address", Inet6RouteAddress, nullptr, kIfSet);
    v("inet4-route-exclude-address", Inet4RouteExcludeAddress, nullptr, kIfSet);
    v("inet6-route-exclude-address", Inet6RouteExcludeAddress, nullptr, kIfSet);
    v("recvmsgx", RecvMsgX, nullptr, kIfSet);
    v("sendmsgx", SendMsgX, nullptr, kIfSet);
  }
};

}  // namespace core::listener::config
