/*
 * Parses, formats, classifies, compares and hashes IP addresses, address-port pairs and prefixes,
 * and converts addresses to and from Asio. An address is a kind plus two 64-bit halves; IPv4 sits
 * in the same bits as its IPv4-mapped IPv6 form, so one set of shifts and masks serves both
 * families and only the kind tells them apart. ParseAddr picks the family parser, and the port and
 * prefix parsers build on it. Malformed text comes back as an Error, while operations without a
 * meaningful answer return a default object.
 */
#include "core/common/netip/netip.h"

#include <net/if.h>

#include <charconv>

#include "core/common/format/format.h"

namespace core::netip {
namespace {

constexpr uint64_t kV4MappedPrefix = 0x0000ffff00000000ULL;

Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error::New(std::move(text));
}

// Parses the dotted-decimal IPv4 text in[off, end) into four bytes.
Error ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // val is the current octet, digLen its digits so far, and pos the number of octets already
  // stored at a dot.
  int val = 0, pos = 0, digLen = 0;
  const std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digLen == 1 && val == 0) return ParseAddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digLen;
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digLen = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Three dots must have been seen; the last octet has no dot after it and is stored here. Empty
  // text also ends up here, with pos 0.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (Error e = ParseIPv4Fields(s, 0, s.size(), f.data())) return e;
  return Addr::From4(f);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, two bytes per group, with i as the next free byte. ellipsis remembers
// the byte index where "::" stood, or -1, and the gap is opened only at the end, once the number
// of missing bytes is known.
Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off first, so its characters are not read as address text.
  if (size_t p = s.find('%'); p != std::string_view::npos) {
    zone = s.substr(p + 1);
    s = s.substr(0, p);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexVal(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return ParseAddrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return ParseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return ParseAddrError(in, "each colon-separated field must have at least one digit", s);
    // A dot means the digits just read as hex were really the first decimal octet. s still starts
    // at that group, so acc is dropped and the text is read again as IPv4.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return ParseAddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ParseAddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error e = ParseIPv4Fields(in, end - s.size(), end, &ip[static_cast<size_t>(i)])) return e;
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left when 16 bytes were filled too early, as with a ninth group.
  if (!s.empty()) return ParseAddrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    const int n = 16 - i;
    // Moves the bytes after "::" to the end, last one first because the ranges can overlap. For
    // "fe80::1", i is 4 and ellipsis is 2, so n is 12: bytes 2 and 3 go to 14 and 15, and bytes 2
    // to 13 become zero.
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return ParseAddrError(in, "the :: must expand to at least one field of zeros", in);
  }
  return Addr::From16(ip).WithZone(zone);
}

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes the dotted quad of b into p (room for 15 characters); returns the end.
char* PutDotted4(char* p, const std::array<uint8_t, 4>& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = std::to_chars(p, p + 3, b[i]).ptr;
  }
  return p;
}

// Lowercase without leading zeros; the test for shift 0 makes a zero value still print one digit.
// 0x0db8 gives "db8".
void AppendHex16(std::string& out, uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int d = (v >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      out.push_back(kHex[d]);
      started = true;
    }
  }
}

// Mask with the top `bits` of 128 set, as (hi, lo).
std::pair<uint64_t, uint64_t> Mask6(int bits) {
  // The ends and 64 are handled apart because shifting a 64-bit value by 64 is undefined. IPv4
  // callers add 96 first: a /8 becomes 104, giving hi all ones and lo 0xffffffffff000000, which
  // covers the mapped prefix and the first octet.
  if (bits <= 0) return {0, 0};
  if (bits >= 128) return {~0ULL, ~0ULL};
  if (bits <= 64) return {bits == 64 ? ~0ULL : ~(~0ULL >> bits), 0};
  return {~0ULL, ~(~0ULL >> (bits - 64))};
}

// Digits only, with no sign or space; leading zeros are accepted. out is left alone on failure.
// Checking max after each digit stops a long port early, but a max close to 2^64 needs the caller
// to bound the length.
bool ParseDecimalStrict(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = v;
  return true;
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  const uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  return Addr(Kind::k4, 0, kV4MappedPrefix | v);
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<size_t>(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<size_t>(i)];
  return Addr(Kind::k6, hi, lo);
}

// The length chooses the family; anything but 4 or 16 bytes gives a default Addr.
Addr Addr::FromSlice(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < 16; ++i) a[i] = b[i];
    return From16(a);
  }
  return Addr();
}

Addr Addr::IPv6Loopback() { return Addr(Kind::k6, 0, 1); }

// Group 0 is the most significant. Group 5 is in lo_, shifted down by 32.
uint16_t Addr::V6u16(int i) const {
  const uint64_t half = i < 4 ? hi_ : lo_;
  return static_cast<uint16_t>(half >> ((3 - (i % 4)) * 16));
}

uint8_t Addr::V6(int i) const {
  const uint64_t half = i < 8 ? hi_ : lo_;
  return static_cast<uint8_t>(half >> ((7 - (i % 8)) * 8));
}

// The kind test matters: a plain IPv4 address holds the same bits.
bool Addr::Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }

// Only the kind changes, since the bits already match. The zone is not carried over.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return Addr(Kind::k4, 0, lo_);
}

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::k4: return 32;
    case Kind::k6: return 128;
    default: return 0;
  }
}

// Has no effect on anything but IPv6; an empty zone removes the current one.
Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

bool Addr::IsLoopback() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.V4(0) == 127;
  if (ip.Is6()) return ip.hi_ == 0 && ip.lo_ == 1;
  return false;
}

bool Addr::IsPrivate() const {
  const Addr ip = Unmap();
  if (ip.Is4()) {
    return ip.V4(0) == 10 || (ip.V4(0) == 172 && (ip.V4(1) & 0xf0) == 16) || (ip.V4(0) == 192 && ip.V4(1) == 168);
  }
  if (ip.Is6()) return (ip.V6(0) & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool Addr::IsMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.V4(0) & 0xf0) == 0xe0;
  if (ip.Is6()) return (ip.hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.V4(0) == 169 && ip.V4(1) == 254;
  if (ip.Is6()) return ip.V6u16(0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return ip.V4(0) == 224 && ip.V4(1) == 0 && ip.V4(2) == 0;
  if (ip.Is6()) return (ip.hi_ >> 48) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const { return Is6() && !Is4In6() && (hi_ >> 48) == 0xff01; }

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr ip = Unmap();
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  Addr a = *this;
  if (!IsValid()) return Addr();
  // Carries into the upper half when the lower one wraps.
  if (++a.lo_ == 0) ++a.hi_;
  if (Is4()) {
    if ((a.lo_ >> 32) != 0xffff || a.hi_ != 0) return Addr();
  } else if (a.hi_ == 0 && a.lo_ == 0) {
    return Addr();
  }
  return a;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  if (Is4()) {
    if ((lo_ & 0xffffffffULL) == 0) return Addr();
  } else if (hi_ == 0 && lo_ == 0) {
    return Addr();
  }
  Addr a = *this;
  if (a.lo_-- == 0) --a.hi_;
  return a;
}

// Also accepts IPv4-mapped IPv6; other addresses give four zero bytes, the same as 0.0.0.0.
std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {V4(0), V4(1), V4(2), V4(3)};
}

// IPv4 comes out in mapped form: ten zero bytes, ff ff, then the four octets. An invalid address
// gives all zeros.
std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b{};
  if (!IsValid()) return b;
  for (int i = 0; i < 16; ++i) b[static_cast<size_t>(i)] = V6(i);
  return b;
}

// The size tells the kind: 4, 16, or 0 for an invalid address. A mapped address keeps its 16
// bytes.
std::vector<uint8_t> Addr::AsSlice() const {
  if (Is4()) {
    auto b = As4();
    return {b.begin(), b.end()};
  }
  if (Is6()) {
    auto b = As16();
    return {b.begin(), b.end()};
  }
  return {};
}

Result<Prefix> Addr::GetPrefix(int bits) const {
  if (bits < 0) return Error::New("negative Prefix bits");
  int effective = bits;
  switch (kind_) {
    case Kind::kInvalid: return Prefix();
    case Kind::k4:
      if (bits > 32) return Error::New("prefix length " + std::to_string(bits) + " too large for IPv4");
      // IPv4 occupies the last 32 of the 128 bits, so the mask must also cover the 96 before them.
      // The Prefix keeps the family's own bit count.
      effective += 96;
      break;
    case Kind::k6:
      if (bits > 128) return Error::New("prefix length " + std::to_string(bits) + " too large for IPv6");
      break;
  }
  auto [mh, ml] = Mask6(effective);
  Addr a(kind_, hi_ & mh, lo_ & ml);
  return Prefix(std::move(a), bits);
}

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid: return "invalid IP";
    case Kind::k4: {
      char buf[16];
      return std::string(buf, PutDotted4(buf, As4()));
    }
    case Kind::k6: break;
  }
  if (Is4In6()) {
    out = "::ffff:" + Unmap().String();
  } else {
    // Finds the longest run of at least two zero groups as [zeroStart, zeroEnd). The strict
    // comparison keeps the first of equal runs, so 1:0:0:2:0:0:3:4 prints as 1::2:0:0:3:4. The
    // initial 255 matches no index, so without a run nothing is shortened.
    int zeroStart = 255, zeroEnd = 255;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && V6u16(j) == 0) ++j;
      if (const int l = j - i; l >= 2 && l > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the group after the run, which is written without another colon. A run reaching
        // the end, as in fe80::, has none.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out.push_back(':');
      }
      AppendHex16(out, V6u16(i));
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::string Addr::StringExpanded() const {
  if (!Is6()) return String();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i) out.push_back(':');
    const uint16_t v = V6u16(i);
    for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

int Addr::Compare(const Addr& o) const {
  const int f1 = BitLen(), f2 = o.BitLen();
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  if (Is6()) {
    const int c = zone_.compare(o.zone_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return 0;
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) {
    // One allocation: the address and the port written side by side.
    char buf[24];
    char* p = PutDotted4(buf, addr_.As4());
    *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, port_).ptr;
    return std::string(buf, p);
  }
  std::string out = "[" + addr_.String() + "]";
  out.push_back(':');
  AppendDecimal(out, port_);
  return out;
}

int AddrPort::Compare(const AddrPort& o) const {
  if (int c = addr_.Compare(o.addr_); c != 0) return c;
  return port_ == o.port_ ? 0 : (port_ < o.port_ ? -1 : 1);
}

// A length that does not fit the address is stored as -1 rather than reported. The zone is
// removed, but host bits stay until Masked is called.
Prefix Prefix::From(const Addr& addr, int bits) {
  if (bits < 0 || bits > addr.BitLen()) bits = -1;
  return Prefix(addr.WithZone(""), bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto r = addr_.GetPrefix(bits_);
  return r.ok() ? *r : Prefix();
}

bool Prefix::Contains(const Addr& ip) const {
  // An address with a zone is in no prefix.
  if (!IsValid() || !ip.Zone().empty()) return false;
  const int f1 = addr_.BitLen(), f2 = ip.BitLen();
  if (f1 == 0 || f2 == 0 || f1 != f2) return false;
  auto [mh, ml] = Mask6(ip.Is4() ? bits_ + 96 : bits_);
  // XOR leaves the differing bits and the mask keeps those inside the prefix, so host bits in the
  // prefix's own address do not matter.
  return ((ip.hi_ ^ addr_.hi_) & mh) == 0 && ((ip.lo_ ^ addr_.lo_) & ml) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  const int minBits = std::min(bits_, o.bits_);
  if (minBits == 0) return true;
  auto a = addr_.GetPrefix(minBits);
  auto b = o.addr_.GetPrefix(minBits);
  if (!a.ok() || !b.ok()) return false;
  return a->GetAddr() == b->GetAddr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return ParseIPv4(s);
      case ':': return ParseIPv6(s);
      case '%': return ParseAddrError(s, "missing IPv6 address");
      default: break;
    }
  }
  return ParseAddrError(s, "unable to parse IP");
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon separates the port, since an IPv6 address has colons of its own.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint64_t p = 0;
  if (!ParseDecimalStrict(port, 0xFFFF, p)) {
    return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
  }
  auto addr = ParseAddr(ip);
  if (!addr.ok()) return addr.error();
  if (v6 && addr->Is4()) {
    return Error::New("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses");
  }
  // Without this, "::1:80" would quietly be read as ::1 with port 80.
  if (!v6 && addr->Is6()) {
    return Error::New("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(std::move(*addr), static_cast<uint16_t>(p));
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg));
  };
  const size_t i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, i));
  if (!ip.ok()) return fail(ip.error().Text());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bitsStr = s.substr(i + 1);
  // Refuses leading zeros, so "/0" passes and "/08" does not. The limit of 18 digits keeps the
  // value below 2^64, which the max given to ParseDecimalStrict could not ensure.
  bool digits = !bitsStr.empty() && bitsStr.size() <= 18 && (bitsStr.size() == 1 || bitsStr[0] != '0');
  for (char c : bitsStr) digits = digits && c >= '0' && c <= '9';
  if (!digits) return fail("bad bits after slash: " + Quote(bitsStr));
  uint64_t bits = 0;
  ParseDecimalStrict(bitsStr, ~0ULL, bits);
  // Compared as 64-bit before the cast to int, which could otherwise turn a huge length into a
  // small one.
  if (bits > static_cast<uint64_t>(ip->BitLen())) return fail("prefix length out of range");
  return Prefix::From(*ip, static_cast<int>(bits));
}

// Splits text only: the host may be a name, and the port may be empty or non-numeric. "[::1]:80"
// gives "::1" and "80", without the brackets.
Result<HostPort> SplitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    std::string text(why);
    if (!hp.empty()) text = "address " + std::string(hp) + ": " + text;
    return Error::New(std::move(text));
  };
  size_t j = 0, k = 0;
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // The closing bracket must stand right before the last colon. "[::1]:80:1" has too many
    // colons, while "[::1]x:80" has no port directly after the bracket.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // j and k step over the bracket pair already used, so the checks below catch only stray ones.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

// A colon in the host calls for brackets, which SplitHostPort takes off again.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

boost::asio::ip::address ToAsio(const Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  if (a.Is6()) {
    unsigned long scope = 0;
    if (std::string_view z = a.Zone(); !z.empty()) {
      uint64_t n = 0;
      // A numeric zone is taken as the scope id itself; other text is looked up as an interface
      // name. An unknown name gives 0, the same as no zone.
      if (ParseDecimalStrict(z, 0xFFFFFFFFULL, n)) {
        scope = static_cast<unsigned long>(n);
      } else {
        scope = if_nametoindex(std::string(z).c_str());
      }
    }
    return boost::asio::ip::address_v6(a.As16(), static_cast<boost::asio::ip::scope_id_type>(scope));
  }
  return boost::asio::ip::address();
}

Addr FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return Addr::From4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  Addr out = Addr::From16(v6.to_bytes());
  if (const auto scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE] = {};
    // Prefers the interface name and falls back to the number, which ToAsio can read back.
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) {
      out = out.WithZone(name);
    } else {
      out = out.WithZone(std::to_string(scope));
    }
  }
  return out;
}

}  // namespace core::netip

size_t std::hash<core::netip::Addr>::operator()(const core::netip::Addr& a) const noexcept {
  size_t h = std::hash<uint64_t>()(a.Hi());
  h ^= std::hash<uint64_t>()(a.Lo()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(a.BitLen()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  if (!a.Zone().empty()) h ^= std::hash<std::string_view>()(a.Zone()) + (h << 6) + (h >> 2);
  return h;
}

size_t std::hash<core::netip::AddrPort>::operator()(const core::netip::AddrPort& a) const noexcept {
  size_t h = std::hash<core::netip::Addr>()(a.GetAddr());
  return h ^ (std::hash<uint16_t>()(a.Port()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

size_t std::hash<core::netip::Prefix>::operator()(const core::netip::Prefix& p) const noexcept {
  size_t h = std::hash<core::netip::Addr>()(p.GetAddr());
  return h ^ (std::hash<int>()(p.Bits()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
