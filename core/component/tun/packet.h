// IP packets as the TUN device carries them: IPv4 and IPv6 headers with a
// TCP, UDP, ICMP or ICMPv6 header behind them. Parse checks every length before
// it reads, so any byte string from the device is safe to hand it; what it
// cannot read (fragments, IPv6 extension headers, other protocols, short or
// inconsistent lengths) is refused and the caller drops the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/netip/netip.h"

namespace core::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// One parsed packet: offsets into the bytes it was parsed from.
struct Packet {
  int version = 0;          // 4 or 6
  uint8_t protocol = 0;     // kProtoTCP, kProtoUDP, kProtoICMP, kProtoICMPv6
  netip::Addr src, dst;
  size_t length = 0;        // the IP datagram's own length (bytes past it are padding)
  size_t l4Offset = 0;      // where the transport header starts
  size_t payloadOffset = 0; // where its payload starts
  uint16_t srcPort = 0, dstPort = 0;  // TCP and UDP
  uint8_t tcpFlags = 0;
  uint8_t icmpType = 0, icmpCode = 0;
  uint16_t icmpID = 0;      // echo request and reply

  netip::AddrPort Source() const { return {src, srcPort}; }
  netip::AddrPort Destination() const { return {dst, dstPort}; }
  bool IsEchoRequest() const {
    return (protocol == kProtoICMP && icmpType == 8) || (protocol == kProtoICMPv6 && icmpType == 128);
  }
};

std::optional<Packet> Parse(std::span<const uint8_t> data);

// The Internet checksum of data, folded from `sum`.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t sum = 0);

// Rewrites source and destination (addresses of the packet's own family, and the
// ports of TCP or UDP) and updates the checksums for what changed. False when the
// family of an address does not fit the packet. With `partial` the TCP or UDP
// checksum field holds the pseudo-header's sum alone (an offloaded packet whose
// checksum the kernel completes), which follows the addresses only.
bool Rewrite(std::span<uint8_t> data, const Packet& p, const netip::AddrPort& src, const netip::AddrPort& dst,
             bool partial = false);

// Computes the IPv4 header checksum and the transport checksum afresh.
void SetChecksums(std::span<uint8_t> data, const Packet& p);

// Turns an echo request (parsed as p) into its reply in place: addresses swapped,
// type set, checksums recomputed.
bool MakeEchoReply(std::span<uint8_t> data, const Packet& p);

// A UDP datagram from src to dst (one family) carrying payload.
std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst, std::span<const uint8_t> payload);

// An ICMP (IPv4) or ICMPv6 packet from src to dst carrying `message` (type,
// code, checksum, rest), its checksum computed. Empty when too long.
std::vector<uint8_t> BuildICMP(const netip::Addr& src, const netip::Addr& dst, std::span<const uint8_t> message);

// Sets the identifier of an ICMP echo packet and recomputes its checksum.
bool SetEchoID(std::span<uint8_t> data, const Packet& p, uint16_t id);

}  // namespace core::tun
