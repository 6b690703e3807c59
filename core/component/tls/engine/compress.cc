#include "core/component/tls/engine/compress.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "core/component/tls/engine/hello.h"

namespace core::tls::engine {

std::vector<uint16_t> OfferedCertCompression(ByteView body) {
  std::vector<uint16_t> out;
  Reader r(body);
  ByteView list;
  if (!r.Vec(1, list)) return out;
  Reader l(list);
  uint16_t a;
  while (l.U16(a)) out.push_back(a);
  return out;
}

Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body);
  uint16_t alg;
  uint32_t length;
  ByteView data;
  if (!r.U16(alg) || !r.U24(length) || !r.Vec(3, data) || !r.Empty() || data.empty()) {
    return Error::New("tls: malformed CompressedCertificate");
  }
  if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return Error::New("tls: server compressed the certificate with an algorithm not offered");
  }
  if (length == 0 || length > kMaxDecompressedCertificate) {
    return Errorf("tls: compressed certificate declares %d bytes", length);
  }
  Bytes out(length);
  bool ok = false;
  if (alg == kCertCompressionBrotli) {
    size_t n = out.size();
    ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == length;
  } else if (alg == kCertCompressionZlib) {
    uLongf n = out.size();
    ok = uncompress(out.data(), &n, data.data(), data.size()) == Z_OK && n == length;
  } else if (alg == kCertCompressionZstd) {
    size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    ok = !ZSTD_isError(n) && n == length;
  }
  if (!ok) return Error::New("tls: compressed certificate does not decompress to its declared length");
  return out;
}

}  // namespace core::tls::engine
