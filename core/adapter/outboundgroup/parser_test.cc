/*
 * Feeds single YAML group entries to ParseProxyGroup and checks the error texts, the provider
 * table, the resulting group and the log. A fixture holds the proxy and provider tables with their
 * name lists, and its Parse hands all four to the parser. A group parsed earlier on the same
 * fixture leaves its own provider in the table, where later entries meet it; the duplicate checks
 * rely on this, while the table-driven tests build a new fixture for each row.
 */
#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/outboundgroup/testing.h"
#include "core/adapter/provider/provider.h"
#include "core/constant/testurl.h"
#include "core/tunnel/testing.h"

namespace core::outboundgroup::parser_test {

using structure::Value;
using testing::FakeProvider;
using testing::Member;

// COMPATIBLE and DIRECT are in the proxy table but not in allProxies, so entries that include all
// proxies draw on A, B and HK1 alone.
struct Config {
  ProxyTable proxies;
  ProviderTable providers;
  std::vector<std::string> allProxies = {"A", "B", "HK1"};
  std::vector<std::string> allProviders;
  Config() {
    proxies["COMPATIBLE"] = Member("COMPATIBLE", constant::Compatible);
    proxies["DIRECT"] = Member("DIRECT", constant::Direct);
    for (const auto& n : allProxies) proxies[n] = Member(n);
  }
  // The parser expects allProviders sorted, so add names in ascending order. The returned double
  // lets a test read what the parser registered on it; its one member is the name plus "-1", such
  // as p1-1.
  std::shared_ptr<FakeProvider> AddProvider(std::string name, std::string url = "") {
    auto p = std::make_shared<FakeProvider>(name, testing::Members({name + "-1"}));
    p->testUrl = std::move(url);
    providers[name] = p;
    allProviders.push_back(name);
    return p;
  }
  // The text has to be valid YAML. Faults in the group entry itself come back in the Result.
  Result<ProxyGroupPtr> Parse(const std::string& yaml) {
    auto v = structure::ParseYAML(yaml);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return ParseProxyGroup(*v, proxies, providers, allProxies, allProviders);
  }
};

// Gives null for an unknown name or another kind of provider. Indexing the map also leaves a null
// entry under an unknown name.
std::shared_ptr<adapter::provider::CompatibleProvider> Own(Config& c, const std::string& name) {
  return std::dynamic_pointer_cast<adapter::provider::CompatibleProvider>(c.providers[name]);
}

TEST(ParseProxyGroup, Messages) {
  struct Case {
    const char* yaml;
    // Null where just the "G: " prefix is checked, because the rest of the text describes the bad
    // status range or pattern.
    const char* want;
  };
  // Format, type and strategy errors carry no group name in front; the other rows start with "G:
  // ". Types are compared with case, so Select is not select.
  std::vector<Case> cases = {
      {"{name: G, type: select}", "G: `use` or `proxies` missing"},
      {"{name: G}", "format error"},
      {"{type: select, proxies: [A]}", "format error"},
      {"{name: G, type: Select, proxies: [A]}", "unsupported type: Select"},
      {"{name: G, type: relay, proxies: [A]}",
       "unsupported type: The group [G] with relay type was removed, please using dialer-proxy instead"},
      {"{name: G, type: select, proxies: [Z]}", "G: 'Z' not found"},
      {"{name: G, type: select, use: [nope]}", "G: 'nope' not found"},
      {"{name: G, type: select, proxies: [A], empty-fallback: X}", "G: empty fallback proxy 'X' not found"},
      {"{name: G, type: load-balance, proxies: [A], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      {"{name: G, type: url-test, proxies: [A], tolerance: 70000}", "G: tolerance 70000 out of range (0 to 65535)"},
      {"{name: G, type: select, proxies: [A], expected-status: 'x'}", nullptr},
      {"{name: G, type: select, proxies: [A], filter: '(bad'}", nullptr},
  };
  for (const auto& c : cases) {
    // Most rows reuse the name G, so each gets fresh tables and cannot trip over what an earlier
    // row added.
    Config cfg;
    auto r = cfg.Parse(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Text(), c.want) << c.yaml;
    } else {
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // prefix test.
      EXPECT_EQ(r.error().Text().rfind("G: ", 0), 0u) << r.error().Text();
    }
  }
}

TEST(ParseProxyGroup, OwnProviderAndDuplicates) {
  Config cfg;
  auto g = cfg.Parse("{name: U, type: url-test, proxies: [A, B]}");
  ASSERT_TRUE(g.ok()) << g.error().Text();
  auto own = Own(cfg, "U");
  ASSERT_TRUE(own);
  // The entry sets neither interval, lazy nor url, so these are the defaults of a url-test group.
  // A select group, parsed below, gets interval 0 instead.
  EXPECT_EQ(own->GetHealthCheck()->interval(), 300u);
  EXPECT_TRUE(own->GetHealthCheck()->lazy());
  EXPECT_EQ(own->HealthCheckURL(), constant::DefaultTestURL());
  ASSERT_TRUE(cfg.Parse("{name: S, type: select, proxies: [A, B]}").ok());
  EXPECT_EQ(Own(cfg, "S")->GetHealthCheck()->interval(), 0u);
  // The first S left its own provider in the table, and the second would need the same key.
  auto dup = cfg.Parse("{name: S, type: select, proxies: [A]}");
  EXPECT_EQ(dup.error().Text(), "S: duplicate provider name");
  // S can be found in the provider table, yet it belongs to a group, so `use` refuses it with its
  // own message instead of "not found".
  auto inUse = cfg.Parse("{name: T, type: select, use: [S]}");
  EXPECT_EQ(inUse.error().Text(), "T: proxy group S can't contains in `use`");
}

TEST(ParseProxyGroup, Tolerance) {
  struct Case {
    const char* value;
    uint16_t want;
  };
  // Only a plain integer counts: the quoted '150' and the fraction 1.5 leave the tolerance at 0
  // without an error. 65535 is the largest value accepted; 70000 fails in Messages.
  for (Case c : std::vector<Case>{{"150", 150}, {"'150'", 0}, {"1.5", 0}, {"65535", 65535}}) {
    Config cfg;
    auto g = cfg.Parse(std::string("{name: U, type: url-test, proxies: [A], tolerance: ") + c.value + "}");
    ASSERT_TRUE(g.ok()) << c.value;
    EXPECT_EQ(std::dynamic_pointer_cast<URLTestGroup>(*g)->Tolerance(), c.want) << c.value;
  }
}

TEST(ParseProxyGroup, IncludeAll) {
  {
    Config cfg;
    // With no proxy and no provider configured there is nothing to include, yet the entry parses
    // and the group shows COMPATIBLE as its one member.
    cfg.allProxies.clear();
    auto g = cfg.Parse("{name: G, type: select, include-all: true}");
    ASSERT_TRUE(g.ok()) << g.error().Text();
    EXPECT_EQ(testing::Names((*g)->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  }
  {
    Config cfg;
    // The backtick separates two patterns, HK and 1. HK1 matches both and is still listed once.
    auto g = cfg.Parse("{name: G, type: select, include-all-proxies: true, filter: 'HK`1'}");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(testing::Names((*g)->Proxies()), std::vector<std::string>{"HK1"});
  }
  {
    Config cfg;
    auto g = cfg.Parse("{name: G, type: select, include-all-proxies: true, proxies: [A]}");
    ASSERT_TRUE(g.ok());
    // Listed proxies come first and the included ones follow, without removing duplicates, so A
    // appears twice.
    EXPECT_EQ(testing::Names((*g)->Proxies()), (std::vector<std::string>{"A", "A", "B", "HK1"}));
  }
}

TEST(ParseProxyGroup, UsedProvidersAndTestURL) {
  Config cfg;
  auto p1 = cfg.AddProvider("p1");
  auto p2 = cfg.AddProvider("p2", "http://p2.test/");
  // The entry names no url, so the group reports the one found at p2. Without a url of its own it
  // registers no check on the providers it uses.
  auto g = cfg.Parse("{name: G, type: fallback, use: [p1, p2]}");
  ASSERT_TRUE(g.ok());
  EXPECT_NE((*g)->MarshalJSON()->find(R"("testUrl":"http://p2.test/")"), std::string::npos);
  EXPECT_TRUE(p1->registrations.empty());

  // With a url of its own the group registers a check on every provider it uses, passing on its
  // filter and interval. The blanks around 200/204 are trimmed before the status is parsed.
  auto h = cfg.Parse(
      "{name: H, type: url-test, use: [p1, p2], url: 'http://g.test/', filter: 'HK', expected-status: ' 200/204 ', "
      "interval: 120}");
  ASSERT_TRUE(h.ok());
  for (auto& p : {p1, p2}) {
    ASSERT_EQ(p->registrations.size(), 1u);
    EXPECT_EQ(p->registrations[0].url, "http://g.test/");
    EXPECT_EQ(p->registrations[0].filter, "HK");
    EXPECT_EQ(p->registrations[0].interval, 120u);
    EXPECT_EQ(p->registrations[0].expected.String(), "200/204");
  }
  EXPECT_NE((*h)->MarshalJSON()->find(R"("expectedStatus":"200/204")"), std::string::npos);
  auto e = cfg.Parse("{name: E, type: url-test, proxies: [A], expected-status: ''}");
  EXPECT_NE((*e)->MarshalJSON()->find(R"("expectedStatus":"*")"), std::string::npos);
}

TEST(ParseProxyGroup, StrategyAndRemovedKeys) {
  Config cfg;
  std::vector<log::Event> evs = tunnel::testing::CaptureLog([&] {
    // A strategy that is not text does not fail the entry, unlike the unknown name in Messages.
    // The removed routing-mark key costs one error line in the log, and the group is still built.
    auto g = cfg.Parse("{name: L, type: load-balance, proxies: [A, B], strategy: 5, routing-mark: 3}");
    // A failing ASSERT returns from this lambda only, so the checks on the log below still run.
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->Type(), constant::LoadBalance);
  });
  auto errs = tunnel::testing::Lines(evs, log::LogLevel::Error);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "The group [L] with routing-mark configuration was removed, please set it directly on the proxy instead");
}

}  // namespace core::outboundgroup::parser_test
