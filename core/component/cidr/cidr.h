// A set of IPv4 and IPv6 addresses held as a sorted list of disjoint ranges: fill it
// from address prefixes, Merge once, then ask IsContain. Its binary form (version 1,
// a signed 64-bit big-endian range count, then every range as two 16-byte addresses,
// IPv4 written as IPv4-mapped) is the body of IP-CIDR rule-set files.
//
//   cidr::IpCidrSet s;
//   s.AddIpCidrForString("10.0.0.0/8");
//   s.Merge();
//   s.IsContain(addr);
//
// Filled and merged on one task; afterwards read-only and shared without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"

namespace core::cidr {

// "version is invalid" and "length is invalid" of the binary form.
extern const Error ErrVersionInvalid;
extern const Error ErrLengthInvalid;

// Both ends belong to the range; both of one family, from not above to.
struct IpRange {
  netip::Addr from;
  netip::Addr to;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

class IpCidrSet {
 public:
  IpCidrSet() = default;

  // Parses a prefix text ("192.0.2.0/24", "2001:db8::/32"); the parser's error is
  // returned as is and nothing is added.
  Error AddIpCidrForString(std::string_view text);
  // Appends the prefix's range (its address masked to the length); an invalid prefix
  // gives "not valid ipcidr range: %s".
  Error AddIpCidr(const netip::Prefix& prefix);
  // Sorts (IPv4 first) and joins overlapping and touching ranges. Call after the last add.
  Error Merge();

  // Whether a merged set holds the address (its zone dropped). An IPv4-mapped IPv6
  // address is IPv6 here: it never lies in an IPv4 range.
  bool IsContain(const netip::Addr& ip) const;
  bool IsContainForString(std::string_view text) const;
  bool MatchIp(const netip::Addr& ip) const { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return rr_.empty(); }
  size_t Size() const { return rr_.size(); }

  // For every range in list order, the fewest prefixes covering exactly it, ascending;
  // a false result from fn ends the walk.
  void Foreach(const std::function<bool(const netip::Prefix&)>& fn) const;
  // The ranges as they are, without copying.
  std::span<const IpRange> ToIPSet() const { return rr_; }

  // The binary form; the writer's state is checked after every write.
  Error WriteBin(std::ostream& out) const;

 private:
  friend Result<IpCidrSet> ReadIpCidrSet(std::istream& in);
  // The merged ranges as plain numbers, for the search: IPv4 ends, and IPv6 ends as
  // (high, low) halves.
  void Index();
  struct V6 {
    uint64_t hi, lo;
    friend auto operator<=>(const V6&, const V6&) = default;
  };
  std::vector<IpRange> rr_;
  std::vector<uint32_t> v4from_, v4to_;
  std::vector<V6> v6from_, v6to_;
};

// Reads the binary form. A short read gives ErrEOF (nothing of the field read) or
// ErrUnexpectedEOF; a range whose ends differ in family or run backwards gives "not
// valid ipcidr range: %s" (from-to). The ranges are sorted and merged once read.
Result<IpCidrSet> ReadIpCidrSet(std::istream& in);

// Reads exactly out.size() bytes: ErrEOF when the stream held none, ErrUnexpectedEOF
// when it held some; shared by the binary-form readers.
Error ReadFull(std::istream& in, std::span<uint8_t> out);
// A signed 64-bit big-endian count.
Result<int64_t> ReadCount(std::istream& in);
Error WriteBytes(std::ostream& out, std::span<const uint8_t> bytes);
Error WriteCount(std::ostream& out, int64_t n);

}  // namespace core::cidr
