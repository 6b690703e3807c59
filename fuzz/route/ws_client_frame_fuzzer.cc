// The WebSocket streams' reader of client frames on arbitrary bytes: read whole and
// read as it would arrive in pieces, the frames and the point where the stream
// closes are the same; a frame never takes more than it was given, and the answers
// (Close with at most the status code, Pong with the Ping's payload) are well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/route/route.h"

namespace {

struct Outcome {
  std::vector<std::pair<uint8_t, std::string>> frames;
  bool closed = false;  // a bad frame or a Close
};

Outcome ReadAll(std::string_view data, size_t piece) {
  Outcome o;
  std::string in;
  size_t fed = 0;
  core::route::WsClientFrame frame;
  for (;;) {
    const long took = core::route::wsReadClientFrame(in, frame);
    if (took < 0) {
      o.closed = true;
      return o;
    }
    if (took == 0) {
      if (fed == data.size()) return o;
      const size_t n = std::min(piece, data.size() - fed);
      in.append(data.substr(fed, n));
      fed += n;
      continue;
    }
    if (static_cast<size_t>(took) > in.size() || static_cast<size_t>(took) < 6 + frame.payload.size()) std::abort();
    in.erase(0, static_cast<size_t>(took));
    bool end = false;
    const std::string reply = core::route::wsAnswerClientFrame(frame, &end);
    if (frame.opcode == 0x8) {
      if (!end || (reply.size() != 2 && reply.size() != 4) || static_cast<uint8_t>(reply[0]) != 0x88) std::abort();
    } else if (frame.opcode == 0x9) {
      if (end || frame.payload.size() > 125 || reply.size() != 2 + frame.payload.size() ||
          reply.compare(2, std::string::npos, frame.payload) != 0) {
        std::abort();
      }
    } else if (end || !reply.empty()) {
      std::abort();
    }
    o.frames.emplace_back(frame.opcode, frame.payload);
    if (end) {
      o.closed = true;
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = ReadAll(in, in.size() + 1);
  const Outcome pieces = ReadAll(in, piece);
  if (whole.closed != pieces.closed || whole.frames != pieces.frames) std::abort();
  return 0;
}
