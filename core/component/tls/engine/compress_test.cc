// CompressedCertificate bodies: the cap comes before inflating, the output must be
// exactly the declared length, only offered algorithms are taken.
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/component/tls/engine/compress.h"

namespace core::tls::engine {
namespace {

Bytes Body(uint16_t alg, uint32_t declared, const Bytes& data) {
  Bytes b = {static_cast<uint8_t>(alg >> 8), static_cast<uint8_t>(alg), static_cast<uint8_t>(declared >> 16),
             static_cast<uint8_t>(declared >> 8), static_cast<uint8_t>(declared),
             static_cast<uint8_t>(data.size() >> 16), static_cast<uint8_t>(data.size() >> 8),
             static_cast<uint8_t>(data.size())};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Zlib(const Bytes& in) {
  uLongf n = compressBound(in.size());
  Bytes out(n);
  compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

TEST(CompressedCertificate, BoundsAndExactLength) {
  Bytes plain(5000, 'c');
  Bytes z = Zlib(plain);
  const std::vector<uint16_t> all = {1, 2, 3};
  auto ok = DecompressCertificate(Body(1, 5000, z), all);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, plain);
  // A bomb: 16 MiB of zeros claimed as 16 MiB is refused by its declaration alone.
  Bytes bomb = Zlib(Bytes(1 << 24, 0));
  EXPECT_FALSE(DecompressCertificate(Body(1, 1 << 24, bomb), all).ok());
  // Declared shorter or longer than the data inflates to.
  EXPECT_FALSE(DecompressCertificate(Body(1, 4999, z), all).ok());
  EXPECT_FALSE(DecompressCertificate(Body(1, 5001, z), all).ok());
  // Not offered, unknown, empty, malformed.
  EXPECT_FALSE(DecompressCertificate(Body(1, 5000, z), {2}).ok());
  EXPECT_FALSE(DecompressCertificate(Body(9, 5000, z), {9}).ok());
  EXPECT_FALSE(DecompressCertificate(Body(1, 0, z), all).ok());
  EXPECT_FALSE(DecompressCertificate(Body(2, 5000, z), all).ok());  // zlib data as brotli
  EXPECT_FALSE(DecompressCertificate(Bytes{0, 1, 0}, all).ok());
  EXPECT_EQ(OfferedCertCompression(Bytes{6, 0, 1, 0, 2, 0, 3}), all);
}

}  // namespace
}  // namespace core::tls::engine
