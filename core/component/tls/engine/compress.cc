/*
 * Covers both sides of TLS certificate compression. A client reads its own offer back with
 * OfferedCertCompression and passes it to DecompressCertificate, which refuses any other algorithm
 * and any output that differs from the declared length. A server picks an algorithm with
 * PickCertCompression and gets the whole message from CompressedCertificateMessage. That function
 * asks a process-wide cache first and runs Compress on a miss, storing only successes. The cache
 * is the one shared state here and has its own lock.
 */
#include "core/component/tls/engine/compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "core/component/tls/engine/hello.h"

namespace core::tls::engine {

std::vector<uint16_t> OfferedCertCompression(ByteView body) {
  std::vector<uint16_t> out;
  Reader r(body);
  ByteView list;
  // An unreadable list gives an empty result, which callers can't tell from an empty offer. The
  // body {6, 0, 1, 0, 2, 0, 3} gives {1, 2, 3}: one length byte, then two bytes an algorithm.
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
  // r.Empty() refuses bytes after the compressed data, so the three fields must fill the body
  // exactly.
  if (!r.U16(alg) || !r.U24(length) || !r.Vec(3, data) || !r.Empty() || data.empty()) {
    return Error::New("tls: malformed CompressedCertificate");
  }
  if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return Error::New("tls: server compressed the certificate with an algorithm not offered");
  }
  if (length == 0 || length > kMaxDecompressedCertificate) {
    return Errorf("tls: compressed certificate declares %d bytes", length);
  }
  // The buffer has exactly the declared size, so data that inflates further runs out of room and
  // fails, while shorter data leaves n below length.
  Bytes out(length);
  // Stays false for an algorithm that was offered but has no branch below, such as 9.
  bool ok = false;
  if (alg == kCertCompressionBrotli) {
    // Goes in as the room available and comes back as the bytes written.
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

// The client's order decides: {9, 3, 1} gives 3.
uint16_t PickCertCompression(const std::vector<uint16_t>& offered) {
  for (uint16_t a : offered) {
    if (a == kCertCompressionBrotli || a == kCertCompressionZlib || a == kCertCompressionZstd) return a;
  }
  return 0;
}

namespace {

// The messages compressed lately: a server sends one certificate to every client,
// and compressing it at the libraries' best levels costs more than the rest of a
// handshake.
class CompressedCertificates {
 public:
  std::optional<Bytes> Get(ByteView certificate, uint16_t alg) {
    std::lock_guard<std::mutex> g(mu_);
    for (const Entry& e : entries_) {
      if (e.alg == alg && e.certificate.size() == certificate.size() &&
          std::equal(e.certificate.begin(), e.certificate.end(), certificate.begin())) {
        // The copy is made under the lock, so a later Put may overwrite the slot.
        return e.compressed;
      }
    }
    return std::nullopt;
  }
  void Put(ByteView certificate, uint16_t alg, const Bytes& compressed) {
    std::lock_guard<std::mutex> g(mu_);
    // Slots are replaced in turn, whether or not they were used lately. Two threads that miss on
    // the same certificate both store it and take two slots.
    entries_[next_] = Entry{alg, Bytes(certificate.begin(), certificate.end()), compressed};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    uint16_t alg = 0;
    Bytes certificate, compressed;
  };
  std::mutex mu_;
  std::array<Entry, 8> entries_;
  size_t next_ = 0;
};

CompressedCertificates& Compressed() {
  static auto* cache = new CompressedCertificates();  // never destroyed: handshakes may run at exit
  return *cache;
}

Result<Bytes> Compress(ByteView certificate, uint16_t alg);

}  // namespace

Result<Bytes> CompressedCertificateMessage(ByteView certificate, uint16_t alg) {
  if (auto hit = Compressed().Get(certificate, alg)) return std::move(*hit);
  // Runs without the cache's lock, so a slow compression doesn't hold up other handshakes.
  auto out = Compress(certificate, alg);
  if (out.ok()) Compressed().Put(certificate, alg, *out);
  return out;
}

namespace {

Result<Bytes> Compress(ByteView certificate, uint16_t alg) {
  if (certificate.size() < 4) return Error::New("tls: no Certificate message to compress");
  // The four-byte handshake header is left out: the peer gets back the body alone.
  ByteView body = certificate.subspan(4);
  Bytes out;
  bool ok = false;
  if (alg == kCertCompressionBrotli) {
    size_t n = BrotliEncoderMaxCompressedSize(body.size());
    out.resize(n);
    // BrotliEncoderMaxCompressedSize gives 0 when the size can't be represented, hence the test
    // before encoding.
    ok = n != 0 && BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                         body.size(), body.data(), &n, out.data()) == BROTLI_TRUE;
    out.resize(n);
  } else if (alg == kCertCompressionZlib) {
    uLongf n = compressBound(body.size());
    out.resize(n);
    ok = compress2(out.data(), &n, body.data(), body.size(), Z_BEST_COMPRESSION) == Z_OK;
    out.resize(n);
  } else if (alg == kCertCompressionZstd) {
    out.resize(ZSTD_compressBound(body.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 19);
    ok = !ZSTD_isError(n);
    // On failure n is an error code, not a length, and must not reach resize.
    if (ok) out.resize(n);
  }
  if (!ok || out.empty()) return Error::New("tls: the certificate does not compress");
  Writer w;
  w.U8(kCompressedCertificate);
  size_t m = w.Open(3);
  w.U16(alg);
  // The uncompressed length, which the receiver checks its output against.
  w.U24(static_cast<uint32_t>(body.size()));
  size_t c = w.Open(3);
  w.Put(out);
  w.Close(c);
  w.Close(m);
  return w.Data();
}

}  // namespace
}  // namespace core::tls::engine
