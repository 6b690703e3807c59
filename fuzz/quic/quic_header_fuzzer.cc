// QUIC datagrams through header parsing and Initial unprotection, every coalesced
// packet of the datagram in turn, keys from each long header's destination ID;
// Version Negotiation lists, Retry tags, and the header of another version a server
// answers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/quic/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  std::vector<uint8_t> d(data, data + size);
  if (auto u = ParseUnsupportedVersion(d); u.ok()) (void)VersionNegotiation(u->DCID, u->SCID);
  std::span<uint8_t> rest(d);
  while (!rest.empty()) {
    auto h = ParseHeader(rest, 8);
    if (!h.ok() || h->PacketLen == 0 || h->PacketLen > rest.size()) break;
    std::span<uint8_t> pkt = rest.first(h->PacketLen);
    if (h->Type == PacketType::kInitial) {
      auto s = DeriveInitialSecrets(h->DCID.View());
      for (const Bytes* secret : {&s.Client, &s.Server}) {
        auto key = PacketKey::FromSecret(InitialSuite(), *secret);
        if (key.ok()) (void)Unprotect(pkt, *h, 0, **key);
      }
    }
    if (h->Type == PacketType::kVersionNegotiation) (void)OfferedVersions(pkt, *h);
    if (h->Type == PacketType::kRetry) (void)RetryIntegrityTag(h->DCID.View(), pkt.first(pkt.size() - 16));
    if (h->Type == PacketType::kOneRTT || h->Type == PacketType::kVersionNegotiation ||
        h->Type == PacketType::kRetry) {
      break;
    }
    rest = rest.subspan(h->PacketLen);
  }
  return 0;
}
