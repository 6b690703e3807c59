// Tokens as a client may send them back: opened as Retry tokens under a fixed key for a
// fixed address and ID, and as NEW_TOKEN tokens for a fixed IP, whatever their length
// or bytes. The first byte picks the length of the ID the Initial goes to.
#include <cstddef>
#include <cstdint>

#include "core/common/quic/endpoint.h"
#include "core/common/quic/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::quic;
  static const Bytes key(32, 0x42);
  if (size == 0) return 0;
  size_t idLen = data[0] % 21;
  if (size < 1 + idLen) return 0;
  ConnectionID dcid(ByteView(data + 1, idLen));
  ByteView token(data + 1 + idLen, size - 1 - idLen);
  (void)OpenRetryToken(key, "127.0.0.1:443", token, dcid);
  (void)IsNewToken(token);
  (void)OpenNewToken(key, "127.0.0.1", token, 1'700'000'000);
  return 0;
}
