// IP address value types: an address (none, IPv4, or IPv6 with an optional
// zone), an address with a port, and a prefix. Values are small, comparable and
// hashable; their texts are the canonical ones (dotted decimal, RFC 5952 for
// IPv6, "::ffff:" for IPv4 embedded in IPv6, "%zone", "[v6]:port").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "core/common/errors/errors.h"

namespace core::netip {

class Prefix;

class Addr {
 public:
  static constexpr std::string_view kTypeName = "netip.Addr";

  // The invalid address (the zero value).
  Addr() = default;

  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length the invalid address.
  static Addr FromSlice(std::span<const uint8_t> b);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // IPv4 embedded in IPv6 becomes plain IPv4 (its zone dropped); others unchanged.
  Addr Unmap() const;
  // 0 for the invalid address, 32 for IPv4, 128 for IPv6.
  int BitLen() const;

  std::string_view Zone() const { return zone_; }
  // The same IPv6 address with this zone ("" removes it); IPv4 and invalid unchanged.
  Addr WithZone(std::string_view zone) const;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // The next and previous addresses of the same family (zone kept); the invalid
  // address past either end of the family's range.
  Addr Next() const;
  Addr Prev() const;

  // The four bytes of an IPv4 address (also of one embedded in IPv6); zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  // The sixteen bytes; IPv4 in its IPv4-mapped IPv6 form; zeros for the invalid address.
  std::array<uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::vector<uint8_t> AsSlice() const;

  // The prefix of the given length holding this address with host bits cleared
  // (zone dropped); an error when bits is out of range for the family.
  Result<Prefix> GetPrefix(int bits) const;

  // Canonical text; "invalid IP" for the invalid address.
  std::string String() const;
  // Text for text encodings: like String, but "" for the invalid address.
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }
  // IPv6 written with all 32 hex digits (no compression); others as String.
  std::string StringExpanded() const;

  // Orders by family (invalid < IPv4 < IPv6), then address, then zone.
  int Compare(const Addr& o) const;
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.kind_ == b.kind_ && a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) { return a.Compare(b) <=> 0; }

  // The address as 128 bits (IPv4 in its mapped form), for hashing and arithmetic.
  uint64_t Hi() const { return hi_; }
  uint64_t Lo() const { return lo_; }

 private:
  enum class Kind : uint8_t { kInvalid, k4, k6 };
  Addr(Kind k, uint64_t hi, uint64_t lo) : kind_(k), hi_(hi), lo_(lo) {}
  uint8_t V4(int i) const { return static_cast<uint8_t>(lo_ >> ((3 - i) * 8)); }
  uint16_t V6u16(int i) const;
  uint8_t V6(int i) const;

  Kind kind_ = Kind::kInvalid;
  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  std::string zone_;

  friend class Prefix;
};

class AddrPort {
 public:
  static constexpr std::string_view kTypeName = "netip.AddrPort";

  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& GetAddr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1%eth0]:80"; "invalid AddrPort" when the address is invalid.
  std::string String() const;
  std::string MarshalText() const { return IsValid() ? String() : std::string(); }

  int Compare(const AddrPort& o) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) { return a.Compare(b) <=> 0; }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  static constexpr std::string_view kTypeName = "netip.Prefix";

  Prefix() = default;
  // The prefix of addr and bits, unmasked, without zone; invalid (Bits() == -1)
  // when bits is out of range for the family.
  static Prefix From(const Addr& addr, int bits);

  const Addr& GetAddr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The same prefix with host bits cleared.
  Prefix Masked() const;
  // Whether ip (same family, no zone) lies inside the prefix.
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8"; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  friend class Addr;
  Addr addr_;
  int bits_ = -1;
};

// Parses an IPv4 address in dotted decimal, or an IPv6 address (optionally with an
// embedded IPv4 tail and a "%zone").
Result<Addr> ParseAddr(std::string_view s);
// Parses "1.2.3.4:80" or "[v6%zone]:80".
Result<AddrPort> ParseAddrPort(std::string_view s);
// Parses "addr/bits" (no zone, no leading zeros in bits).
Result<Prefix> ParsePrefix(std::string_view s);

// Splits "host:port" or "[host]:port" at the last colon, as network addresses
// are split everywhere in the core. The host may be any text.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Conversions to and from Boost.Asio. A zone maps to the IPv6 scope id: a numeric
// zone is the id itself, a name is looked up as an interface (0 when unknown).
boost::asio::ip::address ToAsio(const Addr& a);
Addr FromAsio(const boost::asio::ip::address& a);

template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> ToEndpoint(const AddrPort& ap) {
  return boost::asio::ip::basic_endpoint<Protocol>(ToAsio(ap.GetAddr()), ap.Port());
}
template <class Protocol>
AddrPort FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace core::netip

template <>
struct std::hash<core::netip::Addr> {
  size_t operator()(const core::netip::Addr& a) const noexcept;
};
template <>
struct std::hash<core::netip::AddrPort> {
  size_t operator()(const core::netip::AddrPort& a) const noexcept;
};
template <>
struct std::hash<core::netip::Prefix> {
  size_t operator()(const core::netip::Prefix& p) const noexcept;
};
