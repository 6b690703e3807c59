/*
 * Parses, builds, splits and rebuilds IPv4 and IPv6 datagrams, and parses the TCP and UDP headers
 * inside them. ParseIP comes first: Fragment and Reassembler::Add rely on the offsets and lengths
 * it stored in IPHeader and do not test them against the buffer again. Fragments go through Add,
 * which returns a whole datagram with a plain header, to be parsed anew. The payload of a parsed
 * TCP segment or UDP datagram is a view into the caller's buffer and is valid no longer than that
 * buffer.
 */
#include "core/component/netstack/ip.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace core::netstack {
namespace {

// The Get and Put helpers use network byte order and check no bounds; callers must have tested the
// length.
uint16_t Get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  return (static_cast<uint32_t>(d[at]) << 24) | (static_cast<uint32_t>(d[at + 1]) << 16) |
         (static_cast<uint32_t>(d[at + 2]) << 8) | d[at + 3];
}
void Put16(std::span<uint8_t> d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::span<uint8_t> d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Adds the carries back in until 16 bits remain. One pass may not do: 0x1ffff gives 0xffff + 1 =
// 0x10000, which needs a second pass to become 1.
uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragmentHeader = 44, kDestOptions = 60, kNoNext = 59;

}  // namespace

// An odd last byte counts as the high half of a word padded with zero: 12 34 56 (hex) sums to
// 0x1234 + 0x5600 = 0x6834. When sums are chained, therefore, no piece but the last may have an
// odd length.
uint32_t PartialChecksum(std::span<const uint8_t> data, uint32_t sum) {
  // The ones' complement sum does not depend on byte order: the words are
  // summed as the machine loads them, eight bytes a load, and the folded sum
  // is swapped to network order once at the end.
  uint64_t acc = 0;
  size_t i = 0, n = data.size();
  const uint8_t* p = data.data();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Adding the halves separately leaves the carries in the upper bits of acc; a plain 64-bit sum
    // of whole loads would lose them on overflow.
    acc += (w & 0xffffffffu) + (w >> 32);
  }
  for (; i + 2 <= n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    acc += w;
  }
  uint16_t folded = Fold(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  uint64_t total = uint64_t{sum} + folded;
  // Added after the swap because this value is already in network order.
  if (i < n) total += static_cast<uint32_t>(p[i]) << 8;
  return Fold(total);
}

// Over data that includes its own correct checksum field the result is 0, which is the test the
// parsers use.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum) {
  return static_cast<uint16_t>(~PartialChecksum(data, sum));
}

// Both addresses must be of one family, as src alone picks the branch.
uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto, size_t length) {
  uint32_t sum = 0;
  if (src.Is4()) {
    auto s = src.As4(), d = dst.As4();
    sum = PartialChecksum(s, sum);
    sum = PartialChecksum(d, sum);
  } else {
    auto s = src.As16(), d = dst.As16();
    sum = PartialChecksum(s, sum);
    sum = PartialChecksum(d, sum);
  }
  // The length enters as two 16-bit words, since IPv6 allows 32 bits: 70000 is 0x11170 and adds
  // 0x1170 + 1.
  uint64_t acc = sum + proto + (length & 0xffff) + (length >> 16);
  return Fold(acc);
}

std::optional<IPHeader> ParseIP(std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  IPHeader h;
  h.version = d[0] >> 4;
  if (h.version == 4) {
    if (d.size() < 20) return std::nullopt;
    size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
    size_t total = Get16(d, 2);
    // The header length field counts 4-byte words, so 5 means 20 bytes. A total beyond the buffer
    // is a truncated packet; a shorter one leaves padding, which later steps cut off by
    // totalLength.
    if (ihl < 20 || total < ihl || total > d.size()) return std::nullopt;
    if (Checksum(d.subspan(0, ihl)) != 0) return std::nullopt;
    uint16_t frag = Get16(d, 6);
    if (frag & 0x8000) return std::nullopt;  // the reserved bit
    h.moreFragments = (frag & 0x2000) != 0;
    // Offsets are stored in units of eight bytes: a field of 0x20b9 means more fragments follow
    // and an offset of 185 * 8 = 1480.
    h.fragmentOffset = static_cast<size_t>(frag & 0x1fff) * 8;
    h.fragment = h.moreFragments || h.fragmentOffset != 0;
    h.fragmentID = Get16(d, 4);
    h.ttl = d[8];
    h.protocol = d[9];
    h.src = netip::Addr::From4({d[12], d[13], d[14], d[15]});
    h.dst = netip::Addr::From4({d[16], d[17], d[18], d[19]});
    h.headerLength = ihl;
    h.totalLength = total;
    return h;
  }
  if (h.version != 6 || d.size() < 40) return std::nullopt;
  // Unlike IPv4's total, the IPv6 length field leaves out the fixed 40 bytes.
  size_t total = 40 + Get16(d, 4);
  if (total > d.size()) return std::nullopt;
  std::array<uint8_t, 16> s{}, t{};
  std::memcpy(s.data(), d.data() + 8, 16);
  std::memcpy(t.data(), d.data() + 24, 16);
  h.src = netip::Addr::From16(s);
  h.dst = netip::Addr::From16(t);
  h.ttl = d[7];
  h.totalLength = total;
  uint8_t next = d[6];
  // The walk below keeps at on the header that next names. It takes at most eight rounds, the last
  // of them for the transport, so a chain of more than seven extension headers is refused.
  size_t at = 40;
  // Walk the extension headers to the transport (or the fragment's payload).
  for (int hops = 0; hops < 8; ++hops) {
    if (next == kHopByHop || next == kRouting || next == kDestOptions) {
      if (next == kHopByHop && at != 40) return std::nullopt;  // only first
      if (at + 8 > total) return std::nullopt;
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. The
      // step is thus at least 8 and the walk moves forward.
      size_t len = (static_cast<size_t>(d[at + 1]) + 1) * 8;
      if (at + len > total) return std::nullopt;
      next = d[at];
      at += len;
      continue;
    }
    if (next == kFragmentHeader) {
      if (h.fragment || at + 8 > total) return std::nullopt;
      uint16_t off = Get16(d, at + 2);
      h.fragment = true;
      // The low three bits are not part of the offset: 0x05a9 gives 181 * 8 = 1448, and its lowest
      // bit says more follow.
      h.fragmentOffset = static_cast<size_t>(off >> 3) * 8;
      h.moreFragments = (off & 1) != 0;
      h.fragmentID = Get32(d, at + 4);
      next = d[at];
      at += 8;
      // It is a complete datagram in one piece, so clearing the mark lets it skip reassembly.
      if (!h.moreFragments && h.fragmentOffset == 0) h.fragment = false;  // an atomic fragment
      continue;
    }
    if (next == kNoNext) return std::nullopt;
    h.protocol = next;
    h.headerLength = at;
    return h;
  }
  return std::nullopt;
}

size_t IPHeaderLength(const netip::Addr& a) { return a.Is4() ? 20 : 40; }

void WriteIPHeader(std::span<uint8_t> out, const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                   size_t payloadLength, uint8_t ttl, uint16_t id) {
  if (src.Is4()) {
    std::memset(out.data(), 0, 20);
    out[0] = 0x45;
    Put16(out, 2, static_cast<uint16_t>(20 + payloadLength));
    Put16(out, 4, id);
    Put16(out, 6, 0x4000);  // don't fragment: the stack splits what it sends itself
    out[8] = ttl;
    out[9] = proto;
    auto s = src.As4(), d = dst.As4();
    std::memcpy(out.data() + 12, s.data(), 4);
    std::memcpy(out.data() + 16, d.data(), 4);
    // The sum must be taken last and over a zeroed checksum field, which the memset above
    // provides.
    Put16(out, 10, Checksum(out.subspan(0, 20)));
    return;
  }
  // Eight bytes are enough, as the two addresses overwrite the other 32.
  std::memset(out.data(), 0, 8);
  out[0] = 0x60;
  Put16(out, 4, static_cast<uint16_t>(payloadLength));
  out[6] = proto;
  out[7] = ttl;
  auto s = src.As16(), d = dst.As16();
  std::memcpy(out.data() + 8, s.data(), 16);
  std::memcpy(out.data() + 24, d.data(), 16);
}

std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                             std::span<const uint8_t> payload, uint8_t ttl) {
  size_t hl = IPHeaderLength(src);
  // IPv4's 16-bit length includes the header, so its payload ends at 65515 bytes, while IPv6
  // allows 65535. An empty result means failure.
  if (payload.size() > 65535 - (src.Is4() ? hl : 0)) return {};
  std::vector<uint8_t> out(hl + payload.size());
  if (!payload.empty()) std::memcpy(out.data() + hl, payload.data(), payload.size());
  WriteIPHeader(out, src, dst, proto, payload.size(), ttl);
  return out;
}

std::vector<std::vector<uint8_t>> Fragment(std::span<const uint8_t> d, const IPHeader& h, size_t mtu, uint32_t id) {
  std::vector<std::vector<uint8_t>> out;
  if (h.totalLength <= mtu) {
    out.emplace_back(d.begin(), d.begin() + static_cast<ptrdiff_t>(h.totalLength));
    return out;
  }
  if (h.fragment) return out;
  auto payload = d.subspan(h.headerLength, h.totalLength - h.headerLength);
  if (h.version == 4) {
    size_t hl = h.headerLength;
    if (mtu < hl + 8) return out;
    // Pieces must be multiples of eight because offsets are stored in eights: mtu 1400 less 20 is
    // 1380, rounded down to 1376. The test above guarantees at least 8; a chunk of 0 would loop
    // forever.
    size_t chunk = (mtu - hl) & ~size_t{7};
    for (size_t off = 0; off < payload.size(); off += chunk) {
      size_t n = std::min(chunk, payload.size() - off);
      std::vector<uint8_t> f(hl + n);
      std::memcpy(f.data(), d.data(), hl);
      std::memcpy(f.data() + hl, payload.data() + off, n);
      Put16(f, 2, static_cast<uint16_t>(hl + n));
      Put16(f, 4, static_cast<uint16_t>(id));
      bool more = off + n < payload.size();
      Put16(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (off / 8)));
      // The copied header still holds the old checksum, which has to be cleared before the new sum
      // is taken.
      Put16(f, 10, 0);
      Put16(f, 10, Checksum(std::span<const uint8_t>(f.data(), hl)));
      out.push_back(std::move(f));
    }
    return out;
  }
  // IPv6: a plain header, the fragment header, then the pieces (the parsed
  // extension headers before the transport travel in the first piece).
  if (mtu < 48 + 8) return out;
  // 48 is the fixed header plus the 8-byte fragment header; mtu 1280 leaves 1232 bytes per piece.
  size_t chunk = (mtu - 48) & ~size_t{7};
  // Starts at byte 40, not at headerLength, so the extension headers are split along with the
  // payload and firstNext still names the first of them.
  std::vector<uint8_t> whole(d.begin() + 40, d.begin() + static_cast<ptrdiff_t>(h.totalLength));
  uint8_t firstNext = d[6];
  for (size_t off = 0; off < whole.size(); off += chunk) {
    size_t n = std::min(chunk, whole.size() - off);
    std::vector<uint8_t> f(48 + n);
    std::memcpy(f.data(), d.data(), 40);
    Put16(f, 4, static_cast<uint16_t>(8 + n));
    f[6] = kFragmentHeader;
    f[40] = firstNext;
    f[41] = 0;
    bool more = off + n < whole.size();
    // off is a multiple of eight, so its low bits are free for the flag: offset 1232 with more to
    // come is written as 1233.
    Put16(f, 42, static_cast<uint16_t>(off | (more ? 1 : 0)));
    Put32(f, 44, id);
    std::memcpy(f.data() + 48, whole.data() + off, n);
    out.push_back(std::move(f));
  }
  return out;
}

// Removals go through here so that bytes_ stays the sum of the pending datagrams' bytes.
void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  bytes_ -= it->second.bytes;
  pending_.erase(it);
}

void Reassembler::Expire(clock::MonoTime now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Taken before Drop, which invalidates it; the other iterators of a map survive an erase.
    auto next = std::next(it);
    if (it->second.deadline <= now) Drop(it);
    it = next;
  }
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> d, const IPHeader& h,
                                                     clock::MonoTime now) {
  auto piece = d.subspan(h.headerLength, h.totalLength - h.headerLength);
  size_t begin = h.fragmentOffset, end = begin + piece.size();
  // Every fragment but the last carries a multiple of eight bytes.
  if (end > 65535 || (h.moreFragments && piece.size() % 8 != 0) || piece.empty()) return std::nullopt;
  Key key{h.version, h.src, h.dst, h.protocol, h.fragmentID};
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // Add expires old datagrams just when a new one begins, so a caller that wants memory back
    // sooner must call Expire itself. If the table is still full, the newcomer is refused and the
    // pending ones stay.
    Expire(now);
    if (pending_.size() >= kMaxDatagrams) return std::nullopt;
    // The deadline counts from the first fragment to arrive and later ones do not extend it, so a
    // slow trickle cannot hold memory longer.
    it = pending_.emplace(key, Datagram{now + kTimeout, {}, 0, 0}).first;
  }
  Datagram& g = it->second;
  // Over the limit, the datagram this fragment belongs to is given up, not another one.
  if (bytes_ + piece.size() > kMaxBytes) {
    Drop(it);
    return std::nullopt;
  }
  // Overlaps (a duplicate included) end the datagram: a fragment must never
  // rewrite bytes another one gave.
  auto after = g.parts.lower_bound(begin);
  // Tests the neighbours on both sides. With 0 to 1480 stored, a piece from 1000 to 2480 has no
  // part after it, but the one before ends at 1480 > 1000.
  bool overlap = (after != g.parts.end() && after->first < end) ||
                 (after != g.parts.begin() && std::prev(after)->first + std::prev(after)->second.size() > begin);
  // Refuses a second, different end, a piece beyond the known end, and an end that lies before
  // bytes already stored. A total of 0 can mean "unknown" because empty pieces were refused above.
  bool badEnd = (!h.moreFragments && g.total != 0 && g.total != end) || (g.total != 0 && end > g.total) ||
                (!h.moreFragments && !g.parts.empty() && g.parts.rbegin()->first + g.parts.rbegin()->second.size() > end);
  if (overlap || badEnd) {
    Drop(it);
    return std::nullopt;
  }
  if (!h.moreFragments) g.total = end;
  g.parts.emplace(begin, std::vector<uint8_t>(piece.begin(), piece.end()));
  g.bytes += piece.size();
  bytes_ += piece.size();
  if (g.total == 0 || g.bytes != g.total) return std::nullopt;
  // No overlaps and the sizes add up: the parts tile [0, total).
  std::vector<uint8_t> payload;
  payload.reserve(g.total);
  for (auto& [off, part] : g.parts) payload.insert(payload.end(), part.begin(), part.end());
  uint8_t proto = h.protocol;
  auto src = h.src, dst = h.dst;
  // Frees the parts, so the payload must have been copied by now, and g and it are not to be used
  // after this.
  Drop(it);
  auto out = BuildIP(src, dst, proto, payload, h.ttl);
  // An IPv4 payload over 65515 bytes passes the 65535 test above but leaves no room for the
  // header, and BuildIP returns nothing.
  if (out.empty()) return std::nullopt;
  return out;
}

// On false, out may already hold the options read before the bad one, so the caller should discard
// it.
bool ParseTCPOptions(std::span<const uint8_t> o, TCPOptions& out) {
  size_t i = 0;
  while (i < o.size()) {
    uint8_t kind = o[i];
    if (kind == 0) break;  // end of the list
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= o.size()) return false;
    size_t len = o[i + 1];
    // The length counts the kind and length bytes themselves. A length of 0 would leave i in place
    // and never end the loop.
    if (len < 2 || i + len > o.size()) return false;
    auto v = o.subspan(i + 2, len - 2);
    switch (kind) {
      case 2:
        if (len != 4) return false;
        out.mss = Get16(v, 0);
        break;
      case 3:
        if (len != 3) return false;
        out.windowScale = std::min<int>(v[0], 14);
        break;
      case 4:
        if (len != 2) return false;
        out.sackPermitted = true;
        break;
      case 5: {
        // One or more 8-byte ranges follow the two leading bytes, so valid lengths are 10, 18, 26
        // and so on; ranges past the fourth are ignored.
        if ((len - 2) % 8 != 0 || len == 2) return false;
        out.sackCount = 0;
        for (size_t at = 0; at + 8 <= v.size() && out.sackCount < 4; at += 8)
          out.sack[out.sackCount++] = {Get32(v, at), Get32(v, at + 4)};
        break;
      }
      case 8:
        if (len != 10) return false;
        out.timestamps = true;
        out.tsVal = Get32(v, 0);
        out.tsEcr = Get32(v, 4);
        break;
      default:
        break;  // unknown kinds are skipped by their length
    }
    i += len;
  }
  return true;
}

// s must end where the datagram ends: its size goes into the checksum, and the payload runs to its
// last byte, so padding would spoil both.
std::optional<TCPSegment> ParseTCP(std::span<const uint8_t> s, const netip::Addr& src, const netip::Addr& dst,
                                   bool verify) {
  if (s.size() < 20) return std::nullopt;
  size_t off = static_cast<size_t>(s[12] >> 4) * 4;
  if (off < 20 || off > s.size()) return std::nullopt;
  if (verify && Checksum(s, PseudoHeaderSum(src, dst, kProtoTCP, s.size())) != 0) return std::nullopt;
  TCPSegment t;
  t.srcPort = Get16(s, 0);
  t.dstPort = Get16(s, 2);
  t.seq = Get32(s, 4);
  t.ack = Get32(s, 8);
  t.flags = s[13] & 0x3f;
  t.window = Get16(s, 14);
  if (!ParseTCPOptions(s.subspan(20, off - 20), t.options)) return std::nullopt;
  t.payload = s.subspan(off);
  return t;
}

std::optional<UDPDatagram> ParseUDP(std::span<const uint8_t> s, const netip::Addr& src, const netip::Addr& dst,
                                    bool verify) {
  if (s.size() < 8) return std::nullopt;
  size_t len = Get16(s, 4);
  if (len < 8 || len > s.size()) return std::nullopt;
  uint16_t sum = Get16(s, 6);
  // In IPv4 a checksum of zero says the sender computed none, so there is nothing to check.
  if (verify && (sum != 0 || dst.Is6())) {  // IPv6 requires it
    if (Checksum(s.subspan(0, len), PseudoHeaderSum(src, dst, kProtoUDP, len)) != 0) return std::nullopt;
  }
  UDPDatagram u;
  u.srcPort = Get16(s, 0);
  u.dstPort = Get16(s, 2);
  // Sized by the length field, not by s, so trailing bytes stay out; a length of 8 gives an empty
  // payload.
  u.payload = s.subspan(8, len - 8);
  return u;
}

}  // namespace core::netstack
