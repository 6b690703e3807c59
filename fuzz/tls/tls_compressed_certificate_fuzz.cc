// CompressedCertificate bodies from a server: refused or inflated to exactly their
// declared length, never past the cap.
#include <cstddef>
#include <cstdint>

#include "core/component/tls/engine/compress.h"

using namespace core::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto out = DecompressCertificate(in, {kCertCompressionZlib, kCertCompressionBrotli, kCertCompressionZstd});
  if (out.ok()) {
    size_t declared = size >= 5 ? (size_t{data[2]} << 16 | size_t{data[3]} << 8 | data[4]) : 0;
    if (out->size() != declared || out->size() > kMaxDecompressedCertificate) __builtin_trap();
  }
  return 0;
}
