// The WebSocket frame carrier on any peer bytes, as a client and as a server:
// data frames, fragments, control frames (answered into the input connection).
#include "core/transport/vmess/websocket.h"
#include "fuzz/plugins/read_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t bufSize = 1 + data[1] * 67u;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  auto in = std::make_shared<fuzzing::InputConn>(owned, 1 + (data[0] >> 1) * 97u);
  auto c = core::vmess::NewWebsocketConn(in, data[0] & 1);
  fuzzing::RunOnce([&]() { return fuzzing::ReadUntilError(c, bufSize); });
  return 0;
}
