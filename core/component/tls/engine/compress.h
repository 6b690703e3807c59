// Compressed certificates (RFC 8879): the client's offer and the decompression of a
// server's CompressedCertificate, bounded before anything is inflated; the server's
// choice and compression.
#pragma once

#include <cstdint>
#include <vector>

#include "core/component/tls/engine/crypto.h"

namespace core::tls::engine {

inline constexpr uint8_t kCompressedCertificate = 25;
inline constexpr uint16_t kExtCompressCertificate = 27;
inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;
// The largest Certificate message body a server may declare.
inline constexpr size_t kMaxDecompressedCertificate = 1 << 20;

// The algorithms a compress_certificate extension body offers.
std::vector<uint16_t> OfferedCertCompression(ByteView extensionBody);

// The Certificate body of a CompressedCertificate body, when its algorithm is one of
// `offered`: the declared length is checked against the cap first, and the output
// must be exactly that long.
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered);

// The first of the client's `offered` algorithms the engine compresses with; 0: none.
uint16_t PickCertCompression(const std::vector<uint16_t>& offered);
// The CompressedCertificate message (header included) carrying the Certificate
// message `certificate` (header included) compressed with `alg`.
Result<Bytes> CompressedCertificateMessage(ByteView certificate, uint16_t alg);

}  // namespace core::tls::engine
