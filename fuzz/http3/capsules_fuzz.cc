// A stream's DATA through the capsule reader in pieces of the sizes the first byte
// picks: every capsule written back must be the bytes it came from, and no value
// may pass the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/http3/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::http3;
  if (size == 0) return 0;
  size_t piece = data[0] % 17 + 1;
  Bytes in(data + 1, data + size);
  CapsuleReader r(1024);
  Bytes back;
  std::vector<Capsule> got;
  bool failed = false;
  for (size_t off = 0; off < in.size() && !failed; off += piece) {
    size_t n = std::min(piece, in.size() - off);
    if (r.Feed(ByteView(in.data() + off, n))) failed = true;
    while (auto c = r.Next()) {
      if (c->value.size() > 1024) std::abort();
      AppendCapsule(back, c->type, c->value);
      got.push_back(std::move(*c));
    }
  }
  // Written back and read again in one piece, the same capsules come out.
  CapsuleReader again(1024);
  if (again.Feed(back)) std::abort();
  for (const Capsule& c : got) {
    auto d = again.Next();
    if (!d || d->type != c.type || d->value != c.value) std::abort();
  }
  if (again.Next() || again.Pending() != 0) std::abort();
  return 0;
}
