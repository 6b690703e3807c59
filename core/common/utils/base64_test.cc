#include "core/common/utils/base64.h"

#include <gtest/gtest.h>

namespace core::utils::base64_test {

struct Case {
  std::string in, out, err;
};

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
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().String(), c.err) << c.in;
    }
  }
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
  for (const auto& c : cases) {
    auto r = DecodeRawURLBase64(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().String(), c.err) << c.in;
    }
  }
}

}  // namespace core::utils::base64_test
