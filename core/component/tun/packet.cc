/*
 * Reads, rewrites and builds raw IPv4 and IPv6 packets in byte buffers and keeps their checksums
 * in step. Parse turns bytes into a Packet of fields and offsets; the in-place editors then index
 * the buffer by those offsets, so they need the Packet that describes that same buffer. Rewrite
 * adjusts checksums from the words it changes, while the other editors and both builders sum
 * afresh through FixChecksums. No state is kept between calls.
 */
#include "core/component/tun/packet.h"

#include <array>
#include <cstring>

namespace core::tun {
namespace {

uint16_t Be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
void Put16(std::span<uint8_t> d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

// Carries are left unfolded in the upper half: even 65535 bytes make 32768 words, whose sum stays
// below 2^32. An odd last byte counts as the high half of a word, so 01 02 03 adds 0x0102 + 0x0300
// = 0x0402.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i] << 8);
  return sum;
}

uint32_t PseudoSum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto, size_t l4len) {
  uint32_t s = 0;
  if (src.Is4()) {
    auto a = src.As4(), b = dst.As4();
    s = Sum(a, s);
    s = Sum(b, s);
    s += proto;
    s += static_cast<uint32_t>(l4len);
  } else {
    auto a = src.As16(), b = dst.As16();
    s = Sum(a, s);
    s = Sum(b, s);
    // The IPv6 pseudo-header has a 32-bit length, so both halves are added as words.
    s += static_cast<uint32_t>(l4len >> 16) + static_cast<uint32_t>(l4len & 0xffff);
    s += proto;
  }
  return s;
}

// Recomputes the IPv4 header checksum and the transport checksum.
void FixChecksums(std::span<uint8_t> d, const Packet& p) {
  if (p.version == 4) {
    // The field must be zero while the header is summed, or its old value would count.
    Put16(d, 10, 0);
    Put16(d, 10, Checksum(d.subspan(0, p.l4Offset)));
  }
  std::span<uint8_t> l4 = d.subspan(p.l4Offset, p.length - p.l4Offset);
  size_t at = 0;
  bool pseudo = true;
  switch (p.protocol) {
    case kProtoTCP: at = 16; break;
    case kProtoUDP: at = 6; break;
    case kProtoICMP: at = 2; pseudo = false; break;
    case kProtoICMPv6: at = 2; break;
    default: return;
  }
  Put16(l4, at, 0);
  // The addresses come from p, not from the bytes, so p must already hold those the packet now
  // carries.
  uint32_t start = pseudo ? PseudoSum(p.src, p.dst, p.protocol, l4.size()) : 0;
  uint16_t c = Checksum(l4, start);
  // Zero in a UDP checksum field means that none was sent; 0xffff is the same value in ones'
  // complement.
  if (p.protocol == kProtoUDP && c == 0) c = 0xffff;
  Put16(l4, at, c);
}

void PutAddr(std::span<uint8_t> d, size_t at, const netip::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(d.data() + at, b.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(d.data() + at, b.data(), 16);
  }
}

}  // namespace

// The carry is folded until none is left, since one pass can make another: 0x1ffff gives 0x10000,
// then 1, and the result is 0xfffe. Data that includes its own correct checksum gives 0.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t s = Sum(data, 0);
  s += sum;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

std::optional<Packet> Parse(std::span<const uint8_t> d) {
  Packet p;
  if (d.empty()) return std::nullopt;
  p.version = d[0] >> 4;
  if (p.version == 4) {
    if (d.size() < 20) return std::nullopt;
    // The header length counts 4-byte words: 0x45 gives 5 * 4 = 20.
    size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
    p.length = Be16(d, 2);
    // A length below the header's would make `room` wrap around further down.
    if (ihl < 20 || p.length < ihl || p.length > d.size()) return std::nullopt;
    // The mask takes the more-fragments bit and the 13-bit offset; don't-fragment (0x4000) passes.
    if (Be16(d, 6) & 0x3fff) return std::nullopt;  // a fragment
    p.protocol = d[9];
    p.src = netip::Addr::From4({d[12], d[13], d[14], d[15]});
    p.dst = netip::Addr::From4({d[16], d[17], d[18], d[19]});
    p.l4Offset = ihl;
  } else if (p.version == 6) {
    if (d.size() < 40) return std::nullopt;
    p.length = 40 + static_cast<size_t>(Be16(d, 4));
    if (p.length > d.size()) return std::nullopt;
    // An extension header's number lands here too and falls to the default case below.
    p.protocol = d[6];
    std::array<uint8_t, 16> a{}, b{};
    std::memcpy(a.data(), d.data() + 8, 16);
    std::memcpy(b.data(), d.data() + 24, 16);
    p.src = netip::Addr::From16(a);
    p.dst = netip::Addr::From16(b);
    p.l4Offset = 40;
  } else {
    return std::nullopt;
  }
  size_t room = p.length - p.l4Offset;
  auto l4 = d.subspan(p.l4Offset, room);
  switch (p.protocol) {
    case kProtoTCP: {
      if (room < 20) return std::nullopt;
      // The upper four bits count 4-byte words, so 0x50 gives 20; the bounds keep payloadOffset
      // within the packet.
      size_t off = static_cast<size_t>(l4[12] >> 4) * 4;
      if (off < 20 || off > room) return std::nullopt;
      p.srcPort = Be16(l4, 0);
      p.dstPort = Be16(l4, 2);
      p.tcpFlags = l4[13];
      p.payloadOffset = p.l4Offset + off;
      break;
    }
    case kProtoUDP: {
      if (room < 8) return std::nullopt;
      size_t len = Be16(l4, 4);
      if (len < 8 || len > room) return std::nullopt;
      p.length = p.l4Offset + len;  // what follows the datagram is padding
      p.srcPort = Be16(l4, 0);
      p.dstPort = Be16(l4, 2);
      p.payloadOffset = p.l4Offset + 8;
      break;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      // True when the protocol belongs to the other IP version.
      if ((p.protocol == kProtoICMP) != (p.version == 4)) return std::nullopt;
      if (room < 8) return std::nullopt;
      p.icmpType = l4[0];
      p.icmpCode = l4[1];
      // Read for every ICMP type, but an identifier only in echo messages.
      p.icmpID = Be16(l4, 4);
      p.payloadOffset = p.l4Offset + 8;
      break;
    }
    default:
      return std::nullopt;
  }
  return p;
}

namespace {

// Adds the 16-bit words of `bytes` to an incremental checksum update (RFC 1624):
// the old words negated, the new ones as they are.
void AddWords(uint32_t& sum, std::span<const uint8_t> bytes, bool negate) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint16_t w = static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
    sum += negate ? static_cast<uint16_t>(~w) : w;
  }
}

// Takes the complement off, adds the delta, folds and complements again. A word going from 0x0050
// to 0x0051 has the delta 0xffaf + 0x0051 = 0x10000, which turns checksum 0x1234 into 0x1233.
uint16_t Adjust(uint16_t checksum, uint32_t delta) {
  uint32_t s = static_cast<uint16_t>(~checksum) + delta;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

}  // namespace

bool Rewrite(std::span<uint8_t> d, const Packet& p, const netip::AddrPort& src, const netip::AddrPort& dst,
             bool partial) {
  bool v4 = p.version == 4;
  // Everything is checked before the first write, so a refused packet stays as it was.
  if (src.GetAddr().Is4() != v4 || dst.GetAddr().Is4() != v4 || d.size() < p.length) return false;
  // The two addresses lie side by side, so one span covers both.
  const size_t addrAt = v4 ? 12 : 8, addrLen = v4 ? 8 : 32;
  const bool ports = p.protocol == kProtoTCP || p.protocol == kProtoUDP;
  // The checksums are updated for the changed words only, so that the payload is
  // never summed again (and a packet that came with a bad checksum keeps one).
  uint32_t addrDelta = 0, portDelta = 0;
  // The old words must be taken before the writes below replace them.
  AddWords(addrDelta, d.subspan(addrAt, addrLen), true);
  if (ports) AddWords(portDelta, d.subspan(p.l4Offset, 4), true);
  PutAddr(d, addrAt, src.GetAddr());
  PutAddr(d, addrAt + addrLen / 2, dst.GetAddr());
  if (ports) {
    Put16(d, p.l4Offset, src.Port());
    Put16(d, p.l4Offset + 2, dst.Port());
  }
  AddWords(addrDelta, d.subspan(addrAt, addrLen), false);
  if (ports) AddWords(portDelta, d.subspan(p.l4Offset, 4), false);
  // The IPv4 header holds no ports, so the address delta is enough.
  if (v4) Put16(d, 10, Adjust(Be16(d, 10), addrDelta));
  size_t at = 0;
  bool pseudo = true;
  switch (p.protocol) {
    case kProtoTCP: at = 16; break;
    case kProtoUDP: at = 6; break;
    case kProtoICMPv6: at = 2; break;
    case kProtoICMP: at = 2; pseudo = false; break;
    default: return true;
  }
  const size_t c = p.l4Offset + at;
  uint16_t old = Be16(d, c);
  // Adjust expects a complemented checksum, so the plain sum is complemented on the way in and
  // out.
  if (partial && (p.protocol == kProtoTCP || p.protocol == kProtoUDP)) {
    // A sum, not its complement: the ports are summed when the kernel completes it.
    Put16(d, c, static_cast<uint16_t>(~Adjust(static_cast<uint16_t>(~old), addrDelta)));
    return true;
  }
  if (p.protocol == kProtoUDP && v4 && old == 0) return true;  // sent without a checksum
  // For ICMP both terms are zero and Adjust returns the old value.
  uint16_t now = Adjust(old, (pseudo ? addrDelta : 0) + portDelta);
  if (p.protocol == kProtoUDP && now == 0) now = 0xffff;
  Put16(d, c, now);
  return true;
}

void SetChecksums(std::span<uint8_t> data, const Packet& p) { FixChecksums(data, p); }

bool MakeEchoReply(std::span<uint8_t> d, const Packet& p) {
  if (!p.IsEchoRequest() || d.size() < p.length) return false;
  bool v4 = p.version == 4;
  // p holds copies of the addresses, so this write does not disturb the next.
  PutAddr(d, v4 ? 12 : 8, p.dst);
  PutAddr(d, v4 ? 16 : 24, p.src);
  if (v4) d[8] = 64;  // a fresh TTL
  else d[7] = 64;
  d[p.l4Offset] = v4 ? 0 : 129;
  Packet q = p;
  std::swap(q.src, q.dst);
  FixChecksums(d, q);
  return true;
}

// The message type is not checked: the caller must know that bytes 4 and 5 hold an identifier.
bool SetEchoID(std::span<uint8_t> d, const Packet& p, uint16_t id) {
  if ((p.protocol != kProtoICMP && p.protocol != kProtoICMPv6) || d.size() < p.length) return false;
  Put16(d, p.l4Offset + 4, id);
  FixChecksums(d, p);
  return true;
}

std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload) {
  bool v4 = src.GetAddr().Is4();
  size_t ipLen = v4 ? 20 : 40;
  size_t total = ipLen + 8 + payload.size();
  // The UDP length and the IPv4 total length are 16-bit fields, so a payload may have up to 65507
  // bytes over IPv4 and 65527 over IPv6; beyond that the result is empty.
  if (8 + payload.size() > 0xffff || (v4 && total > 0xffff)) return {};
  std::vector<uint8_t> out(total);
  std::span<uint8_t> d(out);
  if (v4) {
    d[0] = 0x45;
    Put16(d, 2, static_cast<uint16_t>(total));
    d[8] = 64;
    d[9] = kProtoUDP;
  } else {
    d[0] = 0x60;
    Put16(d, 4, static_cast<uint16_t>(8 + payload.size()));
    d[6] = kProtoUDP;
    d[7] = 64;
  }
  Put16(d, ipLen + 4, static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + ipLen + 8, payload.data(), payload.size());
  PutAddr(d, v4 ? 12 : 8, src.GetAddr());
  PutAddr(d, v4 ? 16 : 24, dst.GetAddr());
  Put16(d, ipLen, src.Port());
  Put16(d, ipLen + 2, dst.Port());
  // Filled by hand with what FixChecksums reads; it takes the ports from the bytes.
  Packet p;
  p.version = v4 ? 4 : 6;
  p.protocol = kProtoUDP;
  p.src = src.GetAddr();
  p.dst = dst.GetAddr();
  p.length = total;
  p.l4Offset = ipLen;
  p.payloadOffset = ipLen + 8;
  FixChecksums(d, p);
  return out;
}

std::vector<uint8_t> BuildICMP(const netip::Addr& src, const netip::Addr& dst, std::span<const uint8_t> message) {
  bool v4 = src.Is4();
  size_t ipLen = v4 ? 20 : 40;
  size_t total = ipLen + message.size();
  // Eight bytes is also the least Parse accepts for ICMP, and it makes sure the checksum field
  // exists.
  if (message.size() < 8 || total > 0xffff || src.Is4() != dst.Is4()) return {};
  std::vector<uint8_t> out(total);
  std::span<uint8_t> d(out);
  uint8_t proto = v4 ? kProtoICMP : kProtoICMPv6;
  if (v4) {
    d[0] = 0x45;
    Put16(d, 2, static_cast<uint16_t>(total));
    d[8] = 64;
    d[9] = proto;
  } else {
    d[0] = 0x60;
    Put16(d, 4, static_cast<uint16_t>(message.size()));
    d[6] = proto;
    d[7] = 64;
  }
  PutAddr(d, v4 ? 12 : 8, src);
  PutAddr(d, v4 ? 16 : 24, dst);
  std::memcpy(out.data() + ipLen, message.data(), message.size());
  Packet p;
  p.version = v4 ? 4 : 6;
  p.protocol = proto;
  p.src = src;
  p.dst = dst;
  p.length = total;
  p.l4Offset = ipLen;
  // Replaces whatever checksum the caller's message carried, so a message may be edited before it
  // is passed in.
  FixChecksums(d, p);
  return out;
}

}  // namespace core::tun
