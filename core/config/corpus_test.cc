// The configurations of tests/config parse to the records they describe.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config/config.h"
#include "core/config/matchers.h"
#include "core/config/testing.h"
#include "core/log/log.h"
#include "tests/support/log_capture.h"

namespace corpus_test {

using namespace core;  // NOLINT
using config_testing::FakeAdapter;
using config_testing::FakeListener;

// Binary mode hands the parser the bytes as stored, line ends included. A file that cannot be
// opened gives an empty string and no error, which ParseCorpus then reports.
std::string ReadCorpus(const std::string& name) {
  std::ifstream f(std::string(CONFIG_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Failures are recorded with EXPECT because ASSERT macros work only in functions that return void.
// A failed parse therefore comes back as a null pointer, and a test must ASSERT_TRUE on it before
// it reads a field.
config::ConfigPtr ParseCorpus(const std::string& name) {
  const std::string text = ReadCorpus(name);
  EXPECT_FALSE(text.empty()) << name;
  auto r = config::Parse(text);
  // The text after << is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(r) << name << ": " << r.error().Text();
  return r ? *r : nullptr;
}

TEST(Corpus, DesktopProfile) {
  // Declared ahead of the parse because the casts further down expect the adapters and listeners
  // built during it to be FakeAdapter and FakeListener.
  config_testing::ScopedFakeBuilders fakes;
  fakes.interfaces = {*netip::ParsePrefix("2001:db8::7/64")};
  auto cfg = ParseCorpus("full.yaml");
  ASSERT_TRUE(cfg);
  const config::General& g = cfg->General;
  EXPECT_EQ(g.Inbound.MixedPort, 7890);
  EXPECT_EQ(g.Inbound.SocksPort, 7891);
  EXPECT_TRUE(g.Inbound.AllowLan);
  EXPECT_EQ(g.LogLevel, log::LogLevel::Warning);
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_EQ(g.KeepAliveIdle, 15);
  EXPECT_EQ(g.GlobalUA, "desktop/1.0");
  ASSERT_TRUE(g.Inbound.LanDisAllowedIPs);
  EXPECT_EQ((*g.Inbound.LanDisAllowedIPs)[0].String(), "192.168.0.13/32");
  EXPECT_EQ(cfg->Controller.ExternalController, "127.0.0.1:9090");
  EXPECT_EQ(cfg->Controller.Secret, "change-me");

  // Users, in order; a password may hold colons and blanks.
  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[0], (config::AuthUser{"alice", "wonder land"}));
  EXPECT_EQ(cfg->Users[1], (config::AuthUser{"bob", "b0b:with:colons"}));
  // An absent list and an empty one both pass: the users of the file are expected in cfg->Users
  // and not in the inbound settings.
  EXPECT_TRUE(g.Inbound.Authentication == std::nullopt || g.Inbound.Authentication->empty());

  // Outbounds: six built-ins, five proxies, eight groups and the implicit GLOBAL.
  EXPECT_EQ(cfg->Proxies.size(), 6u + 5u + 8u + 1u);
  // The cast gives null when the group was built as another type, so the ASSERT below has to come
  // before Uses().
  auto* proxyGroup = dynamic_cast<FakeAdapter*>(cfg->Proxies.at("Proxy")->Adapter().get());
  ASSERT_NE(proxyGroup, nullptr);
  EXPECT_EQ(proxyGroup->Uses(), (std::vector<std::string>{"airport-a", "airport-b"}));
  EXPECT_EQ(cfg->Proxies.at("us-relay")->ProxyInfo().DialerProxy, "hk-01");
  EXPECT_EQ(cfg->Providers.size(), 3u);  // two configured and "default"
  // This is 15 against the 20 entries of Proxies: the proxies and groups count in full, but a 2
  // stands where Proxies has its six built-ins, and GLOBAL is left out.
  EXPECT_EQ(cfg->Providers.at("default")->Count(), 2 + 5 + 8);
  EXPECT_EQ(config::GetProxyNameList()->size(), 2u + 5u + 8u);

  EXPECT_EQ(cfg->Rules.size(), 334u);
  EXPECT_EQ(cfg->Rules.back()->RuleType(), constant::MATCH);
  EXPECT_EQ(cfg->Rules.back()->Adapter(), "Final");
  EXPECT_EQ(cfg->SubRules->size(), 2u);
  EXPECT_EQ(cfg->RuleProviders.size(), 3u);

  ASSERT_EQ(cfg->Listeners.size(), 2u);
  EXPECT_EQ(dynamic_cast<FakeListener*>(cfg->Listeners.at("mixed-lan").get())->Type(), "mixed");

  EXPECT_EQ(cfg->Hosts->Search("printer.home")->Data().IPs.size(), 2u);
  EXPECT_EQ(cfg->Hosts->Search("git.home")->Data().Domain, "nas.home");
  EXPECT_NE(cfg->Hosts->Search("box.dev.home"), nullptr);

  ASSERT_EQ(cfg->Tunnels.size(), 2u);
  EXPECT_EQ(cfg->Tunnels[0].Proxy, "Proxy");
  EXPECT_EQ(cfg->Tunnels[1].Network, (std::vector<std::string>{"tcp"}));

  const config::Tun& tun = g.Inbound.Tun;
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Stack, constant::TunMixed);
  EXPECT_EQ(tun.MTU, 9000u);
  EXPECT_EQ(tun.ExcludeUID, (std::optional<std::vector<uint32_t>>{{1000, 1001}}));
  EXPECT_EQ((*tun.Inet4Address)[0].String(), "198.18.0.1/30");
  ASSERT_TRUE(tun.Inet6Address);
  EXPECT_EQ((*tun.Inet6Address)[0].String(), "fdfe:dcba:9876::1/126");

  const config::DNS& dns = *cfg->DNS;
  EXPECT_TRUE(dns.Enable);
  EXPECT_EQ(dns.Listen, "127.0.0.1:1053");
  EXPECT_EQ(dns.EnhancedMode, constant::DNSMapping);
  ASSERT_EQ(dns.NameServer.size(), 3u);
  EXPECT_EQ(dns.NameServer[1].Params.at("h3"), "true");
  // parseNameServer fills in "RULES" when respect-rules is on and the server's fragment names no
  // proxy. The "h3" parameter above is a key=value item of the fragment and does not count as a
  // name, while Fallback[1] below names "Proxy" and keeps it.
  EXPECT_EQ(dns.NameServer[1].ProxyName, "RULES");
  EXPECT_EQ(dns.Fallback[1].ProxyName, "Proxy");
  EXPECT_EQ(dns.Fallback[2].Addr, "9.9.9.9:53");
  EXPECT_EQ(dns.DefaultNameserver.size(), 4u);
  // A system server is told by its Net alone; its Addr stays empty.
  EXPECT_EQ(dns.DirectNameServer[0].Net, "system");
  EXPECT_TRUE(dns.DirectFollowPolicy);
  ASSERT_EQ(dns.NameServerPolicy.size(), 4u);
  // A policy for a plain domain carries the text in Domain. One for a rule set or geosite code has
  // Domain cleared and Matcher set, as the last entry shows.
  EXPECT_EQ(dns.NameServerPolicy[1].Domain, "+.lan");
  EXPECT_EQ(dns.NameServerPolicy[2].Domain, "+.home");
  EXPECT_NE(dns.NameServerPolicy[3].Matcher, nullptr);
  // parseDNS adds one filter for GeoIP and one for the whole CIDR list, so a size of 1 means that
  // just one of these two sources is in use.
  EXPECT_EQ(dns.FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(dns.FallbackDomainFilter[0]->MatchDomain("www.youtube.com"));
  // Pools are built only in fake-ip mode, and this profile uses DNSMapping.
  EXPECT_EQ(dns.FakeIPPool, nullptr);

  const config::Sniffer& s = cfg->Sniffer;
  EXPECT_EQ(s.Sniffers.size(), 3u);
  EXPECT_TRUE(s.Sniffers.at("HTTP").OverrideDest);
  EXPECT_FALSE(s.Sniffers.at("TLS").OverrideDest);
  EXPECT_TRUE(s.Sniffers.at("HTTP").Ports.Check(8800));
  EXPECT_TRUE(s.SkipDstAddress[0]->MatchIp(*netip::ParseAddr("91.105.193.1")));
  // Both names are put to the same last matcher, so one entry of SkipDomain has to cover several
  // patterns.
  EXPECT_TRUE(s.SkipDomain.back()->MatchDomain("Mijia Cloud"));
  EXPECT_TRUE(s.SkipDomain.back()->MatchDomain("a.push.apple.com"));
  EXPECT_TRUE(s.ForceDomain[0]->MatchDomain("api.netflix.com"));
}

TEST(Corpus, Minimal) {
  config_testing::ScopedFakeBuilders fakes;
  auto cfg = ParseCorpus("minimal.yaml");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->General.Inbound.Port, 7890);
  EXPECT_EQ(cfg->Proxies.count("only"), 1u);
  EXPECT_EQ(cfg->Proxies.count("GLOBAL"), 1u);
  ASSERT_EQ(cfg->Rules.size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->Adapter(), "only");
}

TEST(Corpus, FakeIP) {
  config_testing::ScopedFakeBuilders fakes;
  fakes.interfaces = {*netip::ParsePrefix("2001:db8::7/64")};
  auto cfg = ParseCorpus("fakeip.yaml");
  ASSERT_TRUE(cfg);
  const config::DNS& dns = *cfg->DNS;
  EXPECT_EQ(dns.EnhancedMode, constant::DNSFakeIP);
  ASSERT_NE(dns.FakeIPPool, nullptr);
  // parseDNS decides on this pool by whether the IPv6 range string is empty and does not look at
  // the IPv6 flag itself.
  EXPECT_EQ(dns.FakeIPPool6, nullptr);  // "ipv6" is off
  EXPECT_EQ(dns.FakeIPSkipper.Mode, constant::FilterRule);
  ASSERT_EQ(dns.FakeIPSkipper.Rules.size(), 4u);
  // In rule mode the action of a filter line becomes the target of the rule, so Adapter() returns
  // "real-ip" or "fake-ip" here and not the name of an outbound. The order of the lines is kept.
  EXPECT_EQ(dns.FakeIPSkipper.Rules[0]->Adapter(), "real-ip");
  EXPECT_EQ(dns.FakeIPSkipper.Rules[3]->Adapter(), "fake-ip");
  EXPECT_FALSE(cfg->General.Inbound.Tun.Inet6Address.has_value());
  EXPECT_EQ(cfg->Sniffer.Sniffers.size(), 2u);
  EXPECT_TRUE(cfg->Sniffer.Sniffers.at("TLS").Ports.Check(8500));
  EXPECT_EQ(cfg->General.Mode, tunnel::Rule);
}

using testsupport::CaptureLogs;

TEST(Corpus, TimingLines) {
  config_testing::ScopedFakeBuilders fakes;
  // Counts lines that start with the prefix, since rfind at position 0 can match only there. The
  // rest of a line, such as the measured time, may vary.
  auto count = [](const std::vector<std::string>& lines, std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  // The short names are logged in their resolved form: "memc" as "memconservative" and "hybrid" as
  // "mph".
  auto ok = CaptureLogs([] { EXPECT_TRUE(config::Parse("geodata-loader: memc\ngeosite-matcher: hybrid\n")); });
  EXPECT_EQ(count(ok, "Start initial configuration in progress"), 1);
  EXPECT_EQ(count(ok, "Initial configuration complete, total time: "), 1);
  EXPECT_EQ(count(ok, "Geodata Loader mode: memconservative"), 1);
  EXPECT_EQ(count(ok, "Geosite Matcher implementation: mph"), 1);
  // The start line and the notice on the removed key are logged even though this parse fails; the
  // completion line is kept for a successful one.
  auto bad = CaptureLogs([] { EXPECT_FALSE(config::Parse("rules: [MATCH]\nglobal-client-fingerprint: chrome\n")); });
  EXPECT_EQ(count(bad, "Start initial configuration in progress"), 1);
  EXPECT_EQ(count(bad, "Initial configuration complete"), 0);
  EXPECT_EQ(count(bad, "The `global-client-fingerprint` configuration is removed"), 1);
}

}  // namespace corpus_test
