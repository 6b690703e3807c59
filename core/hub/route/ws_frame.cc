// The WebSocket streams' reader of client frames and its answers, apart from the
// sockets so that they can be driven on arbitrary bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/hub/route/route.h"

namespace core::route {

// Returns 0 while the frame is incomplete, -1 for one that is refused, else the count of bytes
// used. out is written just in the last case, so after a 0 the caller can retry with more bytes.
long wsReadClientFrame(std::string_view in, WsClientFrame& out) {
  if (in.size() < 2) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  if ((p[1] & 0x80) == 0) return -1;  // a client's frames are masked
  uint64_t len = p[1] & 0x7F;
  size_t at = 2;
  // Length 126 means two big-endian bytes follow: 0x01 0x00 gives 256, with the mask at 4 and the
  // payload at 8.
  if (len == 126) {
    if (in.size() < 4) return 0;
    len = (uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return 0;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | p[i];
    at = 10;
  }
  const uint8_t opcode = p[0] & 0x0F;
  const bool control = (opcode & 0x08) != 0;
  // Bounding len first keeps the sum below from wrapping and refuses an oversized frame before its
  // body has arrived.
  if ((control && len > 125) || len > 65536) return -1;
  if (in.size() < at + 4 + len) return 0;
  const uint8_t* mask = p + at;
  at += 4;
  out.opcode = opcode;
  out.payload.assign(in.data() + at, static_cast<size_t>(len));
  for (size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ mask[i % 4]);
  return static_cast<long>(at + len);
}

std::string wsAnswerClientFrame(const WsClientFrame& frame, bool* end) {
  *end = false;
  if (frame.opcode == 0x8) {
    *end = true;
    std::string reply{static_cast<char>(0x88), static_cast<char>(frame.payload.size() >= 2 ? 2 : 0)};
    if (frame.payload.size() >= 2) reply.append(frame.payload, 0, 2);
    return reply;
  }
  if (frame.opcode == 0x9) {
    // One length byte is enough, since the reader lets no control frame exceed 125 bytes.
    std::string reply{static_cast<char>(0x8A), static_cast<char>(frame.payload.size())};
    reply += frame.payload;
    return reply;
  }
  return {};
}

}  // namespace core::route
