// Address changes and tokens: a server and a client connection past their handshake
// (one fixed 1-RTT secret, so the fuzzer can protect packets for them). Each chunk is a
// flags byte, a 2-byte big-endian length and frames: to the client as a 1-RTT payload
// (NEW_TOKEN frames go to its token store), or to the server in a protected datagram
// for one of its connection IDs, from its current address or from another one (a
// probe, or a migration with path validation). After each, both send what they have,
// time moves on, their timers run, and a failed validation is taken back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/quic/connection.h"
#include "core/common/quic/packet.h"
#include "core/common/quic/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  TransportParameters peer;
  peer.InitialMaxData = 1 << 20;
  peer.InitialMaxStreamDataBidiLocal = peer.InitialMaxStreamDataBidiRemote = peer.InitialMaxStreamDataUni = 1 << 16;
  peer.InitialMaxStreamsBidi = peer.InitialMaxStreamsUni = 4;
  peer.ActiveConnectionIDLimit = 4;
  MonoTime now = 1'000'000'000;
  auto server = Connection::Established({}, true, peer, now);
  Config clientConfig;
  clientConfig.Tokens = NewTokenStore(2, 2);
  auto client = Connection::Established(clientConfig, false, peer, now);
  auto key = PacketKey::FromSecret(InitialSuite(), Bytes(32, 0x42));
  if (!key.ok()) return 0;
  uint64_t pn = 0;
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3 && !server->Closed()) {
    uint8_t flags = in[0];
    size_t n = static_cast<size_t>(in[1]) << 8 | in[2];
    in = in.subspan(3);
    if (n > in.size()) n = in.size();
    Bytes frames(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
    in = in.subspan(n);
    if (flags & 1) {
      client->ReceiveFrames(frames, now);
    } else {
      auto ids = server->LocalConnectionIDs();
      if (ids.empty()) break;
      while (frames.size() < 4) frames.push_back(0);  // PADDING, for the header sample
      Bytes header, datagram;
      pn += 1 + (flags >> 6);
      ShortHeader(header, ids[(flags >> 2) % ids.size()], false, 2, pn);
      if (Protect(datagram, header, 2, pn, frames, **key)) break;
      if (flags & 2) {
        (void)server->ReceiveFromNewPath(datagram, now);
      } else {
        server->Receive(datagram, now);
      }
    }
    for (int i = 0; i < 8 && !server->Send(now).empty(); ++i) {
    }
    for (int i = 0; i < 8 && !client->Send(now).empty(); ++i) {
    }
    now += 13 * kMillisecond;
    for (auto* c : {server.get(), client.get()}) {
      if (MonoTime t = c->NextTimeout(); t != 0 && t <= now) c->OnTimeout(now);
    }
    (void)server->TakePathFailed();
  }
  (void)clientConfig.Tokens->Pop("peer");
  return 0;
}
