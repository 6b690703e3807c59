/*
 * Checks the record codec against fixed bytes and against itself, with no other implementation
 * needed. Encoded records are compared as hex and decoded again, hand-written input covers foreign
 * key order, unknown keys and broken data, and sizes around the length limits are sent both ways.
 */
#include "core/component/profile/cachefile/msgpack.h"

#include <gtest/gtest.h>

namespace core::cachefile {
namespace {

// Only borrows the string, which must live through the decode call; a temporary does so until the
// end of the full expression.
std::span<const uint8_t> S(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
clock::WallTime At(int64_t sec, int64_t nsec) { return clock::WallTime(clock::Duration(sec * 1000000000 + nsec)); }

TEST(MsgpackTest, EtagRecordLayoutAndTimestampForms) {
  struct Case {
    clock::WallTime t;
    std::string timeHex;  // the "Time" value's bytes
  };
  // 1700000000 is 0x6553f100. In the 64-bit form 5 ns are shifted left by 34, which gives 0x14 in
  // the upper half.
  const Case cases[] = {
      {At(1700000000, 0), "d6ff6553f100"},                    // 32-bit: whole seconds
      {At(1700000000, 5), "d7ff000000146553f100"},            // 64-bit: nanoseconds beside
      {At(-1, 500), "c70cff000001f4ffffffffffffffff"},        // 96-bit: before 1970
  };
  for (const auto& c : cases) {
    EtagWithHash v;
    v.Hash = utils::MakeHash(std::string_view("abc"));
    v.ETag = "\"x\"";
    v.Time = c.t;
    const std::string enc = EncodeEtagWithHash(v);
    // Reads as a map of three, "Hash" with a 16-byte bin, "ETag" with a three-byte string, then
    // "Time".
    EXPECT_EQ(Hex(enc), "83a448617368c410" + v.Hash.String() + "a445546167a3227822a454696d65" + c.timeHex);
    EtagWithHash back;
    ASSERT_FALSE(DecodeEtagWithHash(S(enc), back));
    EXPECT_EQ(back.Hash, v.Hash);
    EXPECT_EQ(back.ETag, v.ETag);
    EXPECT_EQ(back.Time, v.Time);
  }
}

TEST(MsgpackTest, DecodesAnyOrderSkipsUnknownAndKeepsPartialFields) {
  // {"ETag":"e","Extra":[1,{"k":nil}],"Hash":bin(3)}: the hash length fails after the ETag.
  const char raw[] = "\x83\xa4" "ETag\xa1" "e\xa5" "Extra\x92\x01\x81\xa1k\xc0\xa4" "Hash\xc4\x03" "abc";
  // The size less one drops the literal's closing zero byte.
  const std::string bad(raw, sizeof raw - 1);
  EtagWithHash out;
  Error e = DecodeEtagWithHash(S(bad), out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "invalid hash length");
  EXPECT_EQ(out.ETag, "e");

  // In order: no input, two entries announced but none present, a bin shorter than its length, an
  // array instead of a map, and a timestamp with the wrong extension type.
  const struct {
    std::string bytes;
  } broken[] = {{""}, {"\x82"}, {"\x81\xa4" "Data\xc4\x05" "ab"}, {"\x90"}, {"\x81\xa4" "Time\xd6\x01\x00\x00\x00\x00"}};
  for (const auto& b : broken) {
    StorageData d;
    EXPECT_TRUE(DecodeStorageData(S(b.bytes), d)) << Hex(b.bytes);
  }
}

TEST(MsgpackTest, StorageDataNilAndLargeBin) {
  StorageData absent{std::nullopt, At(10, 0)};
  StorageData back{std::vector<uint8_t>{1}, {}};
  ASSERT_FALSE(DecodeStorageData(S(EncodeStorageData(absent)), back));
  EXPECT_FALSE(back.Data.has_value());
  EXPECT_EQ(back.Time, absent.Time);
  // 0 and 255 use the one-byte length, 256 the two-byte and 65536 the four-byte one. Size 0 must
  // come back as an empty vector, not as absent.
  for (size_t n : {size_t{0}, size_t{255}, size_t{256}, size_t{65536}}) {
    StorageData big{std::vector<uint8_t>(n, 7), At(1, 0)};
    StorageData got;
    ASSERT_FALSE(DecodeStorageData(S(EncodeStorageData(big)), got)) << n;
    EXPECT_EQ(got.Data, big.Data);
  }
}

}  // namespace
}  // namespace core::cachefile
