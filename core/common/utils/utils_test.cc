/*
 * Exercises the small shared helpers through their public functions: bandwidth text to bytes per
 * second, UUID parsing and generation, and list, text and byte-view conversions. Expected results
 * are literals or properties such as version bits, so a change of accepted syntax or output form
 * shows up here as a failure. The tests share no state and can run in any order; only the one on
 * cheap ids starts threads, and it joins them before it looks at their results.
 */
#include "core/common/utils/utils.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/utils/id.h"

namespace core::utils {
namespace {

TEST(StringToBpsTest, Table) {
  struct Case {
    std::string_view in;
    uint64_t want;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A bare number counts as megabits, so "100" is 100 * 1,000,000 / 8 = 12,500,000. The division
  // for bits truncates, which turns "7 bps" into 0, the same result as for malformed text.
  // Saturation comes before that division, hence kMax / 8 in the rows with a lower-case b.
  const Case cases[] = {
      {"100", 12500000},
      {"100 Mbps", 12500000},
      {"100Mbps", 12500000},
      {"+100", 12500000},
      {"1 MBps", 1000000},
      {"8 bps", 1},
      {"7 bps", 0},
      {"1 Bps", 1},
      {"1 KBps", 1000},
      {"2 Gbps", 250000000},
      {"1 TBps", 1000000000000ULL},
      {"100 \t Mbps", 12500000},
      {"10 kbps", 0},
      {"1.5 Mbps", 0},
      {"", 0},
      {"-5", 0},
      {"Mbps", 0},
      {"100 Mbps ", 0},
      {" 100 Mbps", 0},
      {"100 mbps", 0},
      {"100 Mbpsx", 0},
      // Too large to read: the number is the largest value, and so is the product.
      {"99999999999999999999999 Bps", kMax},
      {"99999999999999999999999 bps", kMax / 8},
      // A product that overflows saturates instead of wrapping.
      {"20000000000 TBps", kMax},
      {"20000000000000 Gbps", kMax / 8},
      {"18446744073709551615 Bps", kMax},
      {"18446744073709 KBps", 18446744073709000ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.in), c.want) << c.in;
}

TEST(UUIDTest, MapParseAndGenerate) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in : {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                              "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8",
                              "{6ba7b8109dad11d180b400c04fd430c8}"}) {
    // String() writes lower case with hyphens whatever the input looked like, so one expected
    // value serves for all the spellings.
    EXPECT_EQ(UUIDMap(in).String(), canon) << in;
  }
  // Anything else maps to its version-5 UUID under the all-zero namespace
  // (the values Python's uuid.uuid5 gives for the same input).
  EXPECT_EQ(UUIDMap("user1").String(), "a1cb11f1-0c6e-5ec2-99aa-48ca3cc1a35e");
  EXPECT_EQ(UUIDMap("").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  // One wrong character, here a final g that is no hex digit, makes the whole text an ordinary
  // name; version 5 shows that the fallback was taken.
  EXPECT_EQ(UUIDMap("6ba7b810-9dad-11d1-80b4-00c04fd430cg").Version(), 5);
  EXPECT_EQ(UUIDMap("6ba7b810x9dad-11d1-80b4-00c04fd430c8").Version(), 5);
  EXPECT_FALSE(ParseUUID("{6ba7b810-9dad-11d1-80b4-00c04fd430c8").ok());

  const UUID a = NewUUIDV4(), b = NewUUIDV4();
  EXPECT_NE(a, b);
  for (const UUID& u : {a, b}) {
    EXPECT_EQ(u.Version(), 4);
    // The mask keeps the top two bits of byte 8, which must read 10, the RFC 4122 variant.
    EXPECT_EQ(u.Bytes()[8] & 0xC0, 0x80);
  }
}

// Each thread seeds its own generator: IDs made on different threads never
// repeat each other, and every one is a well-formed version-4 UUID.
TEST(UUIDTest, CheapIDsAreDistinctAcrossThreads) {
  constexpr int kPerThread = 2000;
  // Each thread appends to its own vector, so no lock is needed; the joins below make both
  // readable here.
  std::vector<std::string> ids[2];
  auto make = [&ids](int t) {
    for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewIDV4().String());
  };
  std::thread a(make, 0), b(make, 1);
  a.join();
  b.join();
  std::set<std::string> all;
  for (const auto& v : ids) {
    for (const auto& s : v) {
      auto u = ParseUUID(s);
      // Must be an ASSERT, since the next lines dereference u.
      ASSERT_TRUE(u.ok()) << s;
      EXPECT_EQ(u->Version(), 4);
      EXPECT_EQ(u->Bytes()[8] & 0xC0, 0x80);
      all.insert(s);
    }
  }
  // The set drops duplicates, so a size of 4000 rules out repeats within a thread as well as
  // between the two.
  EXPECT_EQ(all.size(), 2u * kPerThread);
}

TEST(ListTextTest, ToStringSliceReverseFilterMap) {
  EXPECT_EQ(*ToStringSlice(nlohmann::json::parse("[1, 2]")), (std::vector<std::string>{"1", "2"}));
  // Nested values take the default text form too: a list becomes space-separated in brackets and
  // null becomes <nil>.
  EXPECT_EQ(*ToStringSlice(nlohmann::json::parse(R"(["a", 1.5, true, [1, "x"], null])")),
            (std::vector<std::string>{"a", "1.5", "true", "[1 x]", "<nil>"}));
  EXPECT_EQ(*ToStringSlice(nlohmann::json("one")), std::vector<std::string>{"one"});
  EXPECT_TRUE(ToStringSlice(nlohmann::json::array())->empty());
  for (const char* bad : {R"({"a":1})", "5", "null", "true"}) {
    auto r = ToStringSlice(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
  EXPECT_EQ(*ToStringSlice(std::vector<int>{1, 2}), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*ToStringSlice(std::string_view("x")), std::vector<std::string>{"x"});

  EXPECT_EQ(Reverse("abc"), "cba");
  // The literal is split because b is a hex digit and would otherwise extend the \xa9 escape. The
  // two bytes of the accented letter keep their order.
  EXPECT_EQ(Reverse("a\xc3\xa9" "b"), "b\xc3\xa9" "a");
  EXPECT_EQ(Reverse("moc.\xe4\xb8\x96"), "\xe4\xb8\x96.com");
  EXPECT_EQ(Reverse("a\xff\xc3"), "\xef\xbf\xbd\xef\xbf\xbd" "a");
  EXPECT_EQ(Reverse(""), "");

  const std::vector<int> v = {1, 2, 3, 4};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 0; }), (std::vector<int>{2, 4}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x * 10); }), (std::vector<std::string>{"10", "20", "30", "40"}));
  EXPECT_EQ(MustOK(5, true), 5);
  // The death test runs the statement in a child process, so the abort does not end this one.
  EXPECT_DEATH(MustOK(5, false), "operation failed");

  const std::string s = "bytes";
  auto b = ImmutableBytesFromString(s);
  // Equal addresses prove that nothing was copied, which is why s has to outlive b.
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  EXPECT_EQ(StringFromImmutableBytes(b), "bytes");
}

}  // namespace
}  // namespace core::utils
