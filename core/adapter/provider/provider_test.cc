// Proxy providers and their content: the parser's filters and overrides, the
// provider constructors and their JSON, subscription figures, and the file and
// HTTP providers against a real file system and nginx on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/adapter/provider/parser.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"

namespace core::adapter::provider {
namespace provider_test {

namespace rt = core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using structure::Value;

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<std::string> Names(const ProxyList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p->Name());
  return out;
}

Result<ProxiesParser> Parser(std::string filter = "", std::string excludeFilter = "", std::string excludeType = "",
                             overrideSchema o = {}) {
  return NewProxiesParser("prov", nullptr, std::move(filter), std::move(excludeFilter), std::move(excludeType), "",
                          std::move(o), "");
}

Result<ProxyList> ParseWith(const ProxiesParser& p, std::string_view content) { return p(Bytes(content)); }

const char* kMixed = R"(proxies:
  - {name: HK-1, type: direct}
  - {name: US-1, type: direct}
  - {name: HK-US, type: direct}
  - {name: JP-1, type: direct}
  - {name: US-2, type: direct}
  - {name: HK-1, type: reject}
)";

TEST(ProxiesParser, FiltersInOrderAndDuplicateNames) {
  auto all = ParseWith(*Parser(), kMixed);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  // The second HK-1 is skipped.
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"HK-1", "US-1", "HK-US", "JP-1", "US-2"}));
  EXPECT_EQ((*all)[0]->Type().String(), "Direct");
  EXPECT_EQ((*all)[0]->ProxyInfo().ProviderName, "prov");

  auto two = ParseWith(*Parser("HK`US"), kMixed);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(Names(*two), (std::vector<std::string>{"HK-1", "HK-US", "US-1", "US-2"}));

  auto excluded = ParseWith(*Parser("", "US`JP"), kMixed);
  ASSERT_TRUE(excluded.ok());
  EXPECT_EQ(Names(*excluded), (std::vector<std::string>{"HK-1"}));
}

TEST(ProxiesParser, ExcludedTypesIgnoreLetterCaseAndDropUntypedEntries) {
  // The excluded types are never built (this build has no vmess or trojan outbound).
  auto p = ParseWith(*Parser("", "", "vmess|Trojan"), R"(proxies:
  - {name: a, type: vmess}
  - {name: b, type: trojan}
  - {name: c, type: TROJAN}
  - {name: d}
  - {name: e, type: direct}
)");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"e"}));
}

TEST(ProxiesParser, OverridesAndDialerProxy) {
  overrideSchema o;
  o.AdditionalPrefix = "P";
  o.Interface = "eth7";
  auto re = rules::common::Regexp::Compile("a", false);
  o.ProxyName = std::vector<overrideProxyNameSchema>{{*re, "b"}};
  auto p = ParseWith(*Parser("", "", "", o), "proxies:\n  - {name: aa, type: direct, interface-name: eth0}\n");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(Names(*p), std::vector<std::string>{"Pbb"});
  EXPECT_EQ((*p)[0]->ProxyInfo().Interface, "eth7");

  // Groups and the suffix: "${name}" and "$1" stand for captured groups.
  overrideSchema g;
  auto grouped = rules::common::Regexp::Compile("(?<cc>[A-Z]+)-(\\d)", false);
  g.ProxyName = std::vector<overrideProxyNameSchema>{{*grouped, "$2 ${cc}"}};
  g.AdditionalSuffix = "!";
  auto q = ParseWith(*Parser("", "", "", g), "proxies:\n  - {name: HK-1, type: direct}\n");
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(Names(*q), std::vector<std::string>{"1 HK!"});

  overrideSchema bad;
  bad.ProxyName = std::vector<overrideProxyNameSchema>{{*grouped, "${nope}"}};
  auto r = ParseWith(*Parser("", "", "", bad), "proxies:\n  - {name: HK-1, type: direct}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("proxy 0 override error: proxy name replace error: ", 0), 0u) << r.error().Text();
}

TEST(ProxiesParser, ContentErrors) {
  struct Case {
    std::string filter;
    std::string content;
    std::string error;  // a prefix of the text
  };
  const std::vector<Case> cases = {
      {"", "", "file must have a `proxies` field"},
      {"", "rules: []\n", "file must have a `proxies` field"},
      {"", "proxies: []\n", "file doesn't have any proxy"},
      {"XX", kMixed, "doesn't match any proxy, please check your filter"},
      {"", "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: bogus}\n",
       "proxy 1 error: unsupport proxy type: bogus"},
      {"", "proxies: [ {name: a\n", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseWith(*Parser(c.filter), c.content);
    ASSERT_FALSE(r.ok()) << c.content;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.content;
    } else {
      // Neither YAML nor share links: both errors, the YAML one first.
      EXPECT_NE(r.error().Text().find(", share links are not supported in this build"), std::string::npos)
          << r.error().Text();
    }
  }
  auto badFilter = Parser("(");
  ASSERT_FALSE(badFilter.ok());
  EXPECT_EQ(badFilter.error().Text().rfind("invalid filter regex: error parsing regexp: ", 0), 0u);
  auto badExclude = Parser("", "a`[");
  ASSERT_FALSE(badExclude.ok());
  EXPECT_EQ(badExclude.error().Text().rfind("invalid excludeFilter regex: ", 0), 0u);
  auto badKey = NewProxiesParser("prov", nullptr, "", "", "", "", {}, "not-a-key");
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().Text().rfind("invalid age-secret-key: ", 0), 0u);
}

TEST(Subscription, HeaderValues) {
  EXPECT_EQ(NewSubscriptionInfo("upload=1024; download=2048; total=1e10; expire=1700000000"),
            (SubscriptionInfo{1024, 2048, 10000000000, 1700000000}));
  auto sub = log::Subscribe();
  EXPECT_EQ(NewSubscriptionInfo("Upload = 5 ; Total=abc"), (SubscriptionInfo{5, 0, 0, 0}));
  int warnings = 0;
  for (int i = 0; i < 200 && warnings == 0; ++i) {
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ev->Payload.find("abc") != std::string::npos) ++warnings;
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(*parseValue("1e30"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*parseValue("-inf"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(parseValue("nan").ok());
  EXPECT_EQ(parseValue("abc").error().Text(), "failed to parse value 'abc'");
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("provider-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    constant::Path().SetHomeDir(oldHome_);
    fs::remove_all(home_);
  }
  static Value Yaml(const std::string& text) { return *structure::ParseYAML(text); }
  fs::path home_;
  std::string oldHome_;
};

TEST_F(ProviderTest, ConstructorErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"type: HTTP\nurl: http://127.0.0.1:1/x\n", "unsupport vehicle type: HTTP"},
      {"type: inline\npayload: []\n", "file doesn't have any proxy"},
      {"type: inline\nfilter: \"(\"\npayload: []\n", ""},
      {"type: file\npath: /etc/passwd\n", "path is not subpath of home directory or SAFE_PATHS: /etc/passwd"},
      {"type: http\nurl: http://127.0.0.1:1/x\npath: ../outside.yaml\n",
       "path is not subpath of home directory or SAFE_PATHS: " + (home_.parent_path() / "outside.yaml").string()},
      {"type: file\npath: p.yaml\nhealth-check: {expected-status: \"abc\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyProvider("P", Yaml(c.yaml), nullptr);
    ASSERT_FALSE(p.ok()) << c.yaml;
    if (!c.error.empty()) {
      EXPECT_EQ(p.error().Text().substr(0, c.error.size()), c.error) << c.yaml;
    }
  }
  auto good = ParseProxyProvider("P", Yaml("type: file\npath: sub/p.yaml\n"), nullptr);
  ASSERT_TRUE(good.ok()) << good.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*good);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Vehicle()->Path(), (home_ / "sub/p.yaml").string());
}

// The "override" mapping as the configuration writes it, read by the decoder.
TEST_F(ProviderTest, OverrideFromTheConfiguration) {
  auto p = ParseProxyProvider("In",
                              Yaml("type: inline\noverride: {additional-prefix: P,"
                                   " proxy-name: [{pattern: a, target: b}]}\npayload:\n  - {name: aa, type: direct}\n"),
                              nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const auto proxies = (*p)->Proxies();
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0]->Name(), "Pbb");
  auto bad = ParseProxyProvider(
      "In", Yaml("type: inline\noverride: {proxy-name: [{pattern: '(', target: b}]}\npayload:\n  - {name: aa, type: direct}\n"),
      nullptr);
  EXPECT_FALSE(bad.ok());
}

TEST_F(ProviderTest, HTTPLocalCopyAndHealthCheckSettings) {
  const std::string url = "http://127.0.0.1:1/sub?token=1";
  auto p = ParseProxyProvider(
      "P", Yaml("type: http\nurl: \"" + url + "\"\nhealth-check: {enable: true, url: \"http://x/\", timeout: 700}\n"),
      nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  EXPECT_EQ(set->Vehicle()->Path(), constant::Path().GetPathByHash("proxies", url));
  EXPECT_EQ(set->Vehicle()->Path().rfind((home_ / "proxies").string() + "/", 0), 0u);
  const auto& hc = set->GetHealthCheck();
  ASSERT_TRUE(hc);
  EXPECT_EQ(hc->interval(), 300u);
  EXPECT_EQ(hc->timeout(), 700ms);
  EXPECT_TRUE(hc->lazy());
  EXPECT_EQ(set->HealthCheckURL(), "http://x/");

  auto off = ParseProxyProvider("Q", Yaml("type: http\nurl: \"" + url + "\"\nhealth-check: {interval: 60, lazy: false}\n"),
                                nullptr);
  ASSERT_TRUE(off.ok());
  const auto& hcOff = std::dynamic_pointer_cast<ProxySetProvider>(*off)->GetHealthCheck();
  ASSERT_TRUE(hcOff);
  EXPECT_EQ(hcOff->interval(), 0u);
  EXPECT_FALSE(hcOff->lazy());
}

TEST_F(ProviderTest, InlineAndCompatibleProviders) {
  auto p = ParseProxyProvider(
      "In", Yaml("type: inline\npayload:\n  - {name: a, type: direct}\n  - {name: b, type: reject}\n"), nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto in = std::dynamic_pointer_cast<InlineProvider>(*p);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Count(), 2);
  EXPECT_EQ(in->Version(), 0u);
  EXPECT_EQ(in->VehicleType().String(), "Inline");
  const std::string before = *in->MarshalJSON();
  {
    clock::FakeClock fake(clock::Now() + std::chrono::hours(1));
    clock::ScopedClock scoped(&fake);
    ASSERT_TRUE(rt::RunSync(in->Update()).IsNil());
  }
  const std::string after = *in->MarshalJSON();
  EXPECT_NE(before, after);
  EXPECT_EQ(before.substr(0, before.find("\"updatedAt\"")), after.substr(0, after.find("\"updatedAt\"")));
  EXPECT_EQ(in->Version(), 0u);

  EXPECT_EQ(NewCompatibleProvider("C", {}, NewHealthCheck({}, {})).error().Text(), "provider need one proxy at least");
  auto c = NewCompatibleProvider("C", in->Proxies(), NewHealthCheck({}, {}));
  ASSERT_TRUE(c.ok());
  const std::string json = *(*c)->MarshalJSON();
  EXPECT_EQ(json.rfind(R"({"name":"C","type":"Proxy","vehicleType":"Compatible","proxies":[{)", 0), 0u) << json;
  const std::string tail = R"(],"testUrl":"","expectedStatus":"*","updatedAt":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
}

// Waits (real time, bounded) until pred holds.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST_F(ProviderTest, FileProviderHoldsItsPayloadUntilTheFileAppearsAndReloadsOnChange) {
  auto p = ParseProxyProvider("F", Yaml("type: file\npath: f.yaml\npayload:\n  - {name: a, type: direct}\n"
                                        "  - {name: b, type: direct}\n"),
                              nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto f = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  EXPECT_EQ(f->Count(), 2);
  EXPECT_EQ(f->Version(), 0u);
  Error first = rt::RunSync(f->Initial());
  EXPECT_FALSE(first.IsNil());  // the file is missing
  EXPECT_EQ(Names(f->Proxies()), (std::vector<std::string>{"a", "b"}));
  // A lookup by name follows each list.
  auto named = [&](const char* name) {
    auto proxy = f->Proxy(name);
    return proxy ? proxy->Name() : std::string("none");
  };
  EXPECT_EQ(named("b"), "b");

  std::ofstream(home_ / "f.yaml") << "proxies:\n  - {name: c, type: direct}\n";
  ASSERT_TRUE(Eventually([&] { return f->Version() == 1u; }));
  EXPECT_EQ(Names(f->Proxies()), std::vector<std::string>{"c"});
  EXPECT_EQ(named("c"), "c");
  EXPECT_EQ(named("b"), "none");
  // An edit is picked up by the watcher.
  std::ofstream(home_ / "f.yaml") << "proxies:\n  - {name: d, type: direct}\n  - {name: e, type: direct}\n";
  ASSERT_TRUE(Eventually([&] { return f->Version() == 2u; }));
  EXPECT_EQ(Names(f->Proxies()), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(f->Proxy("e"), f->Proxies()[1]);
  EXPECT_EQ(named("c"), "none");
  // Content without proxies keeps the list: the reload fails and says so.
  auto sub = log::Subscribe();
  std::ofstream(home_ / "f.yaml") << "proxies: []\n";
  bool failed = false;
  for (int i = 0; i < 500 && !failed; ++i) {
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    failed = ev->Payload == "[Provider] F pull error: file doesn't have any proxy";
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(failed);
  EXPECT_EQ(f->Version(), 2u);
  EXPECT_EQ(f->Count(), 2);
  f->Close();
}

// A registered connection that only reports its provider chain and whether it was closed.
class FakeTracker final : public statistic::Tracker {
 public:
  FakeTracker(std::string id, std::string provider) : id_(std::move(id)), provider_(std::move(provider)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"x"}; }
  Error Close() override {
    if (!closed.exchange(true)) statistic::GlobalManager().Leave(*this);
    return Error();
  }
  std::string ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return nullptr; }
  constant::Chain ProviderChains() const override { return {provider_}; }
  std::string RemoteDestination() const override { return ""; }
  std::atomic<bool> closed{false};

 private:
  std::string id_;
  std::string provider_;
};

TEST_F(ProviderTest, FirstLoadClosesTheConnectionsOfTheProvider) {
  auto mine = std::make_shared<FakeTracker>("t-mine", "F2");
  auto other = std::make_shared<FakeTracker>("t-other", "G2");
  statistic::GlobalManager().Join(mine);
  statistic::GlobalManager().Join(other);
  std::ofstream(home_ / "f2.yaml") << "proxies:\n  - {name: c, type: direct}\n";
  auto p = ParseProxyProvider("F2", Yaml("type: file\npath: f2.yaml\n"), nullptr);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(rt::RunSync((*p)->Initial()).IsNil());
  EXPECT_TRUE(mine->closed.load());
  EXPECT_FALSE(other->closed.load());
  other->Close();
  std::dynamic_pointer_cast<ProxySetProvider>(*p)->Close();
}

TEST_F(ProviderTest, AgeEncryptedContentDecrypts) {
  if (::access("/usr/bin/age", X_OK) != 0) GTEST_SKIP() << "age is not installed (scripts/setup.sh installs it)";
  const fs::path key = home_ / "key.txt";
  ASSERT_EQ(std::system(("age-keygen -o " + key.string() + " 2>/dev/null").c_str()), 0);
  std::string identity, recipient;
  {
    std::ifstream in(key);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("AGE-SECRET-KEY-", 0) == 0) identity = line;
      if (line.rfind("# public key: ", 0) == 0) recipient = line.substr(14);
    }
  }
  ASSERT_FALSE(identity.empty());
  std::ofstream(home_ / "plain.yaml") << "proxies:\n  - {name: secret, type: direct}\n";
  ASSERT_EQ(std::system(("age -a -r " + recipient + " -o " + (home_ / "enc.yaml").string() + " " +
                         (home_ / "plain.yaml").string())
                            .c_str()),
            0);
  auto p = ParseProxyProvider("A", Yaml("type: file\npath: enc.yaml\nage-secret-key: " + identity + "\n"), nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_TRUE(rt::RunSync((*p)->Initial()).IsNil());
  EXPECT_EQ(Names((*p)->Proxies()), std::vector<std::string>{"secret"});
  std::dynamic_pointer_cast<ProxySetProvider>(*p)->Close();

  // Without the key the content is refused.
  auto nokey = ParseProxyProvider("B", Yaml("type: file\npath: enc.yaml\n"), nullptr);
  ASSERT_TRUE(nokey.ok());
  Error e = rt::RunSync((*nokey)->Initial());
  EXPECT_EQ(e.Text().rfind("decrypt config error: ", 0), 0u) << e.Text();
  std::dynamic_pointer_cast<ProxySetProvider>(*nokey)->Close();
}

// The cache file's validators, in memory.
class MemoryETags final : public resource::ETagStore {
 public:
  resource::EtagWithHash GetETagWithHash(const std::string& url) override {
    std::lock_guard lock(mu);
    return store[url];
  }
  void SetETagWithHash(const std::string& url, const resource::EtagWithHash& v) override {
    std::lock_guard lock(mu);
    store[url] = v;
  }
  std::mutex mu;
  std::map<std::string, resource::EtagWithHash> store;
};

class MemorySubscriptions final : public SubscriptionStore {
 public:
  std::optional<std::string> GetSubscriptionInfo(const std::string& p) override {
    std::lock_guard lock(mu);
    auto it = store.find(p);
    if (it == store.end()) return std::nullopt;
    return it->second;
  }
  void SetSubscriptionInfo(const std::string& p, const std::string& h) override {
    std::lock_guard lock(mu);
    store[p] = h;
  }
  std::mutex mu;
  std::map<std::string, std::string> store;
};

class HTTPProviderTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    port_ = nginx_.NewPort();
    nginx_.WriteFile("html/sub.yaml", "proxies:\n  - {name: n1, type: direct}\n  - {name: n2, type: direct}\n");
    nginx_.WriteFile("html/big.yaml", "proxies:\n" + std::string(4096, '#') + "\n  - {name: n1, type: direct}\n");
    ASSERT_TRUE(nginx_.Start(
        Sprintf("  server { listen 127.0.0.1:%d; root %s;\n"
                "    add_header subscription-userinfo \"upload=1024; download=2048; total=1e10; expire=1700000000\";\n"
                "  }\n",
                port_, nginx_.Path("html")),
        "$status $request_uri"));
    etags_ = std::make_shared<MemoryETags>();
    resource::SetETagStore(etags_);
    subs_ = std::make_shared<MemorySubscriptions>();
    SetSubscriptionStore(subs_);
  }
  void TearDown() override {
    resource::SetETagStore(nullptr);
    SetSubscriptionStore(nullptr);
    ProviderTest::TearDown();
  }
  std::string Url(std::string_view p) const { return Sprintf("http://127.0.0.1:%d%s", port_, p); }
  testsupport::Nginx nginx_;
  uint16_t port_ = 0;
  std::shared_ptr<MemoryETags> etags_;
  std::shared_ptr<MemorySubscriptions> subs_;
};

TEST_F(HTTPProviderTest, FirstDownloadThenNotModifiedAndTheSubscriptionFigures) {
  clock::FakeClock fake(clock::Now());
  clock::ScopedClock scoped(&fake);
  auto sub = log::Subscribe();
  auto p = ParseProxyProvider("S", Yaml("type: http\ninterval: 3600\nurl: " + Url("/sub.yaml") + "\n"), nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto s = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  ASSERT_TRUE(rt::RunSync(s->Initial()).IsNil());
  EXPECT_EQ(Names(s->Proxies()), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(s->Version(), 1u);
  ASSERT_TRUE(s->GetSubscriptionInfo());
  EXPECT_EQ(*s->GetSubscriptionInfo(), (SubscriptionInfo{1024, 2048, 10000000000, 1700000000}));
  const std::string json = *s->MarshalJSON();
  EXPECT_NE(json.find(R"("vehicleType":"HTTP")"), std::string::npos);
  EXPECT_NE(json.find(R"("subscriptionInfo":{"Upload":1024,"Download":2048,"Total":10000000000,"Expire":1700000000}})"),
            std::string::npos)
      << json;
  // The local copy: 0600 in a 0700 folder.
  struct stat st {};
  ASSERT_EQ(::stat(s->Vehicle()->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(s->Vehicle()->Path()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The pull an interval later is answered 304: nothing adopted, the debug line said.
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(3600s);
  bool unchanged = false;
  for (int i = 0; i < 500 && !unchanged; ++i) {
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    unchanged = ev->Payload == "[Provider] S's content doesn't change";
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(s->Version(), 1u);
  const auto access = nginx_.AccessLog(2);
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0], "200 /sub.yaml");
  EXPECT_EQ(access[1], "304 /sub.yaml");
  s->Close();

  // After a restart the local copy is used, and the figures come from the store.
  auto again = ParseProxyProvider("S", Yaml("type: http\ninterval: 3600\nurl: " + Url("/sub.yaml") + "\n"), nullptr);
  auto s2 = std::dynamic_pointer_cast<ProxySetProvider>(*again);
  ASSERT_TRUE(rt::RunSync(s2->Initial()).IsNil());
  EXPECT_EQ(nginx_.AccessLog(2).size(), 2u);  // no new request
  ASSERT_TRUE(s2->GetSubscriptionInfo());
  EXPECT_EQ(s2->GetSubscriptionInfo()->Total, 10000000000);
  s2->Close();
}

TEST_F(HTTPProviderTest, SizeLimitAndErrorsWithoutSecrets) {
  auto p = ParseProxyProvider("L", Yaml("type: http\nsize-limit: 1000\nurl: " + Url("/big.yaml") + "\n"), nullptr);
  ASSERT_TRUE(p.ok());
  Error e = rt::RunSync((*p)->Initial());
  EXPECT_TRUE(Is(e, resource::ErrSizeLimitExceeded)) << e.Text();
  EXPECT_EQ((*p)->Count(), 0);
  EXPECT_FALSE(fs::exists(std::dynamic_pointer_cast<ProxySetProvider>(*p)->Vehicle()->Path()));
  std::dynamic_pointer_cast<ProxySetProvider>(*p)->Close();

  // A refused connection: the error names the server, not the user or the query.
  const uint16_t closed = network::testing::FreeLoopbackPort();
  auto q = ParseProxyProvider(
      "Q", Yaml(Sprintf("type: http\nurl: \"http://user:hunter2@127.0.0.1:%d/s?token=s3cret\"\n", closed)), nullptr);
  ASSERT_TRUE(q.ok());
  Error refused = rt::RunSync((*q)->Initial());
  ASSERT_FALSE(refused.IsNil());
  EXPECT_EQ(refused.Text().find("hunter2"), std::string::npos) << refused.Text();
  EXPECT_EQ(refused.Text().find("s3cret"), std::string::npos) << refused.Text();
  EXPECT_EQ(refused.Text().find("user"), std::string::npos) << refused.Text();
  std::dynamic_pointer_cast<ProxySetProvider>(*q)->Close();
}

}  // namespace provider_test
}  // namespace core::adapter::provider
