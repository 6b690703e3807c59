/*
 * Builds the DISCOVER datagram and reads replies by fixed byte offsets. BuildDiscover fills a
 * zeroed 240-byte head and appends its options; ParseReply checks the head, then walks the options
 * as code, length and value. OfferDNS runs that parser and keeps only the DNS list of an offer
 * with the expected xid. Nothing is stored between calls, so the caller must keep the xid it sent.
 */
#include "core/component/dhcp/codec.h"

namespace core::dhcp {

namespace {

constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr uint8_t kHardwareEthernet = 1;
constexpr uint16_t kFlagBroadcast = 0x8000;
constexpr size_t kFixedSize = 236;  // op .. file
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
// 236 + 4 = 240, the offset shared by the builder and the reader.
constexpr size_t kOptionsStart = kFixedSize + sizeof kMagic;
constexpr size_t kChaddrAt = 28;
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionEnd = 255;
// Old BOOTP relays drop anything shorter than a BOOTP message.
constexpr size_t kMinRequestSize = 300;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

}  // namespace

Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hardwareAddr, uint32_t xid) {
  if (hardwareAddr.empty() || hardwareAddr.size() > 16) {
    return Errorf("dhcp: hardware address of %d bytes", static_cast<int>(hardwareAddr.size()));
  }
  std::vector<uint8_t> b(kOptionsStart, 0);
  b[0] = kBootRequest;
  b[1] = kHardwareEthernet;
  b[2] = static_cast<uint8_t>(hardwareAddr.size());
  Put32(b, 4, xid);
  // High byte first: 0x8000 becomes 0x80 at offset 10 and 0 at offset 11.
  b[10] = uint8_t(kFlagBroadcast >> 8);
  b[11] = uint8_t(kFlagBroadcast);
  std::copy(hardwareAddr.begin(), hardwareAddr.end(), b.begin() + kChaddrAt);
  std::copy(std::begin(kMagic), std::end(kMagic), b.begin() + kFixedSize);
  const uint8_t options[] = {kOptionMessageType, 1, kMessageDiscover,
                             // subnet mask, router, DNS servers, domain name
                             kOptionParameterList, 4, 1, 3, kOptionDNS, 15, kOptionEnd};
  b.insert(b.end(), std::begin(options), std::end(options));
  // 240 bytes of head and 10 of options make 250, so 50 pad bytes follow the end mark.
  if (b.size() < kMinRequestSize) b.resize(kMinRequestSize, kOptionPad);
  return b;
}

Result<Reply> ParseReply(std::span<const uint8_t> d) {
  // Every fixed offset read below lies under 240, so this check has to come first.
  if (d.size() < kOptionsStart) return Errorf("dhcp: short message (%d bytes)", static_cast<int>(d.size()));
  if (d[0] != kBootReply) return Errorf("dhcp: not a reply (op %d)", int(d[0]));
  if (d[2] > 16) return Errorf("dhcp: hardware address length %d", int(d[2]));
  if (!std::equal(std::begin(kMagic), std::end(kMagic), d.begin() + kFixedSize)) {
    return Errorf("dhcp: no magic cookie");
  }
  Reply r;
  r.xid = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | uint32_t(d[7]);
  std::vector<uint8_t> dns;
  bool typeSeen = false;
  size_t i = kOptionsStart;
  while (i < d.size()) {
    uint8_t code = d[i++];
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) break;
    if (i >= d.size()) return Errorf("dhcp: option %d has no length", int(code));
    size_t len = d[i++];
    // i is at most d.size() here, so the subtraction cannot wrap. A length of 8 with 5 bytes left
    // stops here, before subspan is called.
    if (len > d.size() - i) return Errorf("dhcp: option %d length %d exceeds the message", int(code), int(len));
    auto value = d.subspan(i, len);
    i += len;
    if (code == kOptionMessageType) {
      // The length is tested before value[0] is read, as an empty option has no first byte.
      if (len != 1 || typeSeen) return Errorf("dhcp: bad message type option");
      typeSeen = true;
      r.messageType = value[0];
    } else if (code == kOptionDNS) {
      // A long option may come split over several instances (RFC 3396).
      dns.insert(dns.end(), value.begin(), value.end());
    }
  }
  // Checked on the joined bytes, so instances of 3 and 5 bytes still make two addresses.
  if (dns.size() % 4 != 0) return Errorf("dhcp: DNS option of %d bytes", static_cast<int>(dns.size()));
  for (size_t k = 0; k < dns.size(); k += 4) {
    r.dns.push_back(netip::Addr::From4({dns[k], dns[k + 1], dns[k + 2], dns[k + 3]}));
  }
  return r;
}

std::optional<std::vector<netip::Addr>> OfferDNS(std::span<const uint8_t> datagram, uint32_t xid) {
  auto r = ParseReply(datagram);
  if (!r.ok() || r->messageType != kMessageOffer || r->xid != xid) return std::nullopt;
  return std::move(r->dns);
}

}  // namespace core::dhcp
