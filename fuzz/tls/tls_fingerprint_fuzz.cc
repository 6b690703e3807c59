// JA3 and JA4 of arbitrary bytes taken as a ClientHello (tlsprobe reads browsers'
// hellos through them): never a crash, empty texts for what does not parse.
#include <cstddef>
#include <cstdint>

#include "core/component/tls/fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  core::tls::engine::ByteView in(data, size);
  auto a = core::tls::JA3Text(in);
  auto b = core::tls::JA4(in);
  if (a.empty() != b.empty()) __builtin_trap();
  return 0;
}
