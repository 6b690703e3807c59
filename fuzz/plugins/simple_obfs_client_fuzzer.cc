// The simple-obfs client halves on any server bytes, after their first write.
#include "core/transport/simple-obfs/obfs.h"
#include "fuzz/plugins/read_loop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool tls = data[0] & 1;
  // The added 1 keeps the buffer from being empty: sizes run from 1 to 1 + 255 * 67 = 17086.
  const size_t bufSize = 1 + data[1] * 67u;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  // Bit 0 has already chosen TLS or HTTP, so the upper seven bits set this limit, from 1 to 12320.
  auto in = std::make_shared<fuzzing::InputConn>(owned, 1 + (data[0] >> 1) * 97u);
  auto c = tls ? core::simpleobfs::NewTLSObfs(in, "bing.com") : core::simpleobfs::NewHTTPObfs(in, "bing.com", "80");
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    static const uint8_t hello[3] = {1, 2, 3};
    co_await c->Write(hello);
    co_await fuzzing::ReadUntilError(c, bufSize);
  });
  return 0;
}
