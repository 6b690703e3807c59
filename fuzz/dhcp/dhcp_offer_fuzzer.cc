// DHCPv4 reply parser: any input parses or fails cleanly; a parsed reply's DNS
// servers are IPv4 addresses that fit in the datagram, and the OFFER view
// agrees with the parse.
#include <cstdint>
#include <cstdlib>

#include "core/component/dhcp/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = core::dhcp::ParseReply(in);
  uint32_t xid = r.ok() ? r->xid : 0;
  auto offer = core::dhcp::OfferDNS(in, xid);
  if (!r.ok()) {
    if (offer) std::abort();
    return 0;
  }
  if (r->dns.size() * 4 > size) std::abort();
  for (const auto& a : r->dns) {
    if (!a.Is4()) std::abort();
  }
  if (offer.has_value() != (r->messageType == core::dhcp::kMessageOffer)) std::abort();
  if (offer && offer->size() != r->dns.size()) std::abort();
  return 0;
}
