/*
 * Pins the text syntax of range lists and the operations on them. Texts are parsed and printed
 * again to show the normal form, and failures are compared by their full message. The later tests
 * build ranges directly where the parser can't produce them, such as one with its start above its
 * end, and use the top values of small and large types, where a careless increment would wrap.
 */
#include "core/common/utils/ranges.h"

#include <gtest/gtest.h>

namespace core::utils {
namespace {

TEST(IntRangesTest, ParseAndString) {
  struct Case {
    std::string_view in, want;
  };
  // Printing normalises: commas become slashes, reversed bounds are swapped, and a list left with
  // no ranges prints as "*", as "," shows.
  const Case cases[] = {
      {"80, 443 ,8000-9000", "80/443/8000-9000"},
      {"[1000-2000]", "1000-2000"},
      {"9000-8000", "8000-9000"},
      {"  22  ", "22"},
      {"", "*"},
      {"*", "*"},
      {" * ", "*"},
      {",", "*"},
      {"1//2", "1/2"},
      {"65535", "65535"},
      {"0-65535", "0-65535"},
      {"1, ,2", "1/2"},  // a blank element is skipped
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want) << c.in;
  }
  auto r = NewUnsignedRanges<uint16_t>("80, 443 ,8000-9000");
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], Range<uint16_t>::New(80, 80));
  EXPECT_EQ((*r)[2], Range<uint16_t>::New(8000, 9000));
}

TEST(IntRangesTest, ParseErrors) {
  struct Case {
    std::string_view in, named;
  };
  // The error names only the failing element, trimmed, so "80,99999" names 99999. A star stands
  // for every value only as the whole text, so "*,80" fails on it.
  const Case cases[] = {{"1-2-3", "1-2-3"}, {"-5", "-5"},   {"5-", "5-"},   {"a", "a"},
                        {"*,80", "*"},      {"65536", "65536"}, {"70000", "70000"}, {"+5", "+5"},
                        {"80,99999", "99999"}, {"0x10", "0x10"}};
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), "invalid range: " + std::string(c.named)) << c.in;
  }
  EXPECT_TRUE(NewUnsignedRanges<uint8_t>("255").ok());
  EXPECT_EQ(NewUnsignedRanges<uint8_t>("256").error().Text(), "invalid range: 256");
  EXPECT_EQ(NewUnsignedRange<uint64_t>("18446744073709551615")->End(), UINT64_MAX);
  EXPECT_FALSE(NewUnsignedRange<uint64_t>("18446744073709551616").ok());
  // A single empty range text means 0-0, whereas an empty list text means every value.
  EXPECT_EQ(*NewUnsignedRange<uint64_t>(""), Range<uint64_t>::New(0, 0));

  std::string ok28, bad29;
  for (int i = 0; i < 28; ++i) ok28 += (i ? "/" : "") + std::to_string(i);
  bad29 = ok28 + "/28";
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(ok28).ok());
  auto tooMany = NewUnsignedRanges<uint16_t>(bad29);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(Is(tooMany.error(), ErrIntRanges));
  // Empty parts count towards the limit.
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>(std::string(28, '/')).ok());
  // 27 separators make 28 parts, exactly the limit; one more makes 29.
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(std::string(27, '/')).ok());

  // The list parser has no limit and gives "*" no meaning.
  std::vector<std::string> many(40, "7");
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>(many)->size(), 40u);
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>({"*"}).error().Text(), "invalid range: *");
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>({"", "80", "90-91"})->String(), "80/90-91");
}

TEST(IntRangesTest, CheckContainsRange) {
  EXPECT_TRUE(IntRanges<uint16_t>().Check(12345));
  auto r = *NewUnsignedRanges<uint16_t>("80/8000-9000");
  EXPECT_TRUE(r.Check(80));
  EXPECT_TRUE(r.Check(8500));
  EXPECT_FALSE(r.Check(81));

  auto five = Range<uint32_t>::New(5, 10);
  // Both ends belong to the range; LeftContains leaves out the end and RightContains the start.
  EXPECT_TRUE(five.Contains(5));
  EXPECT_TRUE(five.Contains(10));
  EXPECT_FALSE(five.RightContains(5));
  EXPECT_TRUE(five.RightContains(10));
  EXPECT_FALSE(five.LeftContains(10));
  EXPECT_TRUE(five.LeftContains(5));

  std::vector<uint16_t> seen;
  // The end is the type's maximum, so a loop that tested v <= end would wrap to 0 and never
  // finish. The walk has to stop after visiting the end.
  IntRanges<uint16_t>{Range<uint16_t>::New(65534, 65535)}.Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535}));
  seen.clear();
  // The reversed range 5-3 yields nothing, and returning false ends the whole walk, not just the
  // current range.
  IntRanges<uint16_t>{Range<uint16_t>::Raw(5, 3), Range<uint16_t>::New(1, 3)}.Range([&](uint16_t v) {
    seen.push_back(v);
    return v < 2;  // stops after 2
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));
  seen.clear();
  IntRanges<uint8_t>{Range<uint8_t>::New(250, 255)}.Range([&](uint8_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen.size(), 6u);
}

TEST(IntRangesTest, Merge) {
  // Sorted by start this is 1-5, 6-10, 20-30, 25-40. 5 + 1 reaches 6, so the first two join; 10 +
  // 1 falls short of 20; 25 overlaps 20-30, whose end grows to 40.
  IntRanges<uint16_t> r = *NewUnsignedRanges<uint16_t>("20-30/1-5/25-40/6-10");
  EXPECT_EQ(r.Merge().String(), "1-10/20-40");
  // 100-200 sorts second and ends lower, so it must not shrink the range it merges into.
  IntRanges<uint16_t> full = *NewUnsignedRanges<uint16_t>("100-200/0-65535");
  EXPECT_EQ(full.Merge().String(), "0-65535");
  IntRanges<uint16_t> edge{Range<uint16_t>::New(65535, 65535), Range<uint16_t>::New(0, 65534)};
  EXPECT_EQ(edge.Merge().String(), "0-65535");
  IntRanges<uint64_t> apart{Range<uint64_t>::New(10, 20), Range<uint64_t>::New(0, 8), Range<uint64_t>::New(12, 15)};
  EXPECT_EQ(apart.Merge().String(), "0-8/10-20");
  // At the maximum, end + 1 would wrap to 0 and leave 5-6 apart, so Merge tests for the maximum
  // first.
  IntRanges<uint64_t> big{Range<uint64_t>::New(0, UINT64_MAX), Range<uint64_t>::New(5, 6)};
  EXPECT_EQ(big.Merge().size(), 1u);
  IntRanges<uint16_t> none;
  EXPECT_TRUE(none.Merge().empty());
}

}  // namespace
}  // namespace core::utils
