/*
 * Checks the parse from YAML text to finished Config, and some of its steps called on their own.
 * Most tests first set up fake builders, so proxies, providers and interface addresses come from
 * the test and not from the machine, then parse a small text and look at the result. Failures are
 * checked through tables that compare the whole error text, since callers receive it unchanged.
 * The published proxy name list and the builder table are shared by the whole process, so a test
 * that reads the list does so right after its own parse.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/config/matchers.h"
#include "core/config/testing.h"
#include "core/constant/path.h"

namespace config_test {

using namespace core;  // NOLINT
using config_testing::FakeAdapter;
using config_testing::ScopedFakeBuilders;

Result<config::ConfigPtr> ParseText(std::string_view text) { return config::Parse(text); }

// Reports a failed parse with its error text and returns null. It can't stop the calling test,
// because gtest's ASSERT macros only work in functions returning void, so callers assert on the
// pointer before using it.
config::ConfigPtr MustParse(std::string_view text) {
  auto r = config::Parse(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

// err is the complete expected text, compared for equality and not searched for, so any change of
// wording in the parser shows up here.
struct ErrCase {
  const char* name;
  std::string yaml;
  std::string err;
};

// Runs through the whole table even after a mismatch; the row's name in the output tells which one
// failed.
void RunErrorTable(const std::vector<ErrCase>& cases) {
  for (const ErrCase& c : cases) {
    auto r = config::Parse(c.yaml);
    if (r) {
      ADD_FAILURE() << c.name << ": parsed, want " << c.err;
      // A parse that succeeded holds no error, so the comparison below must be skipped.
      continue;
    }
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

TEST(Parse, DefaultsBuildTheBuiltIns) {
  // Has to exist before the parse and live until the end of the test, since the parse reaches the
  // outside world through the builders.
  ScopedFakeBuilders fakes;
  auto cfg = MustParse("");
  ASSERT_TRUE(cfg);
  std::vector<std::string> names;
  // The map iterates in sorted order, which is why COMPATIBLE stands first and PASS comes before
  // PASS-RULE in the expected list.
  for (const auto& [name, _] : cfg->Proxies) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "PASS-RULE", "REJECT",
                                             "REJECT-DROP"}));
  ASSERT_EQ(cfg->Providers.count("default"), 1u);
  std::vector<std::string> inDefault;
  for (const auto& p : cfg->Providers["default"]->Proxies()) inDefault.push_back(p->Name());
  // Of the seven built-ins only DIRECT and REJECT are offered by the default provider and
  // published by name; the other five can still be found in the table.
  EXPECT_EQ(inDefault, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(*config::GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT"}));

  // Static hosts: localhost without any entry.
  const auto* local = cfg->Hosts->Search("localhost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Data().IPs.size(), 1u);
  EXPECT_EQ(local->Data().IPs[0].String(), "127.0.0.1");

  ASSERT_TRUE(cfg->General.Inbound.Tun.Inet4Address);
  // No TUN address was configured. The parse derives it from the fake-ip range, here the default
  // one, and narrows it to a /30.
  EXPECT_EQ((*cfg->General.Inbound.Tun.Inet4Address)[0].String(), "198.18.0.1/30");
  EXPECT_EQ(cfg->General.Mode, tunnel::Rule);
  EXPECT_TRUE(cfg->Rules.empty());
  // These four come from the defaults of the raw record, since the text is empty. The checks below
  // likewise pin values that differ from the initial ones in the structs.
  EXPECT_EQ(cfg->DNS->DefaultNameserver.size(), 4u);
  EXPECT_EQ(cfg->Controller.Cors.AllowOrigins, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(cfg->Profile.StoreSelected);
  EXPECT_EQ(cfg->IPTables.InboundInterface, "lo");
  EXPECT_EQ(cfg->NTP.Port, 123);
  EXPECT_TRUE(cfg->Experimental.QUICGoDisableECN);
}

TEST(Parse, IPv6Gate) {
  ScopedFakeBuilders fakes;
  // Sets one IPv6 value in each of the two sections the gate touches, so clearing one and
  // forgetting the other would be noticed.
  const std::string yaml = "dns: {fake-ip-range6: 'fdfe:dcba:9876::1/64'}\ntun: {inet6-address: ['fd00::1/126']}\n";
  struct Case {
    const char* name;
    // Put in front of the shared text, so a row can add a top-level key; an empty prefix leaves
    // "ipv6" at its default.
    std::string prefix;
    std::vector<netip::Prefix> addrs;
    bool keeps;
  };
  // The first row switches IPv6 off, so its address can't help. The second has only a link-local
  // and an IPv4 address, and neither counts. The third has a global address and keeps both values.
  const Case cases[] = {
      {"ipv6 off", "ipv6: false\n", {*netip::ParsePrefix("2001:db8::1/64")}, false},
      {"no global address", "", {*netip::ParsePrefix("fe80::1/64"), *netip::ParsePrefix("10.0.0.1/8")}, false},
      {"global address", "", {*netip::ParsePrefix("2400:cb00::1/64")}, true},
  };
  for (const Case& c : cases) {
    fakes.interfaces = c.addrs;
    // Reads and parses in two steps, unlike the other tests, because the gate changes the raw
    // record and the checks below need to see it afterwards.
    auto raw = config::UnmarshalRawConfig(c.prefix + yaml);
    ASSERT_TRUE(raw);
    auto cfg = config::ParseRawConfig(*raw);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // The raw record and the finished Config are both checked: the key must be gone from the first
    // and the value must not have reached the second.
    EXPECT_EQ(raw->DNS.FakeIPRange6.empty(), !c.keeps) << c.name;
    EXPECT_EQ(raw->Tun.Inet6Address.has_value(), c.keeps) << c.name;
    EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet6Address.has_value(), c.keeps) << c.name;
    EXPECT_EQ((*cfg)->DNS->FakeIPRange6.IsValid(), c.keeps) << c.name;
  }
  // The environment switch skips the check.
  fakes.interfaces = {};
  // The interface list is empty at this point, so a true result can only come from the variable.
  setenv("SKIP_SYSTEM_IPV6_CHECK", "True", 1);
  EXPECT_TRUE(config::verifyIP6());
  // Has to be removed again: the variable belongs to the process and would open the gate for the
  // next check and for later tests.
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  EXPECT_FALSE(config::verifyIP6());
  // When the addresses can't be read, IPv6 is taken to be available, so a failed query does not
  // drop the user's IPv6 settings.
  fakes.interfaceError = true;
  EXPECT_TRUE(config::verifyIP6());
}

TEST(Parse, ProxiesAndGroups) {
  ScopedFakeBuilders fakes;
  // The groups are written with the users ahead of what they use: select needs auto, and auto
  // needs hk-group. Building them therefore only works after the dependency sort. jp1 dials
  // through auto, which in turn lists jp1, and this passes the dialer check.
  auto cfg = MustParse(R"(
proxies:
  - {name: hk1, type: ss}
  - {name: hk2, type: ss, dialer-proxy: hk1}
  - {name: jp1, type: vmess, dialer-proxy: auto}
proxy-providers:
  sub: {type: http, url: 'http://127.0.0.1:1/sub'}
proxy-groups:
  - {name: select, type: select, proxies: [auto, hk-group, DIRECT]}
  - {name: auto, type: url-test, proxies: [hk-group, jp1], use: [sub]}
  - {name: hk-group, type: fallback, proxies: [hk1, hk2]}
  - {name: GLOBAL, type: select, proxies: [select]}
)");
  ASSERT_TRUE(cfg);
  // The list follows the file: the two built-ins, the proxies, then the groups as written. The
  // order in which the groups were built, hk-group before auto before select, does not show.
  EXPECT_EQ(*config::GetProxyNameList(),
            (std::vector<std::string>{"DIRECT", "REJECT", "hk1", "hk2", "jp1", "select", "auto", "hk-group", "GLOBAL"}));
  // The configured GLOBAL replaces the implicit one.
  auto* global = dynamic_cast<FakeAdapter*>(cfg->Proxies.at("GLOBAL")->Adapter().get());
  // The cast gives null if the entry is not the fake adapter, and the test must stop before using
  // it.
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->Members(), (std::vector<std::string>{"select"}));
  EXPECT_EQ(cfg->Providers.count("sub"), 1u);
  std::vector<std::string> inDefault;
  // The default provider has the same names in the same order as the published list, groups and
  // the configured GLOBAL included.
  for (const auto& p : cfg->Providers.at("default")->Proxies()) inDefault.push_back(p->Name());
  EXPECT_EQ(inDefault, (std::vector<std::string>{"DIRECT", "REJECT", "hk1", "hk2", "jp1", "select", "auto",
                                                 "hk-group", "GLOBAL"}));
}

TEST(Parse, NameListHandedOutStays) {
  ScopedFakeBuilders fakes;
  ASSERT_TRUE(MustParse("proxies: [{name: a, type: ss}]"));
  // Keeps its own reference to the list of the first parse while the second parse publishes
  // another.
  auto first = config::GetProxyNameList();
  ASSERT_TRUE(MustParse("proxies: [{name: b, type: ss}, {name: c, type: ss}]"));
  // Still the names of the first parse: the second must swap in a new list, not edit the one
  // readers may hold.
  EXPECT_EQ(*first, (std::vector<std::string>{"DIRECT", "REJECT", "a"}));
  EXPECT_EQ(*config::GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "b", "c"}));
  // A parse that fails after the proxy step keeps the list it published.
  EXPECT_FALSE(config::Parse("proxies: [{name: d, type: ss}]\nrules: [MATCH]"));
  EXPECT_EQ(*config::GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "d"}));
}

TEST(Parse, GeneralJSON) {
  ScopedFakeBuilders fakes;
  // Only a few keys are set, to show changed and default values side by side in the text.
  auto cfg = MustParse("mixed-port: 7890\nmode: global\ntun: {enable: true}\nallow-lan: true\n");
  ASSERT_TRUE(cfg);
  // Searching with rfind from position 0 can match only at the very start, so the next check pins
  // the exact opening of the text, including the order of the ports.
  const std::string j = cfg->General.JSON();
  // The inbound's keys stand at the top level, before the general ones.
  EXPECT_EQ(j.rfind("{\"port\":0,\"socks-port\":0,\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":7890,\"tun\":{", 0), 0u)
      << j;
  // The TUN address appears although the text sets none: the JSON shows the parsed settings, not
  // the file's.
  EXPECT_NE(j.find("\"inet4-address\":[\"198.18.0.1/30\"]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"allow-lan\":true"), std::string::npos);
  EXPECT_NE(j.find("\"mode\":\"global\""), std::string::npos);
  EXPECT_NE(j.find("\"geox-url\":{\"geo-ip\":"), std::string::npos);
  EXPECT_NE(j.find("\"find-process-mode\":\"strict\""), std::string::npos);
  // The pattern ends without a closing brace because more keys of the section follow "enable".
  EXPECT_NE(j.find("\"tuic-server\":{\"enable\":false"), std::string::npos);
}

// Calls the sort directly on parsed YAML values, so no builders are needed.
TEST(Parse, GroupOrder) {
  std::vector<structure::Value> groups;
  // Each group is written before the one it needs, the reverse of a valid build order. DIRECT is
  // no group and must not count as a dependency.
  for (const char* text : {"{name: A, proxies: [B, DIRECT]}", "{name: B, proxies: [C]}", "{name: C, proxies: [DIRECT]}"}) {
    groups.push_back(*structure::ParseYAML(text));
  }
  // An Error tests true when it holds one, so false means the sort succeeded.
  ASSERT_FALSE(config::proxyGroupsDagSort(groups));
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g.Find("name")->AsString());
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
}

// Indexes in the messages count from zero, so "proxy 1" is the second entry. For groups the index
// is the position after the sort: when A uses B, B is built first, so a failure in B reads "proxy
// group[0]" although B was written second.
TEST(Parse, ProxyMessages) {
  ScopedFakeBuilders fakes;
  // A group loop lists only its own members: T, which merely leads into A and B, is left out. A
  // dialer-proxy cycle is reported for the proxy where the walk started, so "a" is named although
  // only x and y form the circle. Built-in names are taken as well: a proxy called DIRECT or PASS
  // is a duplicate.
  RunErrorTable({
      {"bad proxy", "proxies: [{name: a, type: broken}]", "proxy 0: unsupport proxy type: broken"},
      {"second bad proxy", "proxies: [{name: a, type: ss}, {name: b}]", "proxy 1: missing type"},
      {"named DIRECT", "proxies: [{name: DIRECT, type: ss}]", "proxy DIRECT is the duplicate name"},
      {"named PASS", "proxies: [{name: PASS, type: ss}]", "proxy PASS is the duplicate name"},
      {"twice", "proxies: [{name: a, type: ss}, {name: a, type: ss}]", "proxy a is the duplicate name"},
      {"group without name", "proxy-groups: [{type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"group name not text", "proxy-groups: [{name: [x], type: select}]", "proxy group 0: missing name"},
      {"group like proxy", "proxies: [{name: a, type: ss}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]",
       "proxy group a: the duplicate name"},
      {"two groups", "proxy-groups: [{name: g, proxies: [DIRECT]}, {name: g, proxies: [REJECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"loop", "proxy-groups: [{name: A, proxies: [B]}, {name: B, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"self loop", "proxy-groups: [{name: A, proxies: [A, DIRECT]}, {name: Z, proxies: [DIRECT]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A]"},
      {"loop with a tail", "proxy-groups: [{name: T, proxies: [A]}, {name: A, proxies: [B]}, {name: B, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"group decode", "proxy-groups: [{name: g, proxies: {a: 1}}]", "ProxyGroup g: 'proxies' is not a slice"},
      {"provider default", "proxy-providers: {default: {type: http}}", "can not defined a provider called `default`"},
      {"provider error", "proxy-providers: {p: {url: x}}", "parse proxy provider p error: missing type"},
      {"group error", "proxy-groups: [{name: g, proxies: [nowhere]}]", "proxy group[0]: 'nowhere' not found"},
      {"group error index after sort",
       "proxy-groups: [{name: A, proxies: [B]}, {name: B, use: [none]}]", "proxy group[0]: 'none' not found"},
      {"dialer-proxy missing", "proxies: [{name: a, type: ss, dialer-proxy: x}]", "proxy [a] dialer-proxy [x] not found"},
      {"dialer-proxy cycle",
       "proxies: [{name: x, type: ss, dialer-proxy: y}, {name: y, type: ss, dialer-proxy: x}]",
       "proxy [x] has circular dialer-proxy dependency"},
      {"dialer-proxy into a cycle",
       "proxies: [{name: a, type: ss, dialer-proxy: x}, {name: x, type: ss, dialer-proxy: y}, "
       "{name: y, type: ss, dialer-proxy: x}]",
       "proxy [a] has circular dialer-proxy dependency"},
  });
  // A dialer-proxy naming a group or DIRECT passes.
  EXPECT_TRUE(MustParse("proxies: [{name: a, type: ss, dialer-proxy: g}, {name: b, type: ss, dialer-proxy: DIRECT}]\n"
                        "proxy-groups: [{name: g, proxies: [DIRECT]}]\n"));
}

TEST(Parse, ControllerAndTunnelMessages) {
  ScopedFakeBuilders fakes;
  const std::string home = constant::Path().HomeDir();
  // "a/../../b" goes one level down and two up, so it leaves the directory even though it starts
  // with a plain name. "CON" is a reserved device name on Windows and is refused whatever the
  // platform.
  RunErrorTable({
      {"ui name dots", "external-ui-name: ..", "external UI name is not local: .."},
      {"ui name climbing", "external-ui-name: a/../../b", "external UI name is not local: a/../../b"},
      {"ui name absolute", "external-ui-name: /etc", "external UI name is not local: /etc"},
      {"ui name device", "external-ui-name: CON", "external UI name is not local: CON"},
      {"tunnel proxy", "tunnels: ['tcp,127.0.0.1:1,127.0.0.1:2,nowhere']", "tunnel proxy nowhere not found"},
  });
  // The counterpart with valid values: a tunnel line may leave out the proxy, as the first does,
  // or name a built-in, and a relative UI path is accepted.
  EXPECT_TRUE(MustParse("external-ui-name: dash\ntunnels: ['tcp,127.0.0.1:1,127.0.0.1:2', "
                        "'udp,127.0.0.1:3,127.0.0.1:4,DIRECT']\nexternal-ui: ui\n"));
  // An absolute path outside the home directory. Whether it is refused depends on the path
  // settings of the running process, hence the condition below.
  auto r = config::Parse("external-ui: /definitely/elsewhere/ui\n");
  if (!constant::Path().AllowUnsafePath()) {
    ASSERT_FALSE(r);
    // Only the start of the message is compared, because the list of allowed paths that follows
    // differs between machines.
    EXPECT_EQ(r.error().Text().rfind("path is not subpath of home directory or SAFE_PATHS: /definitely/elsewhere/ui \n"
                                     " allowed paths: ",
                                     0),
              0u)
        << r.error().Text();
  }
}

TEST(Parse, RuleMessages) {
  ScopedFakeBuilders fakes;
  // Ends in a newline at the indentation of the entries, so a row can append one more provider to
  // the same mapping.
  const std::string providers = "rule-providers:\n  dom: {behavior: domain}\n  cidr: {behavior: ipcidr}\n";
  // A sub-rule name is not a target for an ordinary rule: "DOMAIN,a.com,s" looks for a proxy
  // called s, and only SUB-RULE looks among the sub-rules. The circular rows print the whole path,
  // closing with the name it started from: a->b->a. In "sub-rule[1:a]" the number is the line and
  // the letter is the list. A listener that can't be built is reported with the word "proxy" as
  // well.
  RunErrorTable({
      {"match alone", "rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"no target", "rules: ['MATCH,DIRECT', 'DOMAIN,a.com']", "rules[1] [DOMAIN,a.com] error: format invalid"},
      {"proxy missing", "rules: ['DOMAIN,a.com,nowhere']", "rules[0] [DOMAIN,a.com,nowhere] error: proxy [nowhere] not found"},
      {"sub-rule name as proxy", "sub-rules: {s: ['MATCH,DIRECT']}\nrules: ['DOMAIN,a.com,s']",
       "rules[0] [DOMAIN,a.com,s] error: proxy [s] not found"},
      {"sub-rule missing", "rules: ['SUB-RULE,(DOMAIN,a.com),nope']",
       "rules[0] [SUB-RULE,(DOMAIN,a.com),nope] error: sub-rule [nope] not found"},
      {"rule parse error", "rules: ['DOMAIN-FOO,x,DIRECT']",
       "rules[0] [DOMAIN-FOO,x,DIRECT] error: unsupported rule type: DOMAIN-FOO"},
      {"sub-rule line", "sub-rules: {x: ['MATCH']}", "sub-rules[x][0] [MATCH] error: format invalid"},
      {"sub-rule empty name", "sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
      {"sub-rule circle", "sub-rules:\n  a: ['SUB-RULE,(DOMAIN,x.com),b']\n  b: ['SUB-RULE,(DOMAIN,y.com),a']\n",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rule self", "sub-rules:\n  a: ['SUB-RULE,(DOMAIN,x.com),a']\n", "sub-rule error: circular references [a->a]"},
      {"sub-rule to a proxy", "sub-rules:\n  a: ['MATCH,DIRECT', 'SUB-RULE,(DOMAIN,x.com),DIRECT']\n",
       "sub-rule[1:a] error: [DIRECT] not found"},
      {"rule provider error", providers + "  bad: {behavior: nothing}\n", "unsupported behavior type: nothing"},
      {"listener error", "listeners: [{name: l1, type: mixed}, {name: l2}]", "proxy 1: missing type"},
      {"listener twice", "listeners: [{name: l, type: mixed, port: 1}, {name: l, type: socks, port: 2}]",
       "listener l is the duplicate name"},
  });
}

TEST(Parse, Rules) {
  ScopedFakeBuilders fakes;
  // outer refers to inner but inner refers to no other list, so the nesting is allowed: only a way
  // back to a name already on the path is circular. The rule targets cover a group and both
  // built-ins.
  auto cfg = MustParse(R"(
proxy-groups: [{name: g, proxies: [DIRECT]}]
sub-rules:
  inner: ['DOMAIN,a.example,g', 'MATCH,REJECT']
  outer: ['SUB-RULE,(DOMAIN-SUFFIX,example),inner', 'MATCH,DIRECT']
rules:
  - DOMAIN-SUFFIX,example.com,g
  - SUB-RULE,(NETWORK,tcp),outer
  - MATCH,DIRECT
listeners:
  - {name: type, type: mixed, listen: 127.0.0.1}
)");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Rules.size(), 3u);
  // Top-level rules are wrapped, which the cast detects: it gives null for a bare rule.
  for (const auto& r : cfg->Rules) {
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  }
  // The wrapper passes the type of the rule inside through, so the SUB-RULE line still reports
  // itself as one.
  EXPECT_EQ(cfg->Rules[1]->RuleType(), constant::SubRules);
  ASSERT_EQ(cfg->SubRules->size(), 2u);
  // Rules inside a sub-rule list must stay unwrapped, the opposite of the loop above.
  for (const auto& r : cfg->SubRules->at("inner")) {
    EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  }
  // A listener may be named like one of its own keys.
  EXPECT_EQ(cfg->Listeners.count("type"), 1u);
}

TEST(Parse, Hosts) {
  ScopedFakeBuilders fakes;
  // One address of each kind that "lan" has to sort out: loopback, private IPv4, link-local IPv6
  // and global IPv6.
  fakes.interfaces = {*netip::ParsePrefix("127.0.0.1/8"), *netip::ParsePrefix("192.168.1.5/24"),
                      *netip::ParsePrefix("fe80::1/64"), *netip::ParsePrefix("2001:db8::5/64")};
  auto cfg = MustParse(R"(
hosts:
  two.example: [10.0.0.1, '2001:db8::1']
  alias.example: two.example
  '+.wild.example': 10.0.0.9
  router.lan: lan
)");
  ASSERT_TRUE(cfg);
  // An array may mix IPv4 and IPv6 addresses, and both are kept under the one name.
  EXPECT_EQ(cfg->Hosts->Search("two.example")->Data().IPs.size(), 2u);
  // The alias is stored as a name and not replaced by the addresses of two.example.
  EXPECT_TRUE(cfg->Hosts->Search("alias.example")->Data().IsDomain);
  // "+." covers subdomains at any depth, so a name two levels below matches.
  EXPECT_NE(cfg->Hosts->Search("a.b.wild.example"), nullptr);
  const auto& lan = cfg->Hosts->Search("router.lan")->Data().IPs;
  ASSERT_EQ(lan.size(), 2u);
  EXPECT_EQ(lan[0].String(), "192.168.1.5");
  EXPECT_EQ(lan[1].String(), "2001:db8::5");

  // A cycle is reported for the entry that closes it: a.example is entered first and points to a
  // name not yet there, so the error names b.example. When one address in an array is bad, the
  // message prints the whole array.
  RunErrorTable({
      {"cycle", "hosts: {a.example: b.example, b.example: a.example}", "b.example, there is a cycle in domain name mapping"},
      {"wrong address", "hosts: {a.example: [10.0.0.1, nonsense]}", "[10.0.0.1 nonsense] is not a valid value"},
      {"number", "hosts: {a.example: 5}", "value format error, must be string or array"},
      // Wildcard entries that point into each other's zone never come back to the name
      // being entered; the walk still ends.
      {"wildcard loop", "hosts: {'*.a.example': x.a.example, 'z.example': q.a.example}",
       "z.example, there is a cycle in domain name mapping"},
      {"wildcard ping-pong",
       "hosts: {'*.a.example': x.b.example, '*.b.example': x.a.example, 'z.example': q.a.example}",
       "z.example, there is a cycle in domain name mapping"},
  });
  // Without an interface list "lan" can't be resolved and becomes an invalid value. verifyIP6
  // treats the same failure the other way and lets IPv6 pass.
  fakes.interfaceError = true;
  auto r = config::Parse("hosts: {router.lan: lan}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "lan is not a valid value");
}

TEST(Parse, NameServers) {
  struct Case {
    std::string text;
    std::string net;
    std::string addr;
    std::string proxy;
  };
  // Covers the default ports: 53 for plain servers, 853 for tls and quic, 443 for https and 80 for
  // http. An http server is still of the "https" kind, and only its address keeps the scheme. The
  // query is cut from the address, and the fragment part without "=" is the proxy name. Schemes
  // are matched without regard to case.
  const Case cases[] = {
      {"1.1.1.1", "", "1.1.1.1:53", ""},
      {"2001:db8::1", "", "[2001:db8::1]:53", ""},
      {"tls://1.1.1.1", "tls", "1.1.1.1:853", ""},
      {"tcp://1.1.1.1:5353", "tcp", "1.1.1.1:5353", ""},
      {"quic://dns.example", "quic", "dns.example:853", ""},
      {"https://dns.example/dns-query?x=1#PROXY&h3=true", "https", "https://dns.example:443/dns-query", "PROXY"},
      {"http://u@127.0.0.1/q", "https", "http://u@127.0.0.1:80/q", ""},
      {"dhcp://system", "system", "", ""},
      {"DHCP://system", "system", "", ""},
      {"dhcp://en0", "dhcp", "en0", ""},
      {"system", "system", "", ""},
      {"rcode://refused", "rcode", "refused", ""},
      {"ts://tailnet", "tailscale", "tailnet", ""},
      {"dns.example", "", "dns.example:53", ""},
  };
  for (const Case& c : cases) {
    // One server per call, so a bad row can't hide the others and nothing is merged as a
    // duplicate.
    auto r = config::parseNameServer({c.text}, false, false);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Net, c.net) << c.text;
    EXPECT_EQ((*r)[0].Addr, c.addr) << c.text;
    EXPECT_EQ((*r)[0].ProxyName, c.proxy) << c.text;
  }
  // The fragment's "key=value" parts become parameters as plain text. The last argument is the
  // section's HTTP/3 preference, which sets a field of its own next to the "h3" parameter.
  auto p = config::parseNameServer({"https://dns.example/dns-query#PROXY&h3=true&ecs=1.2.3.0/24"}, false, true);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].Params.at("h3"), "true");
  EXPECT_EQ((*p)[0].Params.at("ecs"), "1.2.3.0/24");
  EXPECT_TRUE((*p)[0].PreferH3);
  // Respecting the rules: servers without a proxy dial "RULES".
  auto rr = config::parseNameServer({"1.1.1.1", "tls://1.0.0.1#DIRECT"}, true, false);
  ASSERT_TRUE(rr);
  // "RULES" only fills a gap: the second server names DIRECT itself and keeps it.
  EXPECT_EQ((*rr)[0].ProxyName, "RULES");
  EXPECT_EQ((*rr)[1].ProxyName, "DIRECT");
  // NameServerParser returns a function, which is called at once here. As it does not respect the
  // rules, the proxy name stays empty.
  auto hook = config::NameServerParser()({"tls://1.1.1.1"});
  ASSERT_TRUE(hook);
  EXPECT_EQ((*hook)[0].Addr, "1.1.1.1:853");
  EXPECT_EQ((*hook)[0].ProxyName, "");
  // The same server twice stands once.
  auto twice = config::parseNameServer({"1.1.1.1", "udp://1.1.1.1:53", "1.1.1.1#p"}, false, false);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);

  struct Bad {
    std::string text;
    std::string err;
  };
  // Texts from the URL and address checks are passed on inside the name-server message. "a:b:c" is
  // refused because without brackets it is unclear where the host ends.
  const Bad bad[] = {
      {"ftp://1.1.1.1", "DNS NameServer[0] unsupport scheme: ftp"},
      {"rcode://nope", "DNS NameServer[0] format error: unsupported RCode type: nope"},
      {"tailscale://", "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {"tls://1.1.1.1:x", "DNS NameServer[0] format error: parse \"tls://1.1.1.1:x\": invalid port \":x\" after host"},
      {"tcp://a:b:c", "DNS NameServer[0] format error: address a:b:c: too many colons in address"},
  };
  for (const Bad& b : bad) {
    auto r = config::parseNameServer({b.text}, false, false);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.err) << b.text;
  }
}

TEST(Parse, DNS) {
  ScopedFakeBuilders fakes;
  // A global address keeps the IPv6 gate open. Without it the gate would clear "fake-ip-range6",
  // and the row below that expects an error for an IPv4 value there would parse.
  fakes.interfaces = {*netip::ParsePrefix("2400:cb00::1/64")};
  // Stands in for the geo data: the code "bad" fails, so that the rows can follow its error text,
  // and other codes give a matcher without needing a database.
  config::GetBuilders().GeoSiteMatcher = [](const std::string& code, const std::string&) -> Result<config::DomainMatcherPtr> {
    if (code == "bad") return Error::New("can't find site bad");
    return config::DomainMatcherPtr(std::make_shared<config::RuleSetMatcher>("geosite:" + code, "geo"));
  };
  // The same for countries, where "XX" is the code that fails.
  config::GetBuilders().GeoIPMatcher = [](const std::string& code, const std::string&, bool, bool)
      -> Result<config::IpMatcherPtr> {
    if (code == "XX") return Error::New("can't find country XX");
    return config::IpMatcherPtr(std::make_shared<config::RuleSetMatcher>("geoip:" + code, "geo"));
  };
  // One large section in which the keys act on each other: respect-rules on the servers, the
  // fallback names on the fake-ip filter, and the fake-ip range on the TUN address.
  auto cfg = MustParse(R"(
rule-providers:
  dom: {behavior: domain}
  cls: {behavior: classical}
  cidr: {behavior: ipcidr}
dns:
  enable: true
  prefer-h3: true
  respect-rules: true
  enhanced-mode: fake-ip
  fake-ip-range: 10.8.0.1/16
  fake-ip-filter: ['+.lan', 'geosite:cn,us', 'rule-set:dom']
  nameserver: ['https://doh.example/dns-query', '10.0.0.53']
  proxy-server-nameserver: ['10.0.0.54']
  direct-nameserver: ['10.0.0.55']
  fallback: ['tls://fallback.example', 'tcp://9.9.9.9']
  fallback-filter: {geoip: true, ipcidr: ['240.0.0.0/4', '0.0.0.0/32'], domain: ['+.google.com']}
  nameserver-policy:
    'geosite:cn,private': ['10.0.0.1']
    '+.corp.example,+.corp2.example': '10.0.0.2#DIRECT'
    'rule-set:dom': 10.0.0.3
    'www.example': [10.0.0.4, 'tls://10.0.0.5']
)");
  ASSERT_TRUE(cfg);
  const config::DNS& d = *cfg->DNS;
  EXPECT_EQ(d.NameServer.size(), 2u);
  EXPECT_EQ(d.NameServer[0].ProxyName, "RULES");
  EXPECT_TRUE(d.NameServer[0].PreferH3);
  // "respect-rules" applies to the main servers only. Those for proxy hosts, direct traffic and
  // the default lookup keep an empty proxy name.
  EXPECT_EQ(d.ProxyServerNameserver[0].ProxyName, "");
  EXPECT_EQ(d.DirectNameServer[0].ProxyName, "");
  EXPECT_EQ(d.DefaultNameserver[0].ProxyName, "");
  // Four keys give six policies: two GeoSite codes, two domain patterns, one rule set and one
  // plain name. The indexes below rely on the order of the file.
  ASSERT_EQ(d.NameServerPolicy.size(), 6u);
  EXPECT_NE(d.NameServerPolicy[0].Matcher, nullptr);
  // A GeoSite policy works through its matcher, so the pattern stays empty.
  EXPECT_EQ(d.NameServerPolicy[0].Domain, "");
  EXPECT_EQ(d.NameServerPolicy[2].Domain, "+.corp.example");
  EXPECT_EQ(d.NameServerPolicy[3].Domain, "+.corp2.example");
  // The server's own "#DIRECT" wins over the "RULES" that respect-rules would fill in.
  EXPECT_EQ(d.NameServerPolicy[3].NameServers[0].ProxyName, "DIRECT");
  EXPECT_NE(d.NameServerPolicy[4].Matcher, nullptr);
  EXPECT_EQ(d.NameServerPolicy[5].NameServers.size(), 2u);
  ASSERT_NE(d.FakeIPPool, nullptr);
  EXPECT_EQ(d.FakeIPPool->IPNet().String(), "10.8.0.1/16");
  EXPECT_EQ(d.FakeIPSkipper.Host.size(), 4u);  // two GeoSite, one rule set, one domain set
  // The set of plain domains is added last, after the GeoSite and rule-set matchers, so it is
  // found at the back.
  auto* set = dynamic_cast<const config::DomainSetMatcher*>(d.FakeIPSkipper.Host.back().get());
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->MatchDomain("fallback.example"));  // fallback host names join the filter
  EXPECT_TRUE(set->MatchDomain("printer.lan"));
  // The second fallback server is given by address, so it has no host name to add.
  EXPECT_FALSE(set->MatchDomain("9.9.9.9"));
  // The GeoIP matcher comes first and both prefixes share the second one.
  ASSERT_EQ(d.FallbackIPFilter.size(), 2u);
  EXPECT_TRUE(d.FallbackIPFilter[1]->MatchIp(*netip::ParseAddr("241.1.1.1")));
  EXPECT_FALSE(d.FallbackIPFilter[1]->MatchIp(*netip::ParseAddr("1.1.1.1")));
  ASSERT_EQ(d.FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d.FallbackDomainFilter[0]->MatchDomain("mail.google.com"));
  ASSERT_TRUE(cfg->General.Inbound.Tun.Inet4Address);
  // The address of the fake-ip range with the length changed from /16 to /30.
  EXPECT_EQ((*cfg->General.Inbound.Tun.Inet4Address)[0].String(), "10.8.0.1/30");

  // Without fallback servers the filter is not built, bad entries included.
  auto nofb = MustParse("dns: {fallback-filter: {ipcidr: ['nonsense'], geosite: [bad]}}");
  ASSERT_TRUE(nofb);
  // The bad prefix and the failing GeoSite code were never looked at, as the section names no
  // fallback server.
  EXPECT_TRUE(nofb->DNS->FallbackIPFilter.empty());

  // One provider of each behavior, so rows can point at the wrong kind: a policy and the fake-ip
  // filter both refuse the "cidr" one.
  const std::string rp = "rule-providers:\n  dom: {behavior: domain}\n  cls: {behavior: classical}\n  cidr: {behavior: ipcidr}\n";
  // In "ipv6 off drops range6" the IPv6 range itself is valid; the gate removes it before the
  // check for an empty pair. In the "filter ip rule" row the MATCH line is accepted, so the error
  // carries index 1. The fallback-filter rows all name a fallback server, because without one the
  // filter would be skipped and nothing would fail.
  RunErrorTable({
      {"enable without servers", "dns: {enable: true, nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"respect-rules", "dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"proxy-server policy", "dns: {proxy-server-nameserver-policy: {a.example: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"no default", "dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"default by name", "dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"default tls by name", "dns: {default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"range v6", "dns: {fake-ip-range: 'fd00::/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"range6 v4", "dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"both empty", "dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"ipv6 off drops range6", "ipv6: false\ndns: {enhanced-mode: fake-ip, fake-ip-range: '', fake-ip-range6: 'fd00::/64'}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"small pool", "dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.1/30}", "ipnet don't have valid ip"},
      {"scheme", "dns: {nameserver: ['ftp://1.1.1.1']}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"second server", "dns: {fallback: ['1.1.1.1', 'rcode://x']}",
       "DNS NameServer[1] format error: unsupported RCode type: x"},
      {"policy domain", "dns: {nameserver-policy: {'a..example': 1.1.1.1}}", "DNS ResoverRule invalid domain: a..example"},
      {"policy rule-set type", rp + "dns: {nameserver-policy: {'rule-set:cidr': 1.1.1.1}}",
       "rule provider type error, except domain,actual IPCIDR"},
      {"policy rule-set missing", rp + "dns: {nameserver-policy: {'rule-set:nope': 1.1.1.1}}", "not found rule-set: nope"},
      {"policy geosite", "dns: {nameserver-policy: {'geosite:bad': 1.1.1.1}}", "can't find site bad"},
      {"policy value", "dns: {nameserver-policy: {a.example: {x: 1}}}", "value format error, must be string or array"},
      {"filter action", "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.com,proxy']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.com,proxy] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"filter ip rule", "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['MATCH,fake-ip', 'DST-PORT,53,real-ip']}",
       "dns.fake-ip-filter[1] [DST-PORT,53,real-ip] error: rule type 'DST-PORT' not supported, only domain-based rules allowed"},
      {"filter rule-set missing", "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,nope,fake-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,nope,fake-ip] error: rule-set 'nope' not found"},
      {"filter rule-set type", rp + "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,cidr,fake-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,cidr,fake-ip] error: rule-set behavior is IPCIDR, must be domain or classical"},
      {"filter domain", "dns: {enhanced-mode: fake-ip, fake-ip-filter: ['a..b']}", "invalid domain"},
      {"fallback geoip", "dns: {fallback: ['1.1.1.1'], fallback-filter: {geoip: true, geoip-code: XX}}\n",
       "load GeoIP dns fallback filter error, can't find country XX"},
      {"fallback ip", "dns: {fallback: ['1.1.1.1'], fallback-filter: {geoip: false, ipcidr: ['10.0.0.0/8', 'x']}}",
       "DNS FallbackIP[1] format error: netip.ParsePrefix(\"x\"): no '/'"},
      {"fallback domain", "dns: {fallback: ['1.1.1.1'], fallback-filter: {geoip: false, domain: ['a..b']}}",
       "DNS FallbackDomain[0] format error: invalid domain"},
      {"fallback geosite", "dns: {fallback: ['1.1.1.1'], fallback-filter: {geoip: false, geosite: [cn, bad]}}",
       "DNS FallbackGeosite[1] format error: can't find site bad"},
  });
}

TEST(Parse, SnifferTunUsers) {
  ScopedFakeBuilders fakes;
  // The users cover the edge cases of the split: a missing colon, a second colon and nothing
  // around the colon. "sniffing" names an unknown kind on purpose, which would be an error if it
  // were read.
  auto cfg = MustParse(R"(
authentication: ['u:p', nocolon, 'u2:a:b', ':']
tun: {enable: true, stack: mixed, device: utun9, mtu: 9000, route-address: ['0.0.0.0/1']}
sniffer:
  enable: true
  override-destination: true
  sniffing: [ssh]
  sniff:
    tls: {ports: ['443', '8443']}
    HTTP: {ports: ['80', '8080-8880'], override-destination: false}
  force-domain: ['+.v2ex.com']
  skip-dst-address: ['10.0.0.0/8', '10.1.0.0/16', '192.168.0.1/32']
  skip-domain: ['Mijia Cloud']
)");
  ASSERT_TRUE(cfg);
  // Four entries give three users: "nocolon" is dropped without an error.
  ASSERT_EQ(cfg->Users.size(), 3u);
  EXPECT_EQ(cfg->Users[0], (config::AuthUser{"u", "p"}));
  // Only the first colon separates, so a password may contain more.
  EXPECT_EQ(cfg->Users[1], (config::AuthUser{"u2", "a:b"}));
  EXPECT_EQ(cfg->Users[2], (config::AuthUser{"", ""}));
  const config::Tun& tun = cfg->General.Inbound.Tun;
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Stack, constant::TunMixed);
  EXPECT_EQ(tun.MTU, 9000u);
  EXPECT_EQ(tun.Device, "utun9");
  const config::Sniffer& s = cfg->Sniffer;
  EXPECT_TRUE(s.Enable);
  ASSERT_EQ(s.Sniffers.size(), 2u);  // "sniffing" is ignored once "sniff" has entries
  // TLS sets nothing itself and inherits true from the section, while HTTP overrides it with
  // false. The lower-case "tls" of the file is stored as "TLS".
  EXPECT_TRUE(s.Sniffers.at("TLS").OverrideDest);
  EXPECT_FALSE(s.Sniffers.at("HTTP").OverrideDest);
  // 8443 lies within 8080-8880, and 9000 is past its end.
  EXPECT_TRUE(s.Sniffers.at("HTTP").Ports.Check(8443));
  EXPECT_FALSE(s.Sniffers.at("HTTP").Ports.Check(9000));
  // Three prefixes, but a single matcher holding all of them.
  ASSERT_EQ(s.SkipDstAddress.size(), 1u);
  auto* ranges = dynamic_cast<const config::IpCidrMatcher*>(s.SkipDstAddress[0].get());
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(ranges->Set().Size(), 2u);  // 10.1/16 joins 10/8
  EXPECT_TRUE(ranges->MatchIp(*netip::ParseAddr("10.200.0.1")));
  EXPECT_TRUE(ranges->MatchIp(*netip::ParseAddr("192.168.0.1")));
  EXPECT_FALSE(ranges->MatchIp(*netip::ParseAddr("192.168.0.2")));
  // A key that is not set adds no matcher at all, rather than one that matches nothing.
  EXPECT_TRUE(s.SkipSrcAddress.empty());
  EXPECT_TRUE(s.ForceDomain[0]->MatchDomain("www.v2ex.com"));
  // Both switches are on although the text does not mention them: their defaults come from the raw
  // record.
  EXPECT_TRUE(s.ForceDnsMapping);
  EXPECT_TRUE(s.ParsePureIp);

  // The older form.
  auto old = MustParse("sniffer: {enable: true, sniffing: [tls, Http], port-whitelist: ['443'], override-destination: false}");
  ASSERT_TRUE(old);
  // In this form the kinds are a plain list and share the section's ports and override setting.
  // "Http" is stored as "HTTP".
  ASSERT_EQ(old->Sniffer.Sniffers.size(), 2u);
  EXPECT_FALSE(old->Sniffer.Sniffers.at("HTTP").OverrideDest);
  EXPECT_TRUE(old->Sniffer.Sniffers.at("TLS").Ports.Check(443));

  // An unknown kind is quoted as the user wrote it, "Ssh" included. Errors in the address and
  // domain lists are prefixed with the key they come from. The GeoSite row gets its error because
  // this test, unlike the DNS one, installs no matcher for it.
  RunErrorTable({
      {"unknown kind", "sniffer: {sniff: {ssh: {ports: ['22']}}}", "not find the sniffer[ssh]"},
      {"unknown old kind", "sniffer: {sniffing: [tls, Ssh]}", "not find the sniffer[Ssh]"},
      {"ports", "sniffer: {sniff: {TLS: {ports: ['x']}}}", "invalid range: x"},
      {"force-domain", "sniffer: {force-domain: ['a..b']}", "error in force-domain, error:invalid domain"},
      {"skip-src", "sniffer: {skip-src-address: ['10.0.0.0/33']}",
       "error in skip-src-address, error:netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"skip-dst", "sniffer: {skip-dst-address: ['rule-set:nope']}", "error in skip-dst-address, error:not found rule-set: nope"},
      {"skip-dst type", "rule-providers: {d: {behavior: domain}}\nsniffer: {skip-dst-address: ['rule-set:d']}",
       "error in skip-dst-address, error:rule provider type error, except ipcidr,actual Domain"},
      {"skip-domain", "sniffer: {skip-domain: ['geosite:cn']}",
       "error in skip-domain, error:GeoSite matcher cn: geo data is not available in this build"},
  });
}

TEST(Matchers, Lists) {
  // Filled by hand with fake providers, so the list functions can be tested without parsing a
  // configuration.
  config::RuleProviderTable providers;
  providers["cls"] = std::make_shared<config_testing::FakeRuleProvider>("cls", provider::Classical);
  providers["cidr"] = std::make_shared<config_testing::FakeRuleProvider>("cidr", provider::IPCIDR);
  // A null trie is allowed, and with no entries there is nothing to match and the result is empty.
  auto empty = config::parseDomain({}, nullptr, "x", providers);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ScopedFakeBuilders fakes;
  std::vector<std::string> codes;
  // Records each call as "code@adapter", which shows how the entry was split and which adapter
  // name was passed along.
  config::GetBuilders().GeoSiteMatcher = [&](const std::string& code, const std::string& adapter)
      -> Result<config::DomainMatcherPtr> {
    codes.push_back(code + "@" + adapter);
    return config::DomainMatcherPtr(std::make_shared<config::RuleSetMatcher>(code, adapter));
  };
  // The prefixes are recognized in any case, "cn,us" is split into two codes, and the text after
  // the second colon is dropped. The two plain domains are placed around the other entries to show
  // that they are gathered.
  auto m = config::parseDomain({"a.example", "GEOSITE:cn,us:ignored", "b.example", "Rule-Set:cls"}, nullptr,
                               "sniffer.force-domain", providers);
  ASSERT_TRUE(m) << m.error().Text();
  // Two GeoSite matchers, one rule set and one set for both plain domains. The set is last
  // although a.example was written first.
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ(codes, (std::vector<std::string>{"cn@sniffer.force-domain", "us@sniffer.force-domain"}));
  auto* rs = dynamic_cast<const config::RuleSetMatcher*>((*m)[2].get());
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->ProviderName(), "cls");
  EXPECT_EQ(rs->AdapterName(), "sniffer.force-domain");
  EXPECT_NE(dynamic_cast<const config::DomainSetMatcher*>((*m)[3].get()), nullptr);

  auto missing = config::parseDomain({"rule-set:nope"}, nullptr, "x", providers);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "not found rule-set: nope");
  // An IPCIDR provider can't answer for domain names, so it is refused while the list is built and
  // not at the first lookup.
  auto wrong = config::parseDomain({"rule-set:cidr"}, nullptr, "x", providers);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "rule provider type error, except domain,actual IPCIDR");
  auto badIP = config::parseIPCIDR({"not-an-ip"}, "x", providers);
  ASSERT_FALSE(badIP);
  EXPECT_EQ(badIP.error().Text(), "netip.ParsePrefix(\"not-an-ip\"): no '/'");

  // Plain prefixes are one merged range set, last; a bare address is no prefix.
  auto ips = config::parseIPCIDR({"10.0.0.0/9", "10.128.0.0/9", "rule-set:cidr", "::/0", "1.2.3.4/32", "1.2.3.5/32"},
                                 "sniffer.skip-dst-address", providers);
  ASSERT_TRUE(ips) << ips.error().Text();
  // The rule set keeps a matcher of its own, and the five plain prefixes share the other.
  ASSERT_EQ(ips->size(), 2u);
  auto* set = dynamic_cast<const config::IpCidrMatcher*>(ips->back().get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->AdapterName(), "sniffer.skip-dst-address");
  EXPECT_EQ(set->Set().Size(), 3u);
  EXPECT_TRUE(set->MatchIp(*netip::ParseAddr("10.255.255.255")));
  EXPECT_TRUE(set->MatchIp(*netip::ParseAddr("1.2.3.5")));
  // The first address after the joined pair, to show that merging does not widen the range.
  EXPECT_FALSE(set->MatchIp(*netip::ParseAddr("1.2.3.6")));
  EXPECT_TRUE(set->MatchIp(*netip::ParseAddr("2001:db8::1")));
  EXPECT_TRUE(set->MatchIp(*netip::ParseAddr("::ffff:10.1.1.1")));  // by ::/0
  auto bare = config::parseIPCIDR({"192.168.0.1"}, "x", providers);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "netip.ParsePrefix(\"192.168.0.1\"): no '/'");
  EXPECT_TRUE(config::parseIPCIDR({}, "x", providers)->empty());
  // A trie handed in joins the list's domains; an empty one adds no set.
  auto given = std::make_shared<trie::DomainTrie<bool>>();
  // Insert returns an Error, so false means the pattern went in.
  ASSERT_FALSE(given->Insert("+.given.example", true));
  auto both = config::parseDomain({"plain.example"}, given, "x", providers);
  ASSERT_TRUE(both);
  // The list's domain and the trie's pattern end up in one matcher, not two.
  ASSERT_EQ(both->size(), 1u);
  EXPECT_TRUE((*both)[0]->MatchDomain("a.given.example"));
  EXPECT_TRUE((*both)[0]->MatchDomain("plain.example"));
  EXPECT_FALSE((*both)[0]->MatchDomain("other.example"));
  auto none = config::parseDomain({}, std::make_shared<trie::DomainTrie<bool>>(), "x", providers);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace config_test
