// The client's response reader: the response header (AEAD or legacy, first
// byte), then the body, over any stream.
#include <string>
#include <vector>

#include "core/transport/vmesslib/internal.h"
#include "fuzz/socks/fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool aead = data[0] & 1;
  const uint8_t v = data[1];
  core::vmess::Key key{}, iv{};
  for (size_t i = 0; i < 16; i++) key[i] = iv[i] = static_cast<uint8_t>(i * 7);
  // Half the inputs start with a valid header, so the body is reached.
  std::string wire;
  if (data[0] & 2) {
    std::unique_ptr<core::vmess::CFB> cfb;
    auto h = core::vmess::SealResponseHeader(v, key, iv, aead, &cfb);
    wire.assign(h.begin(), h.end());
  }
  wire.append(reinterpret_cast<const char*>(data + 2), size - 2);
  auto owned = std::make_shared<const std::string>(std::move(wire));
  auto c = std::make_shared<fuzzing::InputConn>(owned, 1 + data[0] / 4);
  fuzzing::RunOnce([&]() -> core::network::awaitable<void> {
    std::unique_ptr<core::vmess::CFB> cfb;
    if (co_await core::vmess::ReadResponseHeader(*c, v, key, iv, aead, &cfb)) co_return;
    const auto sec = (data[0] & 4) ? core::vmess::Security::kAES128CFB : core::vmess::Security::kAES128GCM;
    core::vmess::BodyCodec reader(sec, core::vmess::kOptionChunkStream | core::vmess::kOptionChunkMasking, key, iv,
                                  false, sec == core::vmess::Security::kAES128CFB ? std::move(cfb) : nullptr);
    std::vector<uint8_t> out;
    for (int i = 0; i < 1000; i++) {
      auto more = co_await reader.ReadChunk(*c, out);
      if (!more || !*more) break;
    }
  });
  return 0;
}
