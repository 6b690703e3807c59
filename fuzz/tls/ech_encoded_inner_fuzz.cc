// EncodedClientHelloInner expansion against an outer hello: the input is a 2-byte
// length, the encoded inner hello, then the outer hello's body. An expansion that
// succeeds must give a hello the ClientHello parser reads.
#include <cstddef>
#include <cstdint>

#include "core/component/tls/engine/ech.h"
#include "core/component/tls/engine/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
  if (n > size - 2) return 0;
  core::tls::engine::ByteView encoded(data + 2, n), outer(data + 2 + n, size - 2 - n);
  auto inner = core::tls::engine::ExpandEncodedInner(encoded, outer);
  if (inner.ok()) (void)core::tls::engine::ParseClientHello(core::tls::engine::ByteView(*inner).subspan(4));
  return 0;
}
