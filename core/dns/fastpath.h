// Answers in wire form for the DNS server's common queries: a plain question for one
// name, at most an EDNS record beside it. Handlers that can answer such a query without
// waiting (a fake address, a fresh cache entry) write the reply bytes straight into the
// reader's buffer: no message values, no packing, no allocation per query. Anything
// else takes the ordinary path, which gives the same answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/dnsmsg/dnsmsg.h"

namespace core::dns {

// A parsed view of a query datagram. Reused between queries (its strings keep their room).
struct FastQuery {
  std::span<const uint8_t> wire;
  uint16_t id = 0;
  uint16_t flags = 0;
  size_t nameEnd = 0;      // offset just past the question name (it starts at 12)
  size_t questionEnd = 0;  // offset just past the question
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string name;        // as the message parser gives it: "a.example."
  std::string host;        // without the final dot
  std::span<const uint8_t> opt;  // the EDNS record, verbatim; empty without one
  size_t udpLimit = dnsmsg::MinMsgSize;
  std::string key;  // room for a handler's lookup key

  std::span<const uint8_t> NameBytes() const { return wire.subspan(12, nameEnd - 12); }
  std::span<const uint8_t> QuestionBytes() const { return wire.subspan(12, questionEnd - 12); }
  bool RecursionDesired() const { return (flags & 0x0100) != 0; }
  bool CheckingDisabled() const { return (flags & 0x0010) != 0; }
};

// Fills q from a datagram when it is a query the fast path takes: a standard query
// (no response bit, opcode 0, no TC) with one class-IN question whose name has only
// letters, digits, '-' and '_' in its labels, no other records but one well-formed
// EDNS version-0 record. False: the ordinary path answers it.
bool ParseFastQuery(std::span<const uint8_t> wire, FastQuery& q);

// Where a fast answer is written; len is set when a handler answered.
struct FastReply {
  static constexpr size_t kCapacity = 4096;
  std::array<uint8_t, kCapacity> buf;
  size_t len = 0;
  // Set by a cache hit: the answer's addresses that the host mapping records (see
  // CachedWire::mapped). Reused between queries.
  std::vector<netip::Addr> mapped;
};

// Whether a real answer's address is recorded in the host mapping: a global unicast
// address (private ranges count), not the IPv4 limited broadcast.
bool IsMappableAddr(const netip::Addr& ip);

// A cached reply in the form the server sends, kept beside the message: packed with
// compression, without EDNS record, with where each TTL is.
struct CachedWire {
  std::vector<uint8_t> wire;  // empty when the message has no such form
  struct Ttl {
    uint16_t offset;
    uint8_t section;  // 0 answer, 1 authority, 2 additional
    uint32_t ttl;
  };
  std::vector<Ttl> ttls;
  std::array<uint32_t, 3> sectionMin{};  // the lowest TTL of each section (of those with any)
  size_t questionEnd = 0;
  // The A and AAAA addresses of the answer section that the host mapping records
  // (unmapped, in answer order): found once when the entry is stored.
  std::vector<netip::Addr> mapped;

  // Packs m (which carries no EDNS record) and finds its TTL fields; leaves wire empty
  // when m is not a reply with one question whose rcode fits the header.
  static CachedWire From(const dnsmsg::Msg& m);
};

// A fake-address answer: the reply the fake-IP handler makes, for a query q with an
// A or AAAA address and the handler's TTL. False when it would not fit the buffer.
bool WriteFakeIPReply(const FastQuery& q, const netip::Addr& addr, uint32_t ttl, FastReply& out);

// A local answer of address records, one per address (A or AAAA by its family), each
// with ttl, made from q as the fake-IP and hosts handlers make theirs: with q's EDNS
// record when withOpt (the fake-IP handler's copy of the query keeps it, the hosts
// handler's drops it). False when it would not fit the buffer or q's UDP size.
bool WriteAddrReply(const FastQuery& q, std::span<const netip::Addr> addrs, uint32_t ttl, bool withOpt,
                    FastReply& out);

// A fresh cache hit: c with q's id and flags and the TTLs counted down to `left`
// seconds, as the resolver does for the message; out.mapped gets c.mapped. False when the entry has no wire
// form, its question is not byte for byte q's, or the reply is over q's UDP limit.
bool WriteCachedReply(const FastQuery& q, const CachedWire& c, uint32_t left, FastReply& out);

}  // namespace core::dns
