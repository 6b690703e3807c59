// A server connection past its handshake fed arbitrary frames: each chunk (a 2-byte
// big-endian length, then the bytes) is one 1-RTT payload; after each the connection
// sends what it has, time moves on, its timers run, and its streams are read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/quic/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  TransportParameters peer;
  peer.InitialMaxData = 1 << 20;
  peer.InitialMaxStreamDataBidiLocal = peer.InitialMaxStreamDataBidiRemote = peer.InitialMaxStreamDataUni = 1 << 16;
  peer.InitialMaxStreamsBidi = peer.InitialMaxStreamsUni = 4;
  MonoTime now = 1'000'000'000;
  auto c = Connection::Established({}, true, peer, now);
  auto own = c->OpenStream(true);
  if (own.ok()) (void)c->Write(*own, std::vector<uint8_t>(3000, 'x'));
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> buf(4096);
  while (in.size() >= 2 && !c->Closed()) {
    size_t n = static_cast<size_t>(in[0]) << 8 | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    c->ReceiveFrames(in.first(n), now);
    in = in.subspan(n);
    for (int i = 0; i < 8 && !c->Send(now).empty(); ++i) {
    }
    for (bool bidi : {true, false}) {
      if (auto id = c->AcceptStream(bidi)) (void)c->Read(*id, buf);
    }
    now += 7 * kMillisecond;
    if (MonoTime t = c->NextTimeout(); t != 0 && t <= now) c->OnTimeout(now);
  }
  return 0;
}
