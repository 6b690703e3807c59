/*
 * Checks how YAML text becomes a RawConfig: which fields keep their defaults, which values are
 * refused and with what message, and how the result prints as JSON. Tests that expect success go
 * through MustRead, while tests that expect a refusal call UnmarshalRawConfig and inspect the
 * error in its result. DefaultRawConfig is the yardstick for untouched fields, so a changed
 * default shows up in the golden JSON comparison rather than there. That comparison reads its file
 * from the directory named by CONFIG_TESTDATA.
 */
#include "core/config/raw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace raw_test {

using core::config::DefaultRawConfig;
using core::config::RawConfig;
using core::config::UnmarshalRawConfig;

// A file that cannot be opened yields an empty string rather than an error, so it is the caller's
// comparison that fails. Binary mode keeps the line endings as stored.
std::string ReadTestFile(const std::string& name) {
  std::ifstream f(std::string(CONFIG_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// On a parse error the running test is marked failed but carries on with the defaults, so callers
// can read fields without first testing a result. The error text is only fetched when the check
// fails.
RawConfig MustRead(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : DefaultRawConfig();
}

TEST(RawConfig, EmptyInputIsTheDefaults) {
  for (std::string_view in : {"", "\n", "# only a comment\n", "~"}) {
    EXPECT_EQ(MustRead(in).JSON(), DefaultRawConfig().JSON()) << in;
  }
}

// With CONFIG_UPDATE_GOLDEN set, the file is rewritten first and then compared with the same
// output, so such a run accepts the current defaults instead of testing them.
TEST(RawConfig, DefaultsGoldenJSON) {
  if (std::getenv("CONFIG_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // ReadTestFile opens the same file.
    std::ofstream(std::string(CONFIG_TESTDATA) + "/default.json") << DefaultRawConfig().JSON() << "\n";
  }
  std::string want = ReadTestFile("default.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(DefaultRawConfig().JSON(), want);
}

// Empties or fills containers of one default config and expects a second one to be untouched.
// Containers shared between calls would let one parsed config leak into the next.
TEST(RawConfig, FreshContainersPerCall) {
  RawConfig a = DefaultRawConfig();
  a.DNS.NameServer->clear();
  a.LanAllowedIPs->clear();
  (*a.Hosts)["x"] = "1.2.3.4";
  a.Sniffer.Sniff->emplace("TLS", core::config::RawSniffingConfig{});
  RawConfig b = DefaultRawConfig();
  EXPECT_EQ(b.DNS.NameServer->size(), 2u);
  EXPECT_EQ(b.LanAllowedIPs->size(), 2u);
  EXPECT_TRUE(b.Hosts->empty());
  EXPECT_TRUE(b.Sniffer.Sniff->empty());
}

// The good values mix cases (Global, DIRECT, WARNING), so mode and log-level must be matched
// without regard to case.
TEST(RawConfig, ModeAndEnumerations) {
  EXPECT_EQ(MustRead("mode: Global").Mode, core::tunnel::Global);
  EXPECT_EQ(MustRead("mode: DIRECT").Mode, core::tunnel::Direct);
  EXPECT_EQ(MustRead("log-level: WARNING").LogLevel, core::log::LogLevel::Warning);
  EXPECT_EQ(MustRead("find-process-mode: always").FindProcessMode, core::process::FindProcessAlways);
  EXPECT_EQ(MustRead("tun: {stack: system}").Tun.Stack, core::constant::TunSystem);
  EXPECT_EQ(MustRead("dns: {enhanced-mode: fake-ip}").DNS.EnhancedMode, core::constant::DNSFakeIP);
  EXPECT_EQ(MustRead("dns: {fake-ip-filter-mode: rule}").DNS.FakeIPFilterMode, core::constant::FilterRule);

  struct Case {
    const char* in;
    const char* err;
  };
  // The one-line tunnel form needs three or four comma-separated parts: two or five are refused
  // with the whole line quoted. In tcp/sctp only the unknown half is named, and the last case
  // shows that blanks around parts are trimmed before they reach the message.
  const Case bad[] = {
      {"mode: nowhere", "invalid mode"},
      {"mode: 1", "invalid mode"},
      {"dns: {enhanced-mode: hosts}", "invalid mode"},
      {"dns: {fake-ip-filter-mode: grey}", "invalid mode"},
      {"log-level: verbose", "invalid log-level"},
      {"find-process-mode: never", "invalid find process mode"},
      {"tun: {stack: lwip}", "invalid tun stack"},
      {"tunnels: [ 'tcp,127.0.0.1:1' ]", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [ 'a,b,c,d,e' ]", "invalid tunnel config a,b,c,d,e"},
      {"tunnels: [ 'sctp,127.0.0.1:1,127.0.0.1:2' ]", "invalid tunnel network sctp"},
      {"tunnels: [ 'tcp/sctp,127.0.0.1:1,127.0.0.1:2' ]", "invalid tunnel network sctp"},
      {"tunnels: [ 'tcp,127.0.0.1,127.0.0.1:2' ]", "invalid tunnel target or address 127.0.0.1"},
      {"tunnels: [ 'tcp, 127.0.0.1:1 , nowhere' ]", "invalid tunnel target or address nowhere"},
  };
  for (const Case& c : bad) {
    auto r = UnmarshalRawConfig(c.in);
    // ASSERT leaves the test here if the text was accepted, since the next line reads an error
    // that would not exist.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(RawConfig, TunnelForms) {
  RawConfig c = MustRead(
      "tunnels:\n"
      "  - tcp/udp, 127.0.0.1:6553, 114.114.114.114:53, proxy\n"
      "  - {network: [tcp], address: '127.0.0.1:7777', target: 'example.com:80'}\n"
      "  - tcp,127.0.0.1:5353,10.0.0.53:53\n"
      "  - {network: [sctp], address: '127.0.0.1:1', target: nowhere}\n");
  // The optional list and its length must hold before the indexed reads below, so these two checks
  // abort the test instead of merely recording a failure.
  ASSERT_TRUE(c.Tunnels);
  ASSERT_EQ(c.Tunnels->size(), 4u);
  // A line with three parts has no proxy, which reads as an empty string, just as in the map form
  // without that key.
  EXPECT_EQ((*c.Tunnels)[2].Proxy, "");
  // The map form is taken unchecked: the forward refuses what it cannot start.
  EXPECT_EQ((*c.Tunnels)[3].Network, (std::vector<std::string>{"sctp"}));
  EXPECT_EQ((*c.Tunnels)[3].Target, "nowhere");
  EXPECT_EQ((*c.Tunnels)[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ((*c.Tunnels)[0].Address, "127.0.0.1:6553");
  EXPECT_EQ((*c.Tunnels)[0].Target, "114.114.114.114:53");
  EXPECT_EQ((*c.Tunnels)[0].Proxy, "proxy");
  EXPECT_EQ((*c.Tunnels)[1].Target, "example.com:80");
  EXPECT_EQ((*c.Tunnels)[1].Proxy, "");
}

// Setting one key of a section must not reset its neighbours: parsing overlays the written keys on
// the section's defaults instead of building the section anew.
TEST(RawConfig, SectionsKeepTheirOtherDefaults) {
  RawConfig c = MustRead("dns:\n  enable: true\n");
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.NameServer, DefaultRawConfig().DNS.NameServer);
  EXPECT_EQ(c.DNS.DefaultNameserver, DefaultRawConfig().DNS.DefaultNameserver);
  EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(c.DNS.FakeIPFilter, DefaultRawConfig().DNS.FakeIPFilter);
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
}

TEST(RawConfig, ListsReplaceMapsMerge) {
  RawConfig c = MustRead("dns:\n  nameserver: [ 'tls://127.0.0.1' ]\n");
  // One written entry replaces the two default name servers; appending would leave three.
  EXPECT_EQ(c.DNS.NameServer, (std::vector<std::string>{"tls://127.0.0.1"}));

  c = MustRead("hosts:\n  a.example: 10.0.0.1\n  b.example: [10.0.0.2, 10.0.0.3]\n");
  ASSERT_TRUE(c.Hosts);
  EXPECT_EQ(c.Hosts->size(), 2u);
  EXPECT_TRUE(c.Hosts->at("b.example").IsList());

  // A list or map written without a value becomes absent.
  c = MustRead("dns:\n  nameserver:\nhosts:\nproxies:\n");
  EXPECT_FALSE(c.DNS.NameServer.has_value());
  EXPECT_FALSE(c.Hosts.has_value());
  EXPECT_FALSE(c.Proxy.has_value());
  // A scalar or a section without a value keeps its default.
  c = MustRead("bind-address:\ndns:\n");
  EXPECT_EQ(c.BindAddress, "*");
  EXPECT_EQ(c.DNS.NameServer->size(), 2u);
}

// An unknown key is skipped without disturbing the keys around it, but a repeated key fails the
// parse both at the top level and inside a section.
TEST(RawConfig, UnknownKeysIgnoredRepeatedKeysFail) {
  RawConfig c = MustRead("no-such-key: 1\nport: 7890\ndns: {what: ever}\n");
  EXPECT_EQ(c.Port, 7890);
  EXPECT_FALSE(UnmarshalRawConfig("port: 1\nport: 2\n"));
  EXPECT_FALSE(UnmarshalRawConfig("dns:\n  enable: true\n  enable: false\n"));
}

TEST(RawConfig, ScalarKindsAsWritten) {
  // A quoted number is a text: no integer field takes it.
  auto r = UnmarshalRawConfig("port: '7890'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "yaml: unmarshal errors:\n  cannot unmarshal !!str `7890` into int");
  // Text fields take any scalar as written.
  EXPECT_EQ(MustRead("secret: 12345").Secret, "12345");
  EXPECT_EQ(MustRead("ipv6: false").IPv6, false);
  EXPECT_FALSE(UnmarshalRawConfig("ipv6: 'false'"));
  EXPECT_FALSE(UnmarshalRawConfig("allow-lan: 1"));
  // This number is above 2147483647, the largest 32-bit int, so it must be refused rather than
  // wrapped.
  EXPECT_FALSE(UnmarshalRawConfig("port: 99999999999"));
  // The document root has to be a mapping; a list is valid YAML but not a config.
  EXPECT_FALSE(UnmarshalRawConfig("- just\n- a list\n"));
  EXPECT_FALSE(UnmarshalRawConfig("lan-allowed-ips: [ 'not a prefix' ]"));
  EXPECT_FALSE(UnmarshalRawConfig("port: [1"));
  // Several type errors are reported together.
  r = UnmarshalRawConfig("port: x\nsocks-port: y\n");
  ASSERT_FALSE(r);
  // Both failures appear in the order of the keys, each on its own indented line under a single
  // heading.
  EXPECT_EQ(r.error().Text(),
            "yaml: unmarshal errors:\n  cannot unmarshal !!str `x` into int\n  cannot unmarshal !!str `y` into int");
}

TEST(RawConfig, FloatsIntoIntegerFields) {
  // A float with an integral value inside the field's range reads as that integer; any
  // other float (a fraction, out of range, the infinities, NaN) is a type error, found
  // without converting it first.
  struct Case {
    const char* yaml;
    bool ok;
  } cases[] = {
      {"port: 7890.0", true},
      {"port: 7890.5", false},
      {"port: -2147483648.0", true},
      {"port: 2147483648.0", false},
      {"port: -88888888888888888888888888888888888888888888888888888888888888888888881", false},
      {"port: 1.0e300", false},
      {"port: -1.0e300", false},
      {"port: .inf", false},
      {"port: -.inf", false},
      {"port: .nan", false},
      {"tun: {udp-timeout: -9223372036854775808.0}", true},
      {"tun: {udp-timeout: 9223372036854775808.0}", false},
      {"tun: {mtu: 4294967295.0}", true},
      {"tun: {mtu: 4294967296.0}", false},
      {"tun: {mtu: -1.0}", false},
      {"tun: {mtu: -0.0}", true},
  };
  // The cases sit in pairs at the edges of each type: 4294967295.0 fits the unsigned mtu and
  // 4294967296.0 is one too many. Negative zero is accepted because it equals zero, while -1.0 is
  // not.
  for (const auto& c : cases) {
    auto r = UnmarshalRawConfig(c.yaml);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.yaml << (r ? "" : ": " + std::string(r.error().Text()));
    if (!r) {
      // The long input made of digits alone is expected to report !!float as well, so an integer
      // too large for the integer kinds is read as a float.
      EXPECT_NE(r.error().Text().find("cannot unmarshal !!float"), std::string::npos) << c.yaml;
    }
  }
  EXPECT_EQ(MustRead("port: 7890.0").Port, 7890);
  // Checks the stored value and not just acceptance, at the lowest 64-bit integer, which a double
  // holds exactly.
  EXPECT_EQ(MustRead("tun: {udp-timeout: -9223372036854775808.0}").Tun.UDPTimeout, INT64_MIN);
  EXPECT_EQ(MustRead("tun: {mtu: 4294967295.0}").Tun.MTU, 4294967295u);
}

TEST(RawConfig, ArmoredInputIsRefused) {
  auto r = UnmarshalRawConfig("-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can only match at the very start, so this is a test for
  // the prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().Text().rfind("decrypt config error: ", 0), 0u) << r.error().Text();
}

TEST(RawConfig, JSONKeysOfTheirOwn) {
  RawConfig c = MustRead("rules: [ 'MATCH,DIRECT' ]\ntun: {auto-detect-interface: false, mtu: 1500}\n");
  const std::string j = c.JSON();
  // The YAML key is rules but the JSON key is rule, and the next check makes sure the YAML
  // spelling does not appear beside it.
  EXPECT_NE(j.find("\"rule\":[\"MATCH,DIRECT\"]"), std::string::npos);
  EXPECT_EQ(j.find("\"rules\""), std::string::npos);
  EXPECT_NE(j.find("\"AutoDetectInterface\":false"), std::string::npos);
  EXPECT_NE(j.find("\"mtu\":1500"), std::string::npos);
}

TEST(RawConfig, GeodataModeDefaultFollowsTheProcess) {
  // This default belongs to the process, not to one config, and it applies only where the text
  // does not set geodata-mode itself.
  core::config::SetDefaultGeodataMode(true);
  EXPECT_TRUE(MustRead("port: 1").GeodataMode);
  EXPECT_FALSE(MustRead("geodata-mode: false").GeodataMode);
  // Leaves the default at false for tests that run later in the same process. The checks above are
  // EXPECTs, so a failure there still reaches this line.
  core::config::SetDefaultGeodataMode(false);
  EXPECT_FALSE(MustRead("port: 1").GeodataMode);
}

TEST(RawConfig, AnchorsAndMergeKeys) {
  // Subscriptions share option blocks with anchors and merge keys.
  RawConfig c = MustRead(
      "common: &common {type: ss, cipher: aes-128-gcm, udp: true}\n"
      "proxies:\n"
      "  - {<<: *common, name: a, server: 127.0.0.1, port: 1}\n"
      "  - {<<: *common, name: b, server: 127.0.0.1, port: 2, udp: false}\n");
  ASSERT_TRUE(c.Proxy);
  ASSERT_EQ(c.Proxy->size(), 2u);
  const core::structure::Value& b = (*c.Proxy)[1];
  EXPECT_EQ(b.Find("type")->AsString(), "ss");
  EXPECT_EQ(b.Find("cipher")->AsString(), "aes-128-gcm");
  // A key written in the map itself wins over the merged one: the common block says udp: true, and
  // only the second proxy overrides it.
  EXPECT_FALSE(b.Find("udp")->AsBool());
  EXPECT_TRUE((*c.Proxy)[0].Find("udp")->AsBool());
}

TEST(RawConfig, SnifferAndPolicies) {
  RawConfig c = MustRead(
      "sniffer:\n  sniff:\n    TLS: {ports: ['443', '8443']}\n    HTTP: {ports: ['80'], override-destination: false}\n"
      "dns:\n  nameserver-policy:\n    'geosite:cn': 223.5.5.5\n    '+.lan': [ '10.0.0.1', 'tls://10.0.0.2' ]\n");
  ASSERT_TRUE(c.Sniffer.Sniff);
  // An override that was not written stays absent, which is distinct from a written false, as the
  // HTTP entry shows.
  EXPECT_FALSE(c.Sniffer.Sniff->at("TLS").OverrideDest.has_value());
  EXPECT_EQ(c.Sniffer.Sniff->at("HTTP").OverrideDest, std::optional<bool>(false));
  ASSERT_TRUE(c.DNS.NameServerPolicy);
  ASSERT_EQ(c.DNS.NameServerPolicy->entries.size(), 2u);
  // Policies keep the order in which they were written; sorted by key, "+.lan" would come first.
  EXPECT_EQ(c.DNS.NameServerPolicy->entries[0].first, "geosite:cn");
  EXPECT_EQ(c.DNS.NameServerPolicy->entries[1].first, "+.lan");
}

}  // namespace raw_test
