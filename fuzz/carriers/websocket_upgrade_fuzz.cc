// A WebSocket upgrade as the server answers it: the request's headers (one
// "name: value" a line, up to an empty line), then the stream behind it, read
// as early data, then frames (or raw bytes in HTTP-upgrade mode).
#include <string>

#include "core/common/httpserver/httpserver.h"
#include "core/transport/vmess/websocket.h"
#include "fuzz/plugins/read_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  core::httpserver::Request req;
  size_t off = 0;
  while (off < in.size()) {
    size_t end = in.find('\n', off);
    if (end == std::string::npos) end = in.size();
    const std::string line = in.substr(off, end - off);
    off = end + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') v++;
    req.headers.push_back({line.substr(0, colon), line.substr(v)});
  }
  (void)core::vmess::IsV2rayHttpUpdate(req);
  const std::string answer = core::vmess::UpgradeAnswer(req);
  if (answer.find("\r\n\r\n") + 4 != answer.size()) __builtin_trap();
  auto rest = std::make_shared<const std::string>(off < in.size() ? in.substr(off) : std::string());
  auto conn = std::make_shared<fuzzing::InputConn>(rest, 1 + (data[0] & 0x3f) * 61u);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    auto c = co_await core::vmess::StreamUpgradedWebsocketConn(conn, req);
    if (c) co_await fuzzing::ReadUntilError(*c, 1 + (data[0] >> 6) * 500u);
  });
  return 0;
}
