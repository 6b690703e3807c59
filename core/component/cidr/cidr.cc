/*
 * Builds, searches and stores sets of IP ranges. Prefixes become first-to-last address ranges in
 * rr_; Merge checks, sorts and joins them, then has Index copy the ends into flat arrays.
 * IsContain searches only those arrays, so ranges added since the last Merge are not found, while
 * Foreach and WriteBin walk rr_ itself. ReadIpCidrSet fills rr_ from a stream and passes through
 * the same Merge, so input in any order ends up sorted and disjoint.
 */
#include "core/component/cidr/cidr.h"

#include <algorithm>
#include <array>

namespace core::cidr {

const Error ErrVersionInvalid = Error::New("version is invalid");
const Error ErrLengthInvalid = Error::New("length is invalid");

namespace {

using U128 = unsigned __int128;

// An address as (family, value): IPv4 orders before IPv6, the zone plays no part.
struct Key {
  // Must stay the first member: the defaulted comparison goes in declaration order, and false
  // before true puts IPv4 first.
  bool v6;
  U128 v;
  friend auto operator<=>(const Key&, const Key&) = default;
};

// Anything that is not IPv4 is keyed as IPv6, so validity has to be checked before the key is
// relied on.
Key KeyOf(const netip::Addr& a) {
  if (a.Is4()) return {false, static_cast<U128>(a.Lo() & 0xffffffffu)};
  return {true, (static_cast<U128>(a.Hi()) << 64) | a.Lo()};
}

// The inverse of KeyOf: for IPv4, 0x0a000005 gives 10.0.0.5.
netip::Addr AddrOf(bool v6, U128 v) {
  if (!v6) {
    const auto x = static_cast<uint32_t>(v);
    return netip::Addr::From4({static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                               static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
  }
  std::array<uint8_t, 16> b{};
  // Fills from the last byte backwards, taking the lowest 8 bits each turn, which leaves the bytes
  // in network order.
  for (int i = 15; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return netip::Addr::From16(b);
}

// Caps the ranges accepted from a stream: 256 MiB at 32 bytes each is 8388608 ranges.
constexpr int64_t kMaxFormBytes = int64_t{256} << 20;

}  // namespace


Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return p.error();
  return AddIpCidr(*p);
}

Error IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid()) return Errorf("not valid ipcidr range: %s", prefix.String());
  const netip::Prefix m = prefix.Masked();
  const Key from = KeyOf(m.GetAddr());
  const int width = from.v6 ? 128 : 32;
  const int host = width - m.Bits();
  // Shifting a 128-bit value by 128 is undefined, so ::/0 takes the all-ones value directly.
  const U128 span = host >= 128 ? ~U128{0} : ((U128{1} << host) - 1);
  rr_.push_back({AddrOf(from.v6, from.v), AddrOf(from.v6, from.v | span)});
  return {};
}

Error IpCidrSet::Merge() {
  // Every range is checked before anything moves, so an error leaves the list and the search
  // arrays untouched.
  for (const IpRange& r : rr_) {
    if (!r.from.IsValid() || !r.to.IsValid() || r.from.Is4() != r.to.Is4() || KeyOf(r.to) < KeyOf(r.from)) {
      return Errorf("not valid ipcidr range: %s-%s", r.from.String(), r.to.String());
    }
  }
  // Ordering by start means each range can only meet the last one kept, so a single pass is enough
  // to join them.
  std::sort(rr_.begin(), rr_.end(), [](const IpRange& a, const IpRange& b) {
    const Key af = KeyOf(a.from), bf = KeyOf(b.from);
    if (af != bf) return af < bf;
    return KeyOf(a.to) < KeyOf(b.to);
  });
  std::vector<IpRange> out;
  out.reserve(rr_.size());
  for (IpRange& r : rr_) {
    if (!out.empty()) {
      IpRange& last = out.back();
      const Key end = KeyOf(last.to), start = KeyOf(r.from);
      // The highest address of a family has no successor, so a range ending there can be joined
      // only by overlap.
      const U128 top = end.v6 ? ~U128{0} : U128{0xffffffffu};
      // Same family and the start at or right after the last end: join.
      if (end.v6 == start.v6 && (start.v <= end.v || (end.v != top && start.v == end.v + 1))) {
        if (end < KeyOf(r.to)) last.to = r.to;
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  rr_ = std::move(out);
  Index();
  return {};
}

// Entry i of a "from" array and entry i of its "to" array describe the same range. The arrays
// inherit their order from rr_, so this has to run after the sorted list is in place; clearing
// first lets Merge be called again.
void IpCidrSet::Index() {
  v4from_.clear(), v4to_.clear(), v6from_.clear(), v6to_.clear();
  for (const IpRange& r : rr_) {
    if (r.from.Is4()) {
      v4from_.push_back(static_cast<uint32_t>(r.from.Lo()));
      v4to_.push_back(static_cast<uint32_t>(r.to.Lo()));
    } else {
      v6from_.push_back({r.from.Hi(), r.from.Lo()});
      v6to_.push_back({r.to.Hi(), r.to.Lo()});
    }
  }
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  // The last range starting at or below the address holds it, if any does.
  if (ip.Is4()) {
    const auto v = static_cast<uint32_t>(ip.Lo());
    auto it = std::upper_bound(v4from_.begin(), v4from_.end(), v);
    return it != v4from_.begin() && v <= v4to_[static_cast<size_t>(it - v4from_.begin()) - 1];
  }
  if (!ip.Is6()) return false;
  const V6 v{ip.Hi(), ip.Lo()};  // the zone plays no part
  auto it = std::upper_bound(v6from_.begin(), v6from_.end(), v);
  return it != v6from_.begin() && !(v6to_[static_cast<size_t>(it - v6from_.begin()) - 1] < v);
}

// Text that does not parse gives false, the same answer as an address outside the set.
bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto a = netip::ParseAddr(text);
  return a && IsContain(*a);
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& fn) const {
  for (const IpRange& r : rr_) {
    const Key f = KeyOf(r.from), t = KeyOf(r.to);
    const int width = f.v6 ? 128 : 32;
    U128 a = f.v;
    for (;;) {
      // The largest aligned block starting at a that ends within the range.
      int k = 0;
      while (k < width) {
        const int nk = k + 1;
        const U128 mask = nk == 128 ? ~U128{0} : (U128{1} << nk) - 1;
        // Stops when a is not aligned to the larger block or the block would pass the end.
        // Comparing with t.v - a avoids the overflow that a + mask could have.
        if ((a & mask) != 0 || mask > t.v - a) break;
        k = nk;
      }
      if (!fn(netip::Prefix::From(AddrOf(f.v6, a), width - k))) return;
      const U128 last = k >= 128 ? ~U128{0} : a + ((U128{1} << k) - 1);
      // Leaves before the increment, since the address after an all-ones IPv6 end would wrap to
      // zero and the walk would start over.
      if (last >= t.v) break;
      a = last + 1;
    }
  }
}

Error WriteBytes(std::ostream& out, std::span<const uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) return Error::New("write failed");
  return {};
}

Error WriteCount(std::ostream& out, int64_t n) {
  std::array<uint8_t, 8> b{};
  const auto u = static_cast<uint64_t>(n);
  // Highest byte first: a count of 2 becomes seven zero bytes and then 0x02.
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return WriteBytes(out, b);
}

// An empty request succeeds even at the end of the stream. Asking for 8 bytes where 4 remain gives
// ErrUnexpectedEOF.
Error ReadFull(std::istream& in, std::span<uint8_t> out) {
  if (out.empty()) return {};
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  const auto got = static_cast<size_t>(in.gcount());
  if (got == out.size()) return {};
  return got == 0 ? ErrEOF : ErrUnexpectedEOF;
}

Result<int64_t> ReadCount(std::istream& in) {
  std::array<uint8_t, 8> b{};
  if (Error e = ReadFull(in, b)) return e;
  uint64_t u = 0;
  for (uint8_t x : b) u = (u << 8) | x;
  // The cast brings the sign back, so a negative count reaches the caller, who has to check the
  // range.
  return static_cast<int64_t>(u);
}

Error IpCidrSet::WriteBin(std::ostream& out) const {
  const uint8_t version = 1;
  if (Error e = WriteBytes(out, {&version, 1})) return e;
  if (Error e = WriteCount(out, static_cast<int64_t>(rr_.size()))) return e;
  for (const IpRange& r : rr_) {
    for (const netip::Addr* a : {&r.from, &r.to}) {
      // IPv4 goes out IPv4-mapped.
      if (Error e = WriteBytes(out, a->As16())) return e;
    }
  }
  return {};
}

Result<IpCidrSet> ReadIpCidrSet(std::istream& in) {
  uint8_t version = 0;
  if (Error e = ReadFull(in, {&version, 1})) return e;
  if (version != 1) return ErrVersionInvalid;
  auto n = ReadCount(in);
  if (!n) return n.error();
  if (*n <= 0 || *n > kMaxFormBytes / 32) return ErrLengthInvalid;
  IpCidrSet s;
  // Grown as ranges arrive: the count alone sizes nothing.
  for (int64_t i = 0; i < *n; ++i) {
    std::array<uint8_t, 32> b{};
    // Both ends are read as one field, so a stream ending exactly between two ranges gives ErrEOF,
    // and one ending inside a range gives ErrUnexpectedEOF.
    if (Error e = ReadFull(in, b)) return e;
    std::array<uint8_t, 16> from{}, to{};
    std::copy_n(b.begin(), 16, from.begin());
    std::copy_n(b.begin() + 16, 16, to.begin());
    // Each end is unmapped on its own. If only one of them is IPv4-mapped, the families differ and
    // Merge rejects the range.
    s.rr_.push_back({netip::Addr::From16(from).Unmap(), netip::Addr::From16(to).Unmap()});
  }
  if (Error e = s.Merge()) return e;
  return s;
}

}  // namespace core::cidr
