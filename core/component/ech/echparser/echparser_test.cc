/*
 * Tests the ECH list parser on hand-built bytes: good lists, lists with other versions, and input
 * cut or mislabelled at chosen places. The helpers nest as the wire form does, from a body to a
 * configuration with its header to a list with its total length. Error cases compare the full
 * text, so the order in which the parser checks its fields matters here.
 */
#include "core/component/ech/echparser/echparser.h"

#include <string>

#include <gtest/gtest.h>

namespace core::echparser {
namespace {

std::string U16(size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The body of a version 0xfe0d configuration (after its 4-byte header).
std::string Body(const std::string& publicName = "public.example") {
  // With the default name the body is 71 bytes: id at 0, kem_id at 1, public key length at 3,
  // suites length at 37, maximum_name_length at 47, name length at 48, extensions length at 63.
  // The cuts in FieldErrorsNameTheField depend on these offsets.
  std::string b;
  b += '\x07';                         // config_id
  b += U16(0x0020);                    // kem_id X25519
  b += U16(32) + std::string(32, 'k'); // public_key
  b += U16(8) + U16(1) + U16(1) + U16(1) + U16(3);  // two suites
  b += '\x40';                         // maximum_name_length
  b += static_cast<char>(publicName.size()) + publicName;
  b += U16(6) + U16(0xabcd) + U16(2) + "xy";  // one extension
  return b;
}

std::string Config(uint16_t version, const std::string& body) { return U16(version) + U16(body.size()) + body; }
std::string List(const std::string& configs) { return U16(configs.size()) + configs; }

TEST(EchParserTest, ParsesAListOfOneConfiguration) {
  const std::string cfg = Config(kECHVersion, Body());
  auto list = ParseECHConfigList(List(cfg));
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const ECHConfig& c = (*list)[0];
  EXPECT_EQ(c.raw, cfg);
  EXPECT_EQ(c.Version, kECHVersion);
  EXPECT_EQ(c.Length, Body().size());
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, std::string(32, 'k'));
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].KDFID, 1);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(c.MaxNameLength, 0x40);
  EXPECT_EQ(c.PublicName, "public.example");
  ASSERT_EQ(c.Extensions.size(), 1u);
  EXPECT_EQ(c.Extensions[0].Type, 0xabcd);
  EXPECT_EQ(c.Extensions[0].Data, "xy");
}

TEST(EchParserTest, OtherVersionsAreSkipped) {
  // Its body would not parse as version 0xfe0d, so the test passes only if the parser steps over
  // all 18 bytes by the declared length and finds the next configuration.
  const std::string old = Config(0xfe0a, "whatever bytes");
  auto list = ParseECHConfigList(List(old + Config(kECHVersion, Body("second"))));
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].PublicName, "second");
  auto onlyOld = ParseECHConfigList(List(old));
  ASSERT_TRUE(onlyOld.ok());
  EXPECT_TRUE(onlyOld->empty());
  // A zero length with nothing after it is a valid empty list, unlike input without any length.
  auto empty = ParseECHConfigList(U16(0));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(EchParserTest, ListErrors) {
  const std::string cfg = Config(kECHVersion, Body());
  // The total length must match exactly, so one too many and one too few both fail. Three stray
  // bytes after a good configuration cannot hold a header, which gives the text without a field
  // name. A declared 200 bytes with only 71 present fails on the length field.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "tls: malformed ECHConfigList"},
      {"\x00", "tls: malformed ECHConfigList"},
      {U16(cfg.size() + 1) + cfg, "tls: malformed ECHConfigList"},
      {U16(cfg.size() - 1) + cfg, "tls: malformed ECHConfigList"},
      {List(cfg + "abc"), "tls: malformed ECHConfig"},
      {List(U16(kECHVersion) + U16(200) + Body()), "tls: malformed ECHConfig, invalid length field"},
  };
  for (const Case& c : cases) {
    auto list = ParseECHConfigList(c.data);
    ASSERT_FALSE(list.ok()) << c.want;
    EXPECT_EQ(list.error().Text(), c.want);
  }
}

TEST(EchParserTest, FieldErrorsNameTheField) {
  // A declared length of 0 passes the length check; the fields are then read from
  // what follows, so each cut names the field it falls in.
  const std::string head = U16(kECHVersion) + U16(0);
  const std::string body = Body();
  // A cut between fields and one inside a field can give the same name: 3 bytes end before the
  // public key's length, 20 end inside the key. Keeping 44 cuts into the suite block, whose own
  // length then does not fit, so the error is "cipher_suites" and not one of its entries.
  struct Case {
    size_t keep;  // bytes of the body kept
    std::string field;
  } cases[] = {
      {0, "config_id"},   {1, "kem_id"},    {3, "public_key"},          {20, "public_key"},
      {37, "cipher_suites"}, {44, "cipher_suites"}, {47, "maximum_name_length"}, {48, "public_name"},
      {55, "public_name"}, {63, "extensions"}, {66, "extensions"},
  };
  for (const Case& c : cases) {
    auto r = ParseECHConfig(head + body.substr(0, c.keep));
    ASSERT_FALSE(r.ok()) << c.keep;
    auto* detail = As<EchConfigErr>(r.error());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Field, c.field) << c.keep;
    EXPECT_EQ(r.error().Text(), "tls: malformed ECHConfig, invalid " + c.field + " field");
  }
  EXPECT_EQ(ParseECHConfig("\xfe").error().Text(), "tls: malformed ECHConfig, invalid version field");
  EXPECT_EQ(ParseECHConfig("\xfe\x0d\x00").error().Text(), "tls: malformed ECHConfig, invalid length field");
  // The uncut body parses, so the failures above come from the cuts alone.
  EXPECT_TRUE(ParseECHConfig(head + body).ok());
}

TEST(EchParserTest, CipherSuiteBlockEndingInsideAnEntry) {
  // The block's declared length always matches its bytes, so the outer read succeeds and the
  // failure must come from an entry inside it.
  auto withSuites = [](const std::string& suites) {
    std::string b;
    b += '\x01';
    b += U16(0x20) + U16(1) + "k";
    b += U16(suites.size()) + suites;
    b += std::string("\x10\x01p") + U16(0);
    return Config(kECHVersion, b);
  };
  // Blocks of 1, 2, 5 and 7 bytes. An entry takes 4, so the last two hold one whole suite before
  // the broken one, which shows that later entries are checked too.
  struct Case {
    std::string suites, field;
  } cases[] = {{std::string(1, '\0'), "cipher_suites kdf_id"},
               {U16(1), "cipher_suites aead_id"},
               {U16(1) + U16(1) + std::string(1, '\0'), "cipher_suites kdf_id"},
               {U16(1) + U16(1) + U16(2) + std::string(1, '\0'), "cipher_suites aead_id"}};
  for (const Case& c : cases) {
    auto list = ParseECHConfigList(List(withSuites(c.suites)));
    ASSERT_FALSE(list.ok()) << c.field;
    EXPECT_EQ(list.error().Text(), "tls: malformed ECHConfig, invalid " + c.field + " field");
  }
  // Empty key, suites and name are accepted, so parsing gets as far as the extensions. The 4-byte
  // block holds a type and a length of 5 with no data behind it.
  auto extData = ParseECHConfig(Config(kECHVersion, std::string("\x01") + U16(0x20) + U16(0) + U16(0) + "\x10" +
                                                        std::string(1, '\0') + U16(4) + U16(1) + U16(5)));
  ASSERT_FALSE(extData.ok());
  EXPECT_EQ(extData.error().Text(), "tls: malformed ECHConfig, invalid extensions data field");
  // A single byte in the extension block is too short for the 2-byte type.
  auto extType = ParseECHConfig(Config(kECHVersion, std::string("\x01") + U16(0x20) + U16(0) + U16(0) + "\x10" +
                                                        std::string(1, '\0') + U16(1) + std::string(1, '\0')));
  ASSERT_FALSE(extType.ok());
  EXPECT_EQ(extType.error().Text(), "tls: malformed ECHConfig, invalid extensions type field");
}

}  // namespace
}  // namespace core::echparser
