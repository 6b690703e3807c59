// IPv4 and IPv6 datagrams for the user-space stack: header checks (IPv6
// extension headers walked), fragment reassembly bounded in memory and time,
// fragmentation of outgoing datagrams over the MTU, the Internet checksum and
// TCP's options. Every parser checks each length before it reads: any byte
// string is safe to hand it, and what it refuses the caller drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/netip/netip.h"

namespace core::netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// The Internet checksum of data, folded from `sum` (a partial sum, not yet
// complemented). Partial returns the unfolded sum for chaining.
uint32_t PartialChecksum(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum = 0);
// The partial sum of the pseudo header of a transport segment.
uint32_t PseudoHeaderSum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto, size_t length);

// One datagram's network header.
struct IPHeader {
  int version = 0;
  uint8_t protocol = 0;   // the transport's (after IPv6 extension headers)
  netip::Addr src, dst;
  size_t headerLength = 0;  // where the transport header (or the fragment's payload) starts
  size_t totalLength = 0;   // the datagram's length (bytes past it are padding)
  uint8_t ttl = 0;
  bool fragment = false;    // a fragment (not a whole datagram)
  uint32_t fragmentID = 0;
  size_t fragmentOffset = 0;  // in bytes
  bool moreFragments = false;
};

std::optional<IPHeader> ParseIP(std::span<const uint8_t> packet);

// A whole datagram from src to dst (one family) with the payload behind a
// plain header (IPv4 without options, IPv6 without extension headers).
std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                             std::span<const uint8_t> payload, uint8_t ttl = 64);
// Writes that header in front of a payload already in place at
// out[headerLength(family)...]; out must be sized for both.
size_t IPHeaderLength(const netip::Addr& a);
void WriteIPHeader(std::span<uint8_t> out, const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                   size_t payloadLength, uint8_t ttl = 64, uint16_t id = 0);

// Splits a whole datagram (as BuildIP gives, or any parsed one) into fragments
// that fit mtu; one packet (the datagram itself) when it fits. Empty when it
// cannot be split (an IPv4 datagram with don't-fragment set, an mtu too small).
std::vector<std::vector<uint8_t>> Fragment(std::span<const uint8_t> datagram, const IPHeader& h, size_t mtu,
                                           uint32_t id);

// Fragments back into datagrams. Bounded: at most kMaxDatagrams pending, at
// most kMaxBytes buffered, each given kTimeout; a datagram whose fragments
// overlap, exceed 65535 bytes or disagree on the end is dropped whole.
class Reassembler {
 public:
  static constexpr size_t kMaxDatagrams = 256;
  static constexpr size_t kMaxBytes = 4 << 20;
  static constexpr clock::Duration kTimeout = std::chrono::seconds(30);

  // The rebuilt datagram (a plain header as BuildIP writes, then the whole
  // payload) once the last missing fragment came; nullopt before, and for
  // fragments it drops.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> packet, const IPHeader& h, clock::MonoTime now);
  // Drops the datagrams whose time ran out.
  void Expire(clock::MonoTime now);
  size_t Pending() const { return pending_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  using Key = std::tuple<int, netip::Addr, netip::Addr, uint8_t, uint32_t>;
  struct Datagram {
    clock::MonoTime deadline;
    std::map<size_t, std::vector<uint8_t>> parts;  // by offset, never overlapping
    size_t total = 0;                              // known once the last fragment came
    size_t bytes = 0;
  };
  void Drop(std::map<Key, Datagram>::iterator it);
  std::map<Key, Datagram> pending_;
  size_t bytes_ = 0;
};

// TCP's header fields and options.
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct TCPOptions {
  uint16_t mss = 0;        // 0: none given
  int windowScale = -1;    // -1: none given (shifts above 14 are taken as 14)
  bool sackPermitted = false;
  bool timestamps = false;
  uint32_t tsVal = 0, tsEcr = 0;
  int sackCount = 0;
  std::pair<uint32_t, uint32_t> sack[4];
};
// False when the options are malformed (a length that runs past the end, or
// below 2, or wrong for its kind).
bool ParseTCPOptions(std::span<const uint8_t> options, TCPOptions& out);

struct TCPSegment {
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TCPOptions options;
  std::span<const uint8_t> payload;
};
// The TCP segment of a datagram (transport bytes), its checksum checked
// against the pseudo header unless `verify` is false (a packet whose sum the
// link left to be completed: it never crossed a wire).
std::optional<TCPSegment> ParseTCP(std::span<const uint8_t> segment, const netip::Addr& src, const netip::Addr& dst,
                                   bool verify = true);

struct UDPDatagram {
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;
};
std::optional<UDPDatagram> ParseUDP(std::span<const uint8_t> segment, const netip::Addr& src, const netip::Addr& dst,
                                    bool verify = true);

}  // namespace core::netstack
