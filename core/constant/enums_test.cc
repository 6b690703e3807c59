/*
 * Checks the enumerations built on EnumValue in both directions: value to text through String(),
 * JSON and the format verbs, and text to value through UnmarshalText() and ParseType(). Most
 * checks are tables of input and expected result, run in a loop. The parsing tests also look at
 * the variable after a refused text, because callers may rely on the earlier value still being
 * there.
 */
#include <gtest/gtest.h>

#include "core/common/format/format.h"
#include "core/common/json/json.h"
#include "core/constant/dns.h"
#include "core/constant/metadata.h"
#include "core/constant/rule.h"
#include "core/constant/tun.h"

namespace core::constant {
namespace {

// Out-of-range values matter as much as the named ones here: DNSMode(4) lies just past the last
// mode, AddrType(2) falls in the gap between 1 and 3, and negative values must reach the fallback
// text too.
TEST(EnumTextTest, ValuesAndFallbacks) {
  struct Case {
    std::string_view got, want;
  };
  // The fallback differs by type: "unknown", "Unknown", "invalid", and for DNSPrefer the ordinary
  // text "dual".
  const Case cases[] = {
      {DNSNormal.String(), "normal"},
      {DNSFakeIP.String(), "fake-ip"},
      {DNSMapping.String(), "redir-host"},
      {DNSHosts.String(), "hosts"},
      {DNSMode(4).String(), "unknown"},
      {DNSMode(-1).String(), "unknown"},
      {DualStack.String(), "dual"},
      {IPv4Only.String(), "ipv4"},
      {IPv6Only.String(), "ipv6"},
      {IPv4Prefer.String(), "ipv4-prefer"},
      {IPv6Prefer.String(), "ipv6-prefer"},
      {DNSPrefer(7).String(), "dual"},
      {FilterBlackList.String(), "blacklist"},
      {FilterWhiteList.String(), "whitelist"},
      {FilterRule.String(), "rule"},
      {FilterMode(3).String(), "unknown"},
      {TunGvisor.String(), "gVisor"},
      {TunSystem.String(), "System"},
      {TunMixed.String(), "Mixed"},
      {TUNStack(3).String(), "unknown"},
      {Domain.String(), "Domain"},
      {GEOSITE.String(), "GeoSite"},
      {SrcGEOIP.String(), "SrcGeoIP"},
      {ProcessPathWildcard.String(), "ProcessPathWildcard"},
      {SubRules.String(), "SubRules"},
      {MATCH.String(), "Match"},
      {NOT.String(), "NOT"},
      {RuleType(35).String(), "Unknown"},
      {RuleType(-1).String(), "Unknown"},
      {TCP.String(), "tcp"},
      {UDP.String(), "udp"},
      {ALLNet.String(), "all"},
      {NetWork(3).String(), "invalid"},
      {HTTP.String(), "HTTP"},
      {SOCKS4.String(), "Socks4"},
      {SHADOWSOCKS.String(), "ShadowSocks"},
      {TPROXY.String(), "TProxy"},
      {HYSTERIA2.String(), "Hysteria2"},
      {ANYTLS.String(), "AnyTLS"},
      {TRUSTTUNNEL.String(), "TrustTunnel"},
      {INNER.String(), "Inner"},
      {Type(25).String(), "Unknown"},
      {AtypIPv4.String(), "IPv4"},
      {AtypDomainName.String(), "DomainName"},
      {AtypIPv6.String(), "IPv6"},
      {AddrType(2).String(), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumTextTest, JSONAndMessages) {
  EXPECT_EQ(json::Marshal(DNSFakeIP), "\"fake-ip\"");
  EXPECT_EQ(json::Marshal(NetWork(3)), "\"invalid\"");
  EXPECT_EQ(json::Marshal(std::vector<TUNStack>{TunGvisor, TunMixed}), "[\"gVisor\",\"Mixed\"]");
  EXPECT_EQ(TunSystem.MarshalText(), "System");
  // %v uses the display text, %q adds quotes, %d gives the number 12, and %T expects the text held
  // in Type::kTypeName.
  EXPECT_EQ(Sprintf("%v|%s|%q|%d|%T", DNSMapping, UDP, TUN, TUN, TUN), "redir-host|udp|\"Tun\"|12|constant.Type");
  // EnumValue::Format receives no width, so Sprintf has to pad its result: three letters and five
  // spaces make eight.
  EXPECT_EQ(Sprintf("[%-8s]", TCP), "[tcp     ]");
}

TEST(EnumParseTest, DNSMode) {
  struct Case {
    std::string_view in;
    int64_t want;  // -1: refused
  };
  // "hosts" is refused although String() produces it, so not every text form can be read back.
  const Case cases[] = {{"normal", 0}, {"FAKE-IP", 1}, {"Redir-Host", 2}, {"hosts", -1}, {"", -1}, {"fakeip", -1}};
  for (const auto& c : cases) {
    // 9 is no named mode, so a write made before the refusal would show up.
    DNSMode m(9);
    Error e = m.UnmarshalText(c.in);
    if (c.want < 0) {
      EXPECT_EQ(e.Text(), "invalid mode") << c.in;
      EXPECT_EQ(m, 9) << "a refused text leaves the value: " << c.in;
    } else {
      EXPECT_TRUE(e.IsNil()) << c.in;
      EXPECT_EQ(m, c.want) << c.in;
    }
  }
}

TEST(EnumParseTest, DNSPreferNeverFails) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  const Case cases[] = {{"IPv4-Prefer", 3}, {"ipv6-prefer", 4}, {"IPV4", 1}, {"ipv6", 2},
                        {"dual", 0},        {"ipv5", 0},        {"", 0}};
  for (const auto& c : cases) {
    // Starting at 2 instead of 0 proves that "ipv5" really stores dual and does not just leave the
    // variable alone.
    DNSPrefer p(2);
    EXPECT_TRUE(p.UnmarshalText(c.in).IsNil()) << c.in;
    EXPECT_EQ(p, c.want) << c.in;
  }
}

TEST(EnumParseTest, FilterModeAndTUNStack) {
  // One variable runs through the whole sequence: the refused "deny" is checked against the
  // whitelist value stored just before it, so the order counts.
  FilterMode f(2);
  EXPECT_TRUE(f.UnmarshalText("WhiteList").IsNil());
  EXPECT_EQ(f, FilterWhiteList);
  EXPECT_EQ(f.UnmarshalText("deny").Text(), "invalid mode");
  EXPECT_EQ(f, FilterWhiteList);
  EXPECT_TRUE(f.UnmarshalText("BLACKLIST").IsNil());
  EXPECT_EQ(f, FilterBlackList);

  for (std::string_view in : {"GVISOR", "gvisor", "gVisor"}) {
    TUNStack t(2);
    EXPECT_TRUE(t.UnmarshalText(in).IsNil()) << in;
    EXPECT_EQ(t, TunGvisor);
    EXPECT_EQ(t.String(), "gVisor");
  }
  TUNStack t(1);
  EXPECT_TRUE(t.UnmarshalText("MiXeD").IsNil());
  EXPECT_EQ(t, TunMixed);
  EXPECT_EQ(t.UnmarshalText("lwip").Text(), "invalid tun stack");
  EXPECT_EQ(t, TunMixed);
}

TEST(EnumParseTest, ParseType) {
  auto tun = ParseType("TUN");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(tun.ok());
  EXPECT_EQ(*tun, 12);
  EXPECT_EQ(*ParseType("SOCKS5"), SOCKS5);
  EXPECT_EQ(*ParseType("INNER"), INNER);
  EXPECT_EQ(*ParseType("TRUSTTUNNEL"), TRUSTTUNNEL);
  // Unlike UnmarshalText(), ParseType() does not fold case. "Socks5" is the display text of SOCKS5
  // and still fails, so output of String() cannot be fed back in.
  for (std::string_view bad : {"socks5", "Socks5", "", "UNKNOWN"}) {
    auto r = ParseType(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), Sprintf("unknown type: %s", bad));
  }
}

}  // namespace
}  // namespace core::constant
