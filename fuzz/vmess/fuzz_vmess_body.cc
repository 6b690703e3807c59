// The body reader over any stream, in every security and option set (first
// two bytes): chunks until the stream fails; a payload never exceeds its chunk.
#include <string>
#include <vector>

#include "core/transport/vmesslib/internal.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const core::vmess::Security kSec[] = {core::vmess::Security::kAES128CFB, core::vmess::Security::kAES128GCM,
                                               core::vmess::Security::kChacha20Poly1305, core::vmess::Security::kNone};
  const core::vmess::Security sec = kSec[data[0] % 4];
  const uint8_t option = data[1];
  core::vmess::Key key{}, iv{};
  for (size_t i = 0; i < 16; i++) key[i] = iv[15 - i] = static_cast<uint8_t>(i);
  auto owned = std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 2), size - 2);
  auto c = std::make_shared<fuzzing::InputConn>(owned, 1 + data[0] / 4);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    core::vmess::BodyCodec reader(sec, option, key, iv, false);
    if (!reader.Chunked()) co_return;
    std::vector<uint8_t> out;
    for (int i = 0; i < 1000; i++) {
      auto more = co_await reader.ReadChunk(*c, out);
      if (!more || !*more) break;
      if (out.size() > 65535) __builtin_trap();
    }
  });
  return 0;
}
