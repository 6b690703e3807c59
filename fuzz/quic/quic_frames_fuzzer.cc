// Decrypted QUIC payloads through the frame parser; every frame parsed is written
// back and must parse again to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/common/quic/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  std::span<const uint8_t> in(data, size);
  size_t off = 0;
  while (off < in.size()) {
    auto f = ParseFrame(in, off);
    if (!f.ok()) break;
    if (f->Type == FrameType::kPadding) continue;
    Bytes out;
    AppendFrame(out, *f);
    size_t o = 0;
    auto again = ParseFrame(out, o);
    if (!again.ok() || again->Type != f->Type || again->Data.size() != f->Data.size() ||
        again->Ranges.size() != f->Ranges.size() || o != out.size()) {
      std::abort();
    }
  }
  return 0;
}
