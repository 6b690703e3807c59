/*
 * Pins the texts, header bytes and parse results of the provider enums, and checks at compile time
 * that the interfaces stay abstract. The runtime cases sit mainly in tables, where a negative
 * wanted value stands for input that must be refused. Values outside the named constants are built
 * straight from integers, so the fallbacks are exercised too.
 */
#include "core/constant/provider/provider.h"

#include <gtest/gtest.h>

namespace core::provider {
namespace {

TEST(ProviderEnumTest, Texts) {
  struct Case {
    std::string_view got, want;
  };
  const Case cases[] = {
      {Proxy.String(), "Proxy"},           {Rule.String(), "Rule"},
      {ProviderType(2).String(), "Unknown"}, {File.String(), "File"},
      {HTTP.String(), "HTTP"},             {Compatible.String(), "Compatible"},
      {Inline.String(), "Inline"},         {VehicleType(4).String(), "Unknown"},
      {VehicleType(-1).String(), "Unknown"}, {Domain.String(), "Domain"},
      {IPCIDR.String(), "IPCIDR"},         {Classical.String(), "Classical"},
      {RuleBehavior(7).String(), "Unknown"}, {YamlRule.String(), "YamlRule"},
      {TextRule.String(), "TextRule"},     {KvxRule.String(), "KvxRule"},
      {RuleFormat(3).String(), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // %v and %q print the text, %d the number, so the one constant HTTP shows up both as "HTTP" and
  // as 1.
  EXPECT_EQ(Sprintf("%v %d %q", HTTP, HTTP, Classical), "HTTP 1 \"Classical\"");
}

TEST(ProviderEnumTest, BehaviorByte) {
  EXPECT_EQ(Domain.Byte(), 0);
  EXPECT_EQ(IPCIDR.Byte(), 1);
  EXPECT_EQ(Classical.Byte(), 2);
  // 7 tells a real mapping from a plain narrowing cast, which would give 7 here; for -1 both would
  // give 255.
  EXPECT_EQ(RuleBehavior(7).Byte(), 255);
  EXPECT_EQ(RuleBehavior(-1).Byte(), 255);
}

TEST(ProviderEnumTest, ParseBehavior) {
  struct Case {
    std::string_view in;
    int64_t want;  // -1: fails
  };
  // Matching is exact: a capital letter or a trailing space is enough to fail, and so is the empty
  // text, which ParseRuleFormat accepts.
  const Case cases[] = {{"domain", 0}, {"ipcidr", 1}, {"classical", 2},
                        {"Domain", -1}, {"", -1},     {"classical ", -1}};
  for (const auto& c : cases) {
    auto r = ParseBehavior(c.in);
    if (c.want < 0) {
      // ASSERT leaves the test at once, so error() is not read from a result that holds a value.
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), "unsupported behavior type: " + std::string(c.in));
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->Value(), c.want);
    }
  }
}

TEST(ProviderEnumTest, ParseRuleFormat) {
  struct Case {
    std::string_view in;
    int64_t want;  // -1: fails
  };
  // The empty text and "yaml" both give 0.
  const Case cases[] = {{"", 0}, {"yaml", 0}, {"text", 1}, {"kvx", 2}, {"YAML", -1}, {"mrs", -1}};
  for (const auto& c : cases) {
    auto r = ParseRuleFormat(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), "unsupported format type: " + std::string(c.in));
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->Value(), c.want);
    }
  }
}

// The interfaces are abstract and derive as the rest of the core expects.
static_assert(std::is_abstract_v<ProxyProvider> && std::is_base_of_v<Provider, ProxyProvider>);
static_assert(std::is_abstract_v<RuleProvider> && std::is_base_of_v<Provider, RuleProvider>);
static_assert(std::is_abstract_v<Vehicle> && std::is_abstract_v<ProviderTable>);

}  // namespace
}  // namespace core::provider
