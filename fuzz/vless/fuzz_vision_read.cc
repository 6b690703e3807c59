// What a Vision peer sends, read through the Vision wrapper over a VLESS encryption
// carrier: the fuzzer's bytes travel as the carrier's records (so they reach the
// block parser), followed by raw bytes for after a "direct" command. Blocks with any
// command and lengths, the user id check, the drain of the carrier's buffered bytes
// and the inner-TLS filter on every content chunk. Reads stay within their buffers.
//
// Input: [flags] [split] [bytes]
//   flags bits 0-3: read buffer 1 << (that + 2) bytes; bits 4-7: record size x 512, plus 1.
//   split: the share of the bytes (x / 256) sealed as records; the rest is raw.
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/runtime.h"
#include "core/transport/vless/vision/vision.h"
#include "fuzz/socks/fuzz_conn.h"
#include "fuzz/vless/fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t bufSize = size_t{1} << ((data[0] & 15) + 2);
  const size_t chunk = static_cast<size_t>(data[0] >> 4) * 512 + 1;
  const size_t body = size - 2;
  const size_t sealedLen = body * data[1] / 256;
  std::vector<uint8_t> wire;
  fuzzing::SealRecords(data + 2, sealedLen, chunk, true, wire);
  wire.insert(wire.end(), data + 2 + sealedLen, data + size);
  auto owned = std::make_shared<const std::string>(wire.begin(), wire.end());
  auto in = std::make_shared<fuzzing::InputConn>(owned, 1 + (data[0] & 0xF0) * 4);
  auto carrier = std::make_shared<fuzzing::enc::CommonConn>(in, true);
  carrier->unitedKey = fuzzing::FixedUnitedKey();
  carrier->peerAEAD = fuzzing::enc::NewAEAD(fuzzing::FixedContext(), carrier->unitedKey, true);
  carrier->aead = fuzzing::enc::NewAEAD(fuzzing::FixedContext(), carrier->unitedKey, true);
  // The id the blocks must carry: the first 16 input bytes, so the fuzzer finds it.
  core::vless::vision::UUID id{};
  for (size_t i = 0; i < id.size() && i < body; i++) id[i] = data[2 + i];
  auto v = core::vless::vision::NewConn(carrier, carrier, id);
  if (!v.ok()) __builtin_trap();
  core::runtime::RunSync([](std::shared_ptr<core::vless::vision::Conn> v, size_t bufSize) -> core::network::awaitable<void> {
    std::vector<uint8_t> buf(bufSize);
    for (int i = 0; i < 3000; i++) {
      auto r = co_await v->Read(buf);
      if (r.n > buf.size()) __builtin_trap();
      if (r.err) break;
    }
  }(*v, bufSize));
  // The filter alone on the raw bytes, chunk by chunk.
  core::vless::vision::Detection d;
  for (size_t off = 0; off < body; off += chunk) {
    core::vless::vision::FilterTLS(d, std::span<const uint8_t>(data + 2 + off, std::min(chunk, body - off)));
  }
  return 0;
}
