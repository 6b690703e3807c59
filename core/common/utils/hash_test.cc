/*
 * Checks the digest value and the seeded string hash. Known MD5 results pin the text form, which
 * is then read back from text and from bytes, and a table of bad texts pins both the error and the
 * rule that a failed read changes nothing. The seeded hash has no fixed results to expect, so its
 * tests compare values within one run.
 */
#include "core/common/utils/hash.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

TEST(HashTypeTest, TextAndBinary) {
  const HashType h = MakeHash(std::string_view("abc"));
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MakeHash(std::string_view("")).String(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(h.IsValid());
  // Empty input has a non-zero digest, so it counts as valid, unlike the all-zero default.
  EXPECT_TRUE(MakeHash(std::string_view("")).IsValid());
  EXPECT_FALSE(HashType().IsValid());
  EXPECT_EQ(h.Len(), 16);
  EXPECT_EQ(h.Bytes().size(), 16u);
  EXPECT_EQ(json::Marshal(h), "\"900150983cd24fb0d6963f7d28e17f72\"");

  HashType back;
  ASSERT_TRUE(back.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").IsNil());
  EXPECT_TRUE(back.Equal(h));
  HashType bin;
  ASSERT_TRUE(bin.UnmarshalBinary(h.MarshalBinary()).IsNil());
  EXPECT_EQ(bin, h);
  EXPECT_EQ(bin.UnmarshalBinary(std::vector<uint8_t>(15)).Text(), "invalid hash length");

  struct Case {
    std::string text, err;
  };
  // The length check halves the size: 31 gives 15 and fails at once, while 33 gives 16 and fails
  // only in the decoder, which checks the odd last character before it reports the odd length.
  const Case bad[] = {
      {std::string(31, 'a'), "invalid hash length"},
      {std::string(34, 'a'), "invalid hash length"},
      {"", "invalid hash length"},
      {std::string(33, 'a'), "encoding/hex: odd length hex string"},
      {std::string(32, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g" + std::string(31, 'a'), "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(30, 'a') + "\x01" "a", "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : bad) {
    HashType v = h;
    EXPECT_EQ(v.UnmarshalText(c.text).Text(), c.err) << c.text;
    EXPECT_EQ(v, h) << "a failed read leaves the value";
  }
}

TEST(MapHashTest, StableWithinProcess) {
  EXPECT_EQ(MapHash("flow-key"), MapHash(std::string("flow-") + "key"));
  EXPECT_NE(MapHash("a"), MapHash("b"));
  // A lone zero byte leaves the tail at 0, as the empty text does; only the size mixed into the
  // start value separates them.
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
  const uint64_t h = MapHash("10.0.0.1:5000");
  const auto id = GlobalID("10.0.0.1:5000");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(id[static_cast<size_t>(i)], static_cast<uint8_t>(h >> (8 * i)));
}

}  // namespace
}  // namespace core::utils
