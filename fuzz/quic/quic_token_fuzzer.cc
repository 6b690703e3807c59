// Retry tokens as a client may send them back: opened under a fixed key for a fixed
// address and ID, whatever their length or bytes. The first byte picks the length of
// the ID the Initial goes to.
#include <cstddef>
#include <cstdint>

#include "core/common/quic/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  static const Bytes key(32, 0x42);
  if (size == 0) return 0;
  size_t idLen = data[0] % 21;
  if (size < 1 + idLen) return 0;
  ConnectionID dcid(ByteView(data + 1, idLen));
  (void)OpenRetryToken(key, "127.0.0.1:443", ByteView(data + 1 + idLen, size - 1 - idLen), dcid);
  return 0;
}
