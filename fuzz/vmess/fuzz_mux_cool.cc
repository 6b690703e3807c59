// Mux.Cool frames as either side reads them (XUDP included): frames until the
// stream fails; every frame re-encodes and reads back to the same metadata.
#include <string>
#include <vector>

#include "core/transport/vmesslib/vmess.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1);
  auto c = std::make_shared<fuzzing::InputConn>(owned, 1 + data[0]);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    std::vector<uint8_t> payload;
    for (int i = 0; i < 1000; i++) {
      auto m = co_await core::vmess::ReadFrame(*c, &payload);
      if (!m) break;
      std::vector<uint8_t> again;
      core::vmess::AppendFrame(again, *m, payload);
      auto owned2 = std::make_shared<const std::string>(again.begin(), again.end());
      fuzzing::InputConn back(owned2, 64);
      std::vector<uint8_t> payload2;
      auto m2 = co_await core::vmess::ReadFrame(back, &payload2);
      if (!m2 || m2->session != m->session || m2->status != m->status || payload2 != payload ||
          m2->target != m->target || m2->hasGlobalID != m->hasGlobalID) {
        __builtin_trap();
      }
    }
  });
  return 0;
}
