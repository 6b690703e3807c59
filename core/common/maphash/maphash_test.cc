/*
 * Checks that seeds are distinct, that hashes depend on content, length and seed, and that
 * Comparable picks the right way to hash each kind of key. The spread test counts how hashes of
 * similar strings fall into tags and buckets.
 */
#include "core/common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace core::maphash {
namespace {

TEST(MakeSeedTest, SeedsAreNonZeroAndDistinct) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint64_t s = MakeSeed();
    ASSERT_NE(s, 0u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(BytesTest, ConsistentWithEqualityAndSeeded) {
  const uint64_t seed = 12345;
  std::string a = "connection-42";
  std::string b = "connection-42";
  EXPECT_EQ(String(seed, a), String(seed, b));
  EXPECT_NE(String(seed, a), String(seed + 1, a));
  EXPECT_NE(String(seed, "connection-42"), String(seed, "connection-43"));
  // Lengths straddling every branch of the reader give distinct hashes.
  std::set<uint64_t> seen;
  std::string s;
  // The strings differ only in length. For lengths 1 to 3 Bytes even loads the same word, so only
  // the length mixed in at its end separates them.
  for (int n = 0; n <= 70; ++n) {
    seen.insert(String(seed, s));
    s.push_back('x');
  }
  EXPECT_EQ(seen.size(), 71u);
  // Embedded zero bytes count.
  EXPECT_NE(String(seed, std::string_view("a\0b", 3)), String(seed, std::string_view("a\0c", 3)));
}

// Keys that differ only a little spread over both the low 7 bits (tags) and the bits
// above them (bucket index).
TEST(BytesTest, LowAndHighBitsAreSpread) {
  const uint64_t seed = MakeSeed();
  std::array<int, 128> tags{};
  std::array<int, 64> buckets{};
  const int n = 64000;
  for (int i = 0; i < n; ++i) {
    uint64_t h = String(seed, "10.0.0." + std::to_string(i));
    tags[h & 0x7f]++;
    buckets[(h >> 7) & 63]++;
  }
  // 64000 keys over 128 tags average 500, so each count must lie between 250 and 1000. The 64
  // buckets average 1000 and allow 500 to 2000.
  for (int c : tags) {
    EXPECT_GT(c, n / 128 / 2);
    EXPECT_LT(c, n / 128 * 2);
  }
  for (int c : buckets) {
    EXPECT_GT(c, n / 64 / 2);
    EXPECT_LT(c, n / 64 * 2);
  }
}

struct Addr {
  uint64_t hi, lo;
  uint16_t port;
  bool operator==(const Addr&) const = default;
  // Comparable cannot hash this type by its bytes, because padding follows port; hashing the
  // fields leaves the padding out.
  uint64_t Hash(uint64_t seed) const { return Fold(Bytes(seed, &hi, 16) ^ port, 0x9e3779b97f4a7c15ull); }
};

TEST(ComparableTest, PicksTextSelfHashAndPlainBytes) {
  const uint64_t seed = 7;
  EXPECT_EQ(Comparable(seed, std::string("abc")), String(seed, "abc"));
  Addr x{1, 2, 80};
  EXPECT_EQ(Comparable(seed, x), x.Hash(seed));
  EXPECT_NE(Comparable(seed, x), Comparable(seed, Addr{1, 2, 81}));
  uint32_t v = 99;
  EXPECT_EQ(Comparable(seed, v), Bytes(seed, &v, sizeof v));
}

}  // namespace
}  // namespace core::maphash
