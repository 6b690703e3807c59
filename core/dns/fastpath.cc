/*
 * Parses DNS queries and builds replies directly on wire bytes. ParseFastQuery checks a datagram
 * and records offsets and spans into it, so the datagram must stay in place until the reply is
 * written. WriteAddrReply then builds an answer around the copied question, while WriteCachedReply
 * copies a stored reply and patches its id, flags and TTLs. The TTL positions it needs are found
 * beforehand by CachedWire::From. A writer that returns false has not touched the output.
 */
#include "core/dns/fastpath.h"

#include <algorithm>
#include <cstring>

namespace core::dns {

namespace {

constexpr uint16_t kFlagQR = 0x8000;
constexpr uint16_t kFlagOpcode = 0x7800;
constexpr uint16_t kFlagAA = 0x0400;
constexpr uint16_t kFlagTC = 0x0200;
constexpr uint16_t kFlagRD = 0x0100;
constexpr uint16_t kFlagRA = 0x0080;
constexpr uint16_t kFlagCD = 0x0010;

// Neither this nor Get32 checks bounds; callers make sure that the bytes are there.
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(b[at]) << 8) | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(Get16(b, at)) << 16) | Get16(b, at + 2);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Dots, backslashes and other bytes that need escaping in text form are refused, so a name can be
// built by appending its labels unchanged.
bool PlainLabelByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Skips a possibly compressed name in a message this process packed; false when malformed.
bool SkipName(std::span<const uint8_t> b, size_t& at) {
  // A name of 255 bytes holds at most 127 labels, so the bound ends the walk on malformed input.
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= b.size()) return false;
    const uint8_t len = b[at];
    if (len == 0) {
      at += 1;
      return true;
    }
    // A compression pointer takes two bytes and ends the name, so its target need not be followed.
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > b.size()) return false;
      at += 2;
      return true;
    }
    if ((len & 0xc0) != 0) return false;
    // This may step past the end; the check at the top of the next pass catches it.
    at += 1 + len;
  }
  return false;
}

}  // namespace

bool ParseFastQuery(std::span<const uint8_t> wire, FastQuery& q) {
  // The header, at least one name byte, and the type and class. The fixed header reads below rely
  // on this check.
  if (wire.size() < 12 + 1 + 4) return false;
  q.wire = wire;
  q.id = Get16(wire, 0);
  q.flags = Get16(wire, 2);
  if ((q.flags & (kFlagQR | kFlagOpcode | kFlagTC)) != 0) return false;
  if (Get16(wire, 4) != 1 || Get16(wire, 6) != 0 || Get16(wire, 8) != 0) return false;
  const uint16_t arcount = Get16(wire, 10);
  if (arcount > 1) return false;

  q.name.clear();
  q.host.clear();
  size_t at = 12;
  for (;;) {
    if (at >= wire.size()) return false;
    const uint8_t len = wire[at];
    if (len == 0) {
      at += 1;
      break;
    }
    // The limit of 63 also refuses compression pointers, whose first byte is at least 0xc0. The
    // question is therefore contiguous and can be copied or compared as it stands.
    if (len > 63 || at + 1 + len > wire.size()) return false;
    for (size_t i = at + 1; i <= at + len; ++i) {
      if (!PlainLabelByte(wire[i])) return false;
    }
    q.name.append(reinterpret_cast<const char*>(wire.data() + at + 1), len);
    q.name.push_back('.');
    at += 1 + len;
    if (at - 12 > 255) return false;
  }
  if (q.name.empty()) return false;  // the root
  q.host.assign(q.name, 0, q.name.size() - 1);
  q.nameEnd = at;
  if (at + 4 > wire.size()) return false;
  q.qtype = Get16(wire, at);
  q.qclass = Get16(wire, at + 2);
  if (q.qclass != dnsmsg::ClassINET) return false;
  at += 4;
  q.questionEnd = at;

  q.opt = {};
  q.udpLimit = dnsmsg::MinMsgSize;
  if (arcount == 1) {
    // One EDNS record: root owner, type OPT, version 0, options well formed.
    const size_t start = at;
    // The 11 bytes are owner 1, type 2, class 2, TTL 4 and data length 2. In this record the class
    // field carries the UDP size.
    if (at + 11 > wire.size() || wire[at] != 0) return false;
    if (Get16(wire, at + 1) != dnsmsg::TypeOPT) return false;
    const uint16_t udpSize = Get16(wire, at + 3);
    if (wire[at + 5] != 0 || wire[at + 6] != 0) return false;  // extended rcode, version
    const size_t rdlen = Get16(wire, at + 9);
    at += 11;
    if (at + rdlen != wire.size()) return false;
    // Each option is a 2-byte code, a 2-byte length and its data. An 8-byte option in 12 bytes of
    // data moves o by 12, exactly to the end.
    for (size_t o = at; o < at + rdlen;) {
      if (o + 4 > at + rdlen) return false;
      const size_t olen = Get16(wire, o + 2);
      o += 4 + olen;
      if (o > at + rdlen) return false;
    }
    at += rdlen;
    q.opt = wire.subspan(start, at - start);
    // An advertised 100 is raised to 512, while 1232 stays.
    q.udpLimit = std::max<size_t>(dnsmsg::MinMsgSize, udpSize);
  }
  return at == wire.size();
}

CachedWire CachedWire::From(const dnsmsg::Msg& m) {
  CachedWire c;
  if (m.question.size() != 1 || m.rcode > 15) return c;
  dnsmsg::Msg packed = m.Copy();
  packed.compress = true;
  auto wire = packed.Pack();
  // The capacity limit of 4096 also ensures that each TTL offset fits the 16 bits it is stored in.
  if (!wire.ok() || wire->size() < 12 || wire->size() > FastReply::kCapacity) return c;
  std::span<const uint8_t> b(*wire);
  size_t at = 12;
  if (!SkipName(b, at) || at + 4 > b.size()) return c;
  at += 4;
  c.questionEnd = at;
  const uint16_t counts[3] = {Get16(b, 6), Get16(b, 8), Get16(b, 10)};
  std::array<bool, 3> seen{};
  for (uint8_t section = 0; section < 3; ++section) {
    for (uint16_t i = 0; i < counts[section]; ++i) {
      if (!SkipName(b, at) || at + 10 > b.size()) return CachedWire{};
      const uint16_t type = Get16(b, at);
      const uint32_t ttl = Get32(b, at + 4);
      const size_t rdlen = Get16(b, at + 8);
      if (type == dnsmsg::TypeOPT) return CachedWire{};  // the cache keeps none
      c.ttls.push_back(Ttl{static_cast<uint16_t>(at + 4), section, ttl});
      // The first record replaces the initial zero, which would otherwise win every comparison.
      // TTLs 300 and 60 give 60.
      c.sectionMin[section] = seen[section] ? std::min(c.sectionMin[section], ttl) : ttl;
      seen[section] = true;
      at += 10 + rdlen;
      if (at > b.size()) return CachedWire{};
    }
  }
  if (at != b.size()) return CachedWire{};
  // Set only after the whole walk has succeeded, so each earlier return leaves wire empty and
  // WriteCachedReply declines the entry.
  c.wire = std::move(*wire);
  for (const auto& rr : m.answer) {
    if (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA) continue;
    const auto* a = std::get_if<dnsmsg::RdataAddr>(&rr.data);
    if (a != nullptr && IsMappableAddr(a->addr)) c.mapped.push_back(a->addr.Unmap());
  }
  return c;
}

bool IsMappableAddr(const netip::Addr& ip) {
  if (!ip.IsValid()) return false;
  // An IPv4-mapped IPv6 address is judged as the IPv4 address inside it.
  netip::Addr a = ip.Unmap();
  if (a.Is4() && a == netip::Addr::From4({255, 255, 255, 255})) return false;
  return a.IsGlobalUnicast();
}

bool WriteFakeIPReply(const FastQuery& q, const netip::Addr& addr, uint32_t ttl, FastReply& out) {
  return WriteAddrReply(q, std::span<const netip::Addr>(&addr, 1), ttl, true, out);
}

bool WriteAddrReply(const FastQuery& q, std::span<const netip::Addr> addrs, uint32_t ttl, bool withOpt,
                    FastReply& out) {
  const size_t question = q.questionEnd - 12;
  const size_t opt = withOpt ? q.opt.size() : 0;
  // The full size is known before the first byte is written. For "a.example." without EDNS the
  // question takes 11 + 4 bytes, so one A record gives 12 + 15 + 16 = 43, and one AAAA record 55.
  size_t size = 12 + question + opt;
  for (const auto& a : addrs) {
    if (!a.Is4() && !a.Is6()) return false;
    size += 12 + (a.Is4() ? 4 : 16);
  }
  if (size > out.buf.size() || size > q.udpLimit || addrs.size() > 0xFFFF) return false;
  uint8_t* p = out.buf.data();
  // A reply made from the query: its RD and CD, authoritative, recursion available.
  Put16(p, q.id);
  Put16(p + 2, static_cast<uint16_t>(kFlagQR | kFlagAA | kFlagRA | (q.flags & (kFlagRD | kFlagCD))));
  Put16(p + 4, 1);
  Put16(p + 6, static_cast<uint16_t>(addrs.size()));
  Put16(p + 8, 0);
  Put16(p + 10, opt == 0 ? 0 : 1);
  p += 12;
  std::memcpy(p, q.wire.data() + 12, question);
  p += question;
  for (const auto& a : addrs) {
    const bool v4 = a.Is4();
    const size_t rdlen = v4 ? 4 : 16;
    // The two top bits mark a compression pointer and the rest is offset 12, where the question
    // starts.
    Put16(p, 0xc00c);  // the question's name
    Put16(p + 2, v4 ? dnsmsg::TypeA : dnsmsg::TypeAAAA);
    Put16(p + 4, dnsmsg::ClassINET);
    Put32(p + 6, ttl);
    Put16(p + 10, static_cast<uint16_t>(rdlen));
    p += 12;
    if (v4) {
      const auto b = a.As4();
      std::memcpy(p, b.data(), 4);
    } else {
      const auto b = a.As16();
      std::memcpy(p, b.data(), 16);
    }
    p += rdlen;
  }
  if (opt != 0) std::memcpy(p, q.opt.data(), opt);
  out.len = size;
  return true;
}

bool WriteCachedReply(const FastQuery& q, const CachedWire& c, uint32_t left, FastReply& out) {
  if (c.wire.empty() || c.wire.size() > q.udpLimit || c.wire.size() > out.buf.size()) return false;
  const auto question = q.QuestionBytes();
  // The comparison is case-sensitive, so an entry stored for "a.example." does not answer
  // "A.example."; the client would get back a question spelled differently from its own.
  if (c.questionEnd != q.questionEnd ||
      std::memcmp(c.wire.data() + 12, question.data(), question.size()) != 0) {
    return false;
  }
  uint8_t* p = out.buf.data();
  std::memcpy(p, c.wire.data(), c.wire.size());
  Put16(p, q.id);
  // The cached flags with the query's RD and CD, a response, authoritative.
  uint16_t flags = Get16(c.wire, 2);
  // The remaining bits, such as RA and the rcode, come from the cached reply.
  flags &= static_cast<uint16_t>(~(kFlagOpcode | kFlagRD | kFlagCD));
  flags |= static_cast<uint16_t>(kFlagQR | kFlagAA | (q.flags & (kFlagRD | kFlagCD)));
  Put16(p + 2, flags);
  // Each section counted down so that its lowest TTL is `left` (never 0, never up).
  for (const auto& t : c.ttls) {
    // With left 20, an answer section of 300 and 60 has delta 40 and becomes 260 and 20, while an
    // authority record of 100 has delta 80 and becomes 20. If left exceeds the section's minimum,
    // the unsigned subtraction wraps and next lands above the stored TTL; the cap below then
    // restores that TTL.
    const uint32_t delta = c.sectionMin[t.section] - left;
    uint32_t next = t.ttl - delta;
    if (next == 0) next = 1;
    if (next > t.ttl) next = t.ttl;
    Put32(p + t.offset, next);
  }
  out.len = c.wire.size();
  out.mapped.assign(c.mapped.begin(), c.mapped.end());
  return true;
}

}  // namespace core::dns
