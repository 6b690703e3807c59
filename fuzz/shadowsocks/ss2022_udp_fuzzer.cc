// The 2022 datagram parsers on packets whose body a harness seals from the
// input under a fixed key, so the parsers see the input as plaintext: any type,
// time stamp, padding length, address and payload, for both constructions, as
// a client's packet at the server's session table and as a server's packet at
// the client. What opens lies inside the sealed body.
#include <cstring>
#include <string>
#include <vector>

#include "core/transport/shadowsocks/udp2022.h"

namespace ss = core::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"};
  static const char* const kKeys[] = {"AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
  if (size < 2 || size > 60000) return 0;
  const size_t which = data[0] & 1;
  const bool flip = data[0] & 2;
  // Mostly a good type and time stamp, so the parser gets past them.
  const int stamp = data[0] & 4 ? 0 : 1 + (data[0] >> 3 & 1);
  std::vector<uint8_t> input(data + 1, data + size);
  size--;
  if (stamp > 0 && input.size() >= 9) {
    input[0] = static_cast<uint8_t>(stamp - 1);
    ss::PutBE64(input.data() + 1, 1700000000);
  }
  data = input.data();
  const auto now = core::clock::WallTime(std::chrono::seconds(1700000000));
  auto method = *ss::Method2022::New(kMethods[which], kKeys[which], [now] { return now; });
  ss::Udp2022 codec(method);
  const uint64_t session = 42;
  auto aead = codec.SessionAead(session);
  // The packet: the separate header (or nonce and IDs), then the input sealed
  // as the body, its first bytes standing for type and time stamp.
  std::vector<uint8_t> pkt(24 + 16 + size + ss::kTagSize);
  size_t front;
  if (codec.IsChaCha()) {
    std::memset(pkt.data(), 7, 24);
    ss::PutBE64(pkt.data() + 24, session);
    ss::PutBE64(pkt.data() + 32, data[0]);
    std::memcpy(pkt.data() + 40, data, size);
    aead->Seal(pkt.data() + 24, std::span<const uint8_t>(pkt.data(), 24), std::span<const uint8_t>(pkt.data() + 24, 16 + size));
    front = 24;
    pkt.resize(24 + 16 + size + ss::kTagSize);
  } else {
    // Seal a well-formed empty message for the header, then replace its body.
    std::vector<uint8_t> tmp(64);
    uint8_t addr[] = {1, 1, 2, 3, 4, 0, 53};
    auto sealed = codec.Seal(tmp, aead.get(), session, data[0], nullptr, addr, {});
    std::memcpy(pkt.data(), sealed->data(), 16);
    // The nonce is the plaintext header's last 12 bytes.
    uint8_t hdr[16];
    ss::PutBE64(hdr, session);
    ss::PutBE64(hdr + 8, data[0]);
    std::memcpy(pkt.data() + 16, data, size);
    aead->Seal(pkt.data() + 16, std::span<const uint8_t>(hdr + 4, 12), std::span<const uint8_t>(pkt.data() + 16, size));
    front = 16;
    pkt.resize(16 + size + ss::kTagSize);
  }
  if (flip) pkt[(size * 31) % pkt.size()] ^= 0x10;
  const std::vector<uint8_t> copy = pkt;
  const uint8_t* lo = pkt.data() + front;
  const uint8_t* hi = pkt.data() + pkt.size();

  ss::ServerSessions2022 server(method);
  auto opened = server.Open(pkt, nullptr);
  if (opened) {
    const auto& o = opened->second;
    if (o.address.data() < lo || o.payload.data() + o.payload.size() > hi) __builtin_trap();
    std::vector<uint8_t> reply(70000);
    if (!server.Seal(*opened->first, reply, o.address, o.payload)) __builtin_trap();
  }
  std::vector<uint8_t> again = copy;
  auto asServer = codec.Open(again, aead.get(), true);
  if (asServer && (asServer->address.data() < again.data() + front ||
                   asServer->payload.data() + asServer->payload.size() > again.data() + again.size())) {
    __builtin_trap();
  }
  return 0;
}
