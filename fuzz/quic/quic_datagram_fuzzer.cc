// DATAGRAM and ACK_ECN frames: each parsed frame of these kinds writes back to the
// same frame (payload, ranges and the three ECN counts); then a server connection
// with datagrams on, whose peer's limit and receive queue come from the input, takes
// the payload as frames and tries sends of sizes from the input: the limit is never
// negative, no send above it is taken, and the receive queue never grows past its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/quic/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  if (size < 3) return 0;
  std::span<const uint8_t> in(data + 3, size - 3);
  size_t off = 0;
  while (off < in.size()) {
    auto f = ParseFrame(in, off);
    if (!f.ok()) break;
    if (f->Type != FrameType::kDatagram && f->Type != FrameType::kDatagramLen && f->Type != FrameType::kAckECN) continue;
    Bytes out;
    AppendFrame(out, *f);
    size_t o = 0;
    auto again = ParseFrame(out, o);
    if (!again.ok() || o != out.size()) std::abort();
    if (!std::equal(again->Data.begin(), again->Data.end(), f->Data.begin(), f->Data.end())) std::abort();
    if (f->Type == FrameType::kAckECN && (again->ECN != f->ECN || again->Ranges.size() != f->Ranges.size())) std::abort();
  }

  TransportParameters peer;
  peer.InitialMaxData = 1 << 20;
  peer.InitialMaxStreamsBidi = peer.InitialMaxStreamsUni = 4;
  peer.MaxDatagramFrameSize = static_cast<uint64_t>(data[0]) * 8;
  Config config;
  config.EnableDatagrams = true;
  config.MaxDatagramFrameSize = 1 + static_cast<uint64_t>(data[1]) * 16;
  config.DatagramReceiveQueue = 1 + data[2] % 32;
  MonoTime now = 1'000'000'000;
  auto c = Connection::Established(config, true, peer, now);
  size_t pos = 0;
  while (pos + 2 <= in.size() && !c->Closed()) {
    size_t n = static_cast<size_t>(in[pos]) << 8 | in[pos + 1];
    pos += 2;
    if (n > in.size() - pos) n = in.size() - pos;
    c->ReceiveFrames(in.subspan(pos, n), now);
    // A send of the chunk's own size.
    int64_t limit = c->MaxDatagramPayload();
    if (limit < 0) std::abort();
    core::Error err = c->SendDatagram(in.subspan(pos, n));
    if (!err && static_cast<int64_t>(n) > limit) std::abort();
    pos += n;
    for (int i = 0; i < 8 && !c->Send(now).empty(); ++i) {
    }
    size_t queued = 0;
    if (pos % 3 != 0) {
      while (c->ReceiveDatagram()) queued++;
    }
    if (queued > config.DatagramReceiveQueue) std::abort();
    now += 3 * kMillisecond;
    if (MonoTime t = c->NextTimeout(); t != 0 && t <= now) c->OnTimeout(now);
  }
  size_t left = 0;
  while (c->ReceiveDatagram()) left++;
  if (left > config.DatagramReceiveQueue) std::abort();
  return 0;
}
