// The QUIC sniffer on a flow of datagrams. The first byte picks what the
// chunks are: even, whole datagrams (header, protection, decryption); odd,
// decrypted Initial payloads, so that the frame walker and the CRYPTO
// reassembly see inputs that would rarely survive authentication. The rest is
// split into chunks, each prefixed by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/component/sniffer/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool frames = (data[0] & 1) != 0;
  core::sniffer::quicPacketSender sender(nullptr, nullptr);
  std::span<const uint8_t> in(data + 1, size - 1);
  while (in.size() >= 2 && !sender.Closed()) {
    size_t n = static_cast<size_t>(in[0]) << 8 | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    const std::span<const uint8_t> chunk = in.first(n);
    in = in.subspan(n);
    const core::Error err = frames ? sender.ReadFrames(chunk) : sender.ReadQuicData(chunk);
    if (err) break;
  }
  return 0;
}
