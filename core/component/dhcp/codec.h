// The DHCPv4 messages the DNS discovery needs (RFC 2131, options of RFC 2132):
// building a DISCOVER and reading a reply. Replies come from anyone on the link,
// so the reader trusts no length: every field and option is checked against what
// is left of the datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/netip/netip.h"

namespace core::dhcp {

inline constexpr uint8_t kMessageDiscover = 1;
inline constexpr uint8_t kMessageOffer = 2;
inline constexpr uint8_t kMessageAck = 5;

inline constexpr uint8_t kOptionDNS = 6;
inline constexpr uint8_t kOptionMessageType = 53;
inline constexpr uint8_t kOptionParameterList = 55;

// The smallest message a DHCP peer must accept; replies are read into this much.
inline constexpr size_t kMinMessageSize = 576;

// A DISCOVER from the client hardware address (at most 16 bytes) with the
// broadcast flag, asking for the DNS servers besides the usual parameters.
Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hardwareAddr, uint32_t xid);

// What a reply says, as far as the discovery cares.
struct Reply {
  uint32_t xid = 0;
  uint8_t messageType = 0;      // 0 when the option is missing
  std::vector<netip::Addr> dns;  // option 6, in order (repeated options joined)
};

// Parses a BOOTREPLY with the DHCP magic cookie; anything shorter, of another
// kind or with an option running past the end is an error.
Result<Reply> ParseReply(std::span<const uint8_t> datagram);

// The DNS servers of an OFFER with this transaction id; none when the datagram
// is anything else (another xid, an ACK, not DHCP at all). A matching OFFER
// without option 6 gives an empty list.
std::optional<std::vector<netip::Addr>> OfferDNS(std::span<const uint8_t> datagram, uint32_t xid);

}  // namespace core::dhcp
