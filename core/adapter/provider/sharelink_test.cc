// Share-link content through the provider parser: the converter's maps reach the
// option decoder and the proxy constructors like a "proxies" list does.
#include <gtest/gtest.h>

#include <mutex>

#include "core/adapter/outbound/builtin.h"
#include "core/adapter/parser.h"
#include "core/adapter/provider/parser.h"
#include "core/common/convert/convert.h"
#include "core/common/structure/structure.h"
#include "core/common/utils/base64.h"

namespace core::adapter::provider {
namespace sharelink_test {

// What the test constructors decode from a converted map.
struct LinkRecord {
  static constexpr std::string_view kTypeName = "test.LinkRecord";
  outbound::BasicOption Basic;
  std::string Name;
  std::string Type;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string AuthStr;
  std::string Password;
  bool UDP = false;
  static void DescribeFields(structure::FieldList<LinkRecord>& f) {
    f.Embed("BasicOption", &LinkRecord::Basic);
    f.Add("Name", R"(proxy:"name")", &LinkRecord::Name);
    f.Add("Type", R"(proxy:"type")", &LinkRecord::Type);
    f.Add("Server", R"(proxy:"server")", &LinkRecord::Server);
    f.Add("Port", R"(proxy:"port,omitempty")", &LinkRecord::Port);
    f.Add("PortRange", R"(proxy:"port-range,omitempty")", &LinkRecord::PortRange);
    f.Add("AuthStr", R"(proxy:"auth-str,omitempty")", &LinkRecord::AuthStr);
    f.Add("Password", R"(proxy:"password,omitempty")", &LinkRecord::Password);
    f.Add("UDP", R"(proxy:"udp,omitempty")", &LinkRecord::UDP);
  }
};

std::mutex recordsMu;
std::vector<LinkRecord> records;

// Registers a constructor for each link type that keeps the decoded record and
// builds a direct outbound of that name; installs the converter for the test.
class ShareLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* type : {"ss", "hysteria", "mieru", "vmess", "trojan"}) {
      RegisterProxyType(type, [](const structure::Value& m, const structure::Decoder& d, const outbound::BasicOption& b) {
        return DecodeAndBuild<LinkRecord>(m, d, b, [](const LinkRecord& r) {
          {
            std::lock_guard lock(recordsMu);
            records.push_back(r);
          }
          outbound::DirectOption o;
          o.Basic = r.Basic;
          o.Name = r.Name;
          return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(outbound::NewDirectWithOption(o)));
        });
      });
    }
    SetShareLinkConverter(convert::ConvertsV2Ray);
    records.clear();
  }
  void TearDown() override { SetShareLinkConverter(nullptr); }

  static Result<ProxyList> Parse(std::string_view content, std::string excludeType = "") {
    auto parser = NewProxiesParser("links", nullptr, "", "", std::move(excludeType), "", {}, "");
    if (!parser) return parser.error();
    return (*parser)(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  }
};

std::string B64(std::string_view s) { return utils::EncodeBase64(s); }

std::vector<std::string> Names(const ProxyList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Name());
  return out;
}

const std::string kLinks =
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK\r\n"
    "hysteria://h.example:36712?auth=s3cret&peer=p.example#HY\r\n"
    "mierus://u:p@m.example?port=2999&port=3000-3010&protocol=TCP&protocol=UDP#M\r\n"
    "vmess://" + B64(R"({"ps":"HK","add":"v.example","port":443,"id":"11111111-2222-3333-4444-555555555555"})") + "\r\n"
    "unknown://skipped\r\n";

TEST_F(ShareLinks, DecodedRecordsCarryTheConvertedOptions) {
  for (const std::string& content : {kLinks, B64(kLinks)}) {
    records.clear();
    auto proxies = Parse(content);
    ASSERT_TRUE(proxies.ok()) << proxies.error().Text();
    EXPECT_EQ(Names(*proxies), (std::vector<std::string>{"HK", "HY", "M:2999/TCP", "M:3000-3010/UDP", "HK-01"}));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].Port, 8388);  // the text "8388" through the decoder's weak typing
    EXPECT_EQ(records[0].Password, "pass");
    EXPECT_TRUE(records[0].UDP);
    EXPECT_EQ(records[1].AuthStr, "s3cret");  // "auth_str" read as "auth-str"
    EXPECT_EQ(records[1].Port, 36712);
    EXPECT_EQ(records[2].Port, 2999);
    EXPECT_EQ(records[3].Port, 0);
    EXPECT_EQ(records[3].PortRange, "3000-3010");
    EXPECT_EQ(records[4].Port, 443);  // a JSON number
    EXPECT_EQ(records[4].Server, "v.example");
    EXPECT_EQ(records[4].Basic.ProviderName, "links");
  }
}

TEST_F(ShareLinks, FiltersApplyAndBothErrorsAreKept) {
  auto kept = Parse(kLinks, "mieru|vmess");
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ(Names(*kept), (std::vector<std::string>{"HK", "HY"}));

  // Plain words parse as one YAML text, and no line is a link.
  auto words = Parse("just some words\n");
  ASSERT_FALSE(words.ok());
  EXPECT_EQ(words.error().Text(),
            "yaml: unmarshal errors:\n  cannot unmarshal !!str into provider.ProxySchema, "
            "convert v2ray subscribe error: format invalid");
  auto list = Parse("- a\n- b\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(),
            "yaml: unmarshal errors:\n  cannot unmarshal !!seq into provider.ProxySchema, "
            "convert v2ray subscribe error: format invalid");
  // No user information reaches the error of a link list that fails.
  auto secret = Parse("socks5://user:hunter2@h.example#no-port\n");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(std::string(secret.error().Text()).find("hunter2"), std::string::npos) << secret.error().Text();
  // YAML proxy documents are unchanged.
  EXPECT_EQ(Parse("").error().Text(), "file must have a `proxies` field");
  auto yaml = Parse("proxies:\n  - {name: d, type: direct}\n");
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(Names(*yaml), std::vector<std::string>{"d"});
}

}  // namespace sharelink_test
}  // namespace core::adapter::provider
