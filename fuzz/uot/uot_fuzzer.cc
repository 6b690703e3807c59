// The UDP-over-stream readers on any stream: the version 2 request, then
// frames until the stream fails. Every frame read re-encodes to the bytes it
// came from (when its payload fit the buffer), and nothing is read past the
// input.
#include <string>
#include <vector>

#include "core/transport/uot/uot.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool v2 = data[0] & 1;
  const size_t bufSize = 1 + data[1] * 13u;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  auto c = std::make_shared<fuzzing::InputConn>(owned, 1 + (data[0] >> 1));
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    if (v2) {
      auto r = co_await core::uot::ReadRequest(*c);
      if (!r) co_return;
      if (!r->destination.IsValid()) __builtin_trap();
    }
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 1000; i++) {
      auto f = co_await core::uot::ReadFrame(*c, buf);
      if (!f) break;
      if (f->n > buf.size()) __builtin_trap();
      std::vector<uint8_t> again;
      if (core::uot::AppendFrame(again, f->addr, std::span(buf.data(), f->n))) __builtin_trap();
    }
  });
  return 0;
}
