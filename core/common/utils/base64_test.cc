/*
 * Checks both base64 codecs against fixed vectors, round trips over every byte value, and
 * malformed input with its exact error text. The decoding tests hand a table of cases and a
 * decoder to one shared loop, so both alphabets are judged alike.
 */
#include "core/common/utils/base64.h"

#include <gtest/gtest.h>

namespace core::utils::base64_test {

// An empty err marks a case that must decode to out; otherwise out is not looked at.
struct Case {
  std::string in, out, err;
};

// Each case decoded: its text, or its error when err is set.
template <size_t N>
void Check(Result<std::string> (*decode)(std::string_view), const Case (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = decode(c.in);
    if (c.err.empty()) {
      // A failed ASSERT leaves Check at once, so later cases in the table don't run and the result
      // is never dereferenced without a value.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().String(), c.err) << c.in;
    }
  }
}

TEST(Base64, EncodeRoundTrips) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(*DecodeBase64(EncodeBase64(all)), all);
}

TEST(Base64, RawURLEncodeRoundTrips) {
  EXPECT_EQ(EncodeRawURLBase64(""), "");
  EXPECT_EQ(EncodeRawURLBase64("f"), "Zg");
  EXPECT_EQ(EncodeRawURLBase64("fo"), "Zm8");
  EXPECT_EQ(EncodeRawURLBase64("foo"), "Zm9v");
  // These bytes split into the 6-bit values 62, 63, 62, 63, the two digits where the alphabets
  // differ.
  EXPECT_EQ(EncodeRawURLBase64("\xfb\xff\xbf"), "-_-_");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // Lengths 256 down to 253 cover all three remainders modulo 3, so each kind of tail is tried.
  for (size_t n = 0; n <= 3; ++n) EXPECT_EQ(*DecodeRawURLBase64(EncodeRawURLBase64(all.substr(n))), all.substr(n));
}

TEST(Base64, StandardPadded) {
  const Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"Zg=", "", "illegal base64 data at input byte 0"},
      {"Zm9v-_==", "", "illegal base64 data at input byte 4"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "", "illegal base64 data at input byte 2"},
  };
  Check(DecodeBase64, cases);
}

TEST(Base64, RawURL) {
  const Case cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"+/", "", "illegal base64 data at input byte 0"},
      {"Zh", "f", ""},  // unused low bits of the last digit are ignored
  };
  Check(DecodeRawURLBase64, cases);
}

}  // namespace core::utils::base64_test
