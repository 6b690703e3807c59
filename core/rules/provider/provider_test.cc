/*
 * Runs rule content through ParseRuleContent and checks what the resulting strategies count, match
 * and write back, then does the same one level up with whole providers. Small helpers turn text
 * into a filled strategy and ask it about a host or address. The RULE-SET tests go through a
 * process-wide provider table, which has to be installed before a rule can find its provider by
 * name. Provider tests load from nginx or from files in temporary directories and watch updates
 * through the table's callback. The binary KVX tests build an envelope around a body, compress it
 * with zstd and compare the loaded set with the one read from text.
 */
#include "core/rules/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <zstd.h>

#include "core/common/runtime/runtime.h"
#include "core/common/structure/value.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/rules/common/match_test_util.h"
#include "core/rules/parser.h"
#include "tests/support/nginx.h"
#include "tests/support/wait.h"

namespace core::rules::provider {
namespace {

// The span borrows the characters, so the string behind the view has to outlive every use of the
// result.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Passes the real rule parser each time, so classical lines go through the same parsing as
// configured rules.
Result<StrategyPtr> Parse(std::string_view content, cp::RuleBehavior b, cp::RuleFormat f) {
  return ParseRuleContent(Bytes(content), b, f, rules::Parser());
}

// Sets nothing but Host, so the answer depends on the name alone: SniffHost and the addresses keep
// their defaults. It uses the synchronous MatchMetadata and needs no coroutine.
bool HasHost(const StrategyPtr& s, std::string host) {
  constant::Metadata m;
  m.Host = std::move(host);
  return s->MatchMetadata(m);
}

// The table checks counts, and the parses after it check what the entries match. In the first case
// the bytes e3 80 80 are U+3000, a white space outside ASCII, so trimming has to work on UTF-8.
// The "rules" case has no newline after its last entry and must still count 2. In the last case
// the entry opened by "[x.d," does not end on its own line; it is dropped and the load goes on,
// leaving a count of 1.
TEST(RuleContent, TextAndYamlForms) {
  struct Case {
    std::string name;
    std::string content;
    cp::RuleFormat format;
    int64_t count;
  } cases[] = {
      {"text trims unicode space and skips comments",
       " \t+.b.c\xe3\x80\x80\r\n# x.d\n// x.d\n\n", cp::TextRule, 1},
      {"yaml payload", "payload:\n  - '+.b.c'\n  - x.d\n", cp::YamlRule, 2},
      {"yaml rules", "rules:\n  - '+.b.c'\n  - x.d", cp::YamlRule, 2},
      {"yaml noise before the head", "# c\nfoo: 1\npayload:\n  - x.d\n", cp::YamlRule, 1},
      {"yaml head alone", "payload:\n", cp::YamlRule, 0},
      {"yaml entry over lines is skipped", "payload:\n  - [x.d,\n  - b.c\n", cp::YamlRule, 1},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.content, cp::Domain, c.format);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ((*s)->Count(), c.count) << c.name;
  }
  // A "+." entry covers the name itself and all names below it, so both b.c and a.b.c match. The
  // plain x.d in the YAML set further down covers just itself, which is why y.x.d must fail.
  auto text = Parse(" \t+.b.c\xe3\x80\x80\r\n# x.d\n", cp::Domain, cp::TextRule);
  EXPECT_TRUE(HasHost(*text, "b.c"));
  EXPECT_TRUE(HasHost(*text, "a.b.c"));
  EXPECT_FALSE(HasHost(*text, "x.d"));
  auto yaml = Parse("payload:\n  - '+.b.c'\n  - x.d\n", cp::Domain, cp::YamlRule);
  EXPECT_TRUE(HasHost(*yaml, "a.b.c"));
  EXPECT_TRUE(HasHost(*yaml, "x.d"));
  EXPECT_FALSE(HasHost(*yaml, "y.x.d"));

  // Without a head line the YAML form is an error even when other keys or comments are present. A
  // head with no entries, as in the "yaml head alone" case above, is a valid empty set.
  struct Bad {
    std::string content;
    cp::RuleFormat format;
    std::string want;
  } bad[] = {
      {"x.d", cp::YamlRule, "file must have a `payload` field"},
      {"foo: 1\n# last", cp::YamlRule, "file must have a `payload` field"},
      {"x.d\n", cp::RuleFormat(7), "invalid format"},
  };
  for (const auto& c : bad) {
    auto s = Parse(c.content, cp::Domain, c.format);
    ASSERT_FALSE(s.ok()) << c.content;
    EXPECT_EQ(s.error().Text(), c.want) << c.content;
  }
}

TEST(RuleContent, BadEntriesAreDroppedAndNotCounted) {
  // The address prefix is no domain pattern, so two of the three lines remain. A bad line costs
  // only itself and never fails the load.
  auto d = Parse("10.0.0.0/8\nb.c\n+.x.d\n", cp::Domain, cp::TextRule);
  EXPECT_EQ((*d)->Count(), 2);  // a "+." entry counts once
  auto ip = Parse("b.c\n10.0.0.0/8\n10.1.0.0/16\n::1/128\n", cp::IPCIDR, cp::TextRule);
  EXPECT_EQ((*ip)->Count(), 3);  // counted before merging
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.1.2.3");
  EXPECT_TRUE((*ip)->MatchMetadata(m));
  m.DstIP = *netip::ParseAddr("11.0.0.1");
  EXPECT_FALSE((*ip)->MatchMetadata(m));
  // One of five lines survives. MATCH, RULE-SET and SUB-RULE are keywords a rule line may
  // otherwise use but are refused inside a classical set, and FOO is an unknown keyword.
  auto cl = Parse("MATCH\nRULE-SET,x\nSUB-RULE,(DOMAIN,b.c),x\nDOMAIN,b.c\nFOO,bar\n", cp::Classical, cp::TextRule);
  EXPECT_EQ((*cl)->Count(), 1);
  EXPECT_TRUE(HasHost(*cl, "b.c"));
}

TEST(RuleContent, DomainMatchesTheSniffedHostFirst) {
  auto d = Parse("b.c\n", cp::Domain, cp::TextRule);
  constant::Metadata m;
  m.Host = "x.d";
  m.SniffHost = "b.c";
  EXPECT_TRUE((*d)->MatchMetadata(m));
  // With the names swapped the match must fail: a sniffed host replaces Host entirely, and there
  // is no second try with Host after it misses.
  m.Host = "b.c";
  m.SniffHost = "x.d";
  EXPECT_FALSE((*d)->MatchMetadata(m));
}

// Stands in for the running program's provider table. The map is open to the tests and has no
// lock, so entries must be added before other threads start matching.
class Table final : public cp::ProviderTable {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override { return rules; }
  // Returns a reference, so that a listener registered by a test and the code announcing an update
  // work on the same callback object.
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return cb; }
  std::map<std::string, cp::RuleProviderPtr> rules;
  utils::Callback<cp::RuleProviderPtr> cb;
};

// Installs the table for the length of one test. The destructor also runs when an ASSERT returns
// early, so no provider leaks into the next test. Two of these must not overlap, because the first
// to go clears the global table for both.
struct ScopedTable {
  std::shared_ptr<Table> t = std::make_shared<Table>();
  ScopedTable() { cp::SetTunnel(t); }
  ~ScopedTable() { cp::SetTunnel(nullptr); }
};

// Takes a line as it stands in a configuration, splits it and builds the rule from the parts.
// "RULE-SET,cidr,REJECT" gives a rule with target REJECT, and trailing words such as no-resolve or
// src arrive as its parameters.
constant::RulePtr Rule(std::string_view line) {
  auto p = common::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r.ok()) << line;
  return *r;
}

TEST(RuleSetRule, LooksTheProviderUpAtMatchTime) {
  ScopedTable table;
  // The rule is built while the table is still empty, which must not fail. An unknown provider
  // gives no match and an empty adapter; once the name is in the table, the same rule object finds
  // it without being rebuilt.
  auto rule = Rule("RULE-SET,cidr,REJECT");
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.0.0.1");
  auto missing = testutil::RunMatch(rule, m);
  EXPECT_FALSE(missing.matched);
  EXPECT_EQ(missing.adapter, "");
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"10.0.0.0/8"}, rules::Parser());
  auto hit = testutil::RunMatch(rule, m);
  EXPECT_TRUE(hit.matched);
  EXPECT_EQ(hit.adapter, "REJECT");
  m.DstIP = *netip::ParseAddr("11.0.0.1");
  auto miss = testutil::RunMatch(rule, m);
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(miss.adapter, "REJECT");  // the target whether or not it matched
  EXPECT_TRUE(dynamic_cast<common::RuleSet&>(*rule).MatchIp(*netip::ParseAddr("10.9.9.9")));
}

TEST(RuleSetRule, ResolveOnlyWithoutNoResolve) {
  ScopedTable table;
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"10.0.0.0/8"}, rules::Parser());
  constant::Metadata m;
  m.Host = "b.c";
  int lookups = 0;
  // Builds a helper bound to one metadata record. The record is shared, not copied, because the
  // lookup delivers its result by writing DstIP into the very record the rule is matching.
  auto helper = [&](std::shared_ptr<constant::Metadata> md) {
    constant::RuleMatchHelper h;
    // A coroutine lambda reads its captures from the closure object, so the closure has to live
    // until the coroutine ends. Here the helper is a temporary of the RunSync expression, which
    // blocks until the match is done.
    h.ResolveIP = [md, &lookups]() -> boost::asio::awaitable<void> {
      ++lookups;
      md->DstIP = *netip::ParseAddr("10.0.0.5");
      co_return;
    };
    return h;
  };
  auto md = std::make_shared<constant::Metadata>(m);
  auto r = runtime::RunSync(Rule("RULE-SET,cidr,X,no-resolve")->Match(md, helper(md)));
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(lookups, 0);
  r = runtime::RunSync(Rule("RULE-SET,cidr,X")->Match(md, helper(md)));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(lookups, 1);
}

TEST(RuleSetRule, SrcTestsTheSourceAndTheProcessLookupSeesTheRealRecord) {
  ScopedTable table;
  table.t->rules["cidr"] = NewInlineProvider("cidr", cp::IPCIDR, {"192.168.1.0/24"}, rules::Parser());
  table.t->rules["cl"] = NewInlineProvider("cl", cp::Classical, {"PROCESS-NAME,curl"}, rules::Parser());
  auto md = std::make_shared<constant::Metadata>();
  md->SrcIP = *netip::ParseAddr("192.168.1.7");
  md->SrcPort = 40000;
  md->DstIP = *netip::ParseAddr("10.0.0.1");
  md->DstPort = 443;
  auto r = runtime::RunSync(Rule("RULE-SET,cidr,X,src")->Match(md, {}));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(md->SrcIP.String(), "192.168.1.7");
  EXPECT_EQ(md->DstPort, 443);
  EXPECT_FALSE(runtime::RunSync(Rule("RULE-SET,cidr,X")->Match(md, {})).matched);

  std::string seenSrc;
  constant::RuleMatchHelper h;
  h.FindProcess = [md, &seenSrc]() -> boost::asio::awaitable<void> {
    seenSrc = md->SrcIP.String() + ":" + std::to_string(md->SrcPort);
    md->Process = "curl";
    co_return;
  };
  r = runtime::RunSync(Rule("RULE-SET,cl,X,src")->Match(md, h));
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(seenSrc, "192.168.1.7:40000");
  EXPECT_EQ(md->SrcIP.String(), "192.168.1.7");
}

// The option words are case-sensitive: "File" and "Domain" are refused although "file" and
// "domain" are accepted. Each error quotes the value as it was written.
TEST(ParseRuleProvider, Errors) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"{type: File, behavior: domain, path: a.txt}", "unsupported vehicle type: File"},
      {"{type: file, behavior: Domain, path: a.txt}", "unsupported behavior type: Domain"},
      {"{type: file, behavior: domain, format: txt, path: a.txt}", "unsupported format type: txt"},
  };
  for (const auto& c : cases) {
    auto v = structure::ParseYAML(c.yaml);
    ASSERT_TRUE(v.ok());
    auto p = ParseRuleProvider("p", *v, rules::Parser(), nullptr);
    ASSERT_FALSE(p.ok()) << c.yaml;
    EXPECT_EQ(p.error().Text(), c.want);
  }
  // The refusal comes from ParseRuleProvider itself, before any load is tried, and its text must
  // name the offending path.
  auto v = structure::ParseYAML("{type: file, behavior: domain, path: /etc/passwd}");
  auto p = ParseRuleProvider("p", *v, rules::Parser(), nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("/etc/passwd"), std::string::npos) << p.error().Text();
}

TEST(ParseRuleProvider, InlineAndItsJsonView) {
  // An inline entry tolerates a path and ignores it. The third payload item is not a domain, so
  // the count is 2, while the JSON view below still lists all three items as written.
  auto v = structure::ParseYAML("{type: inline, behavior: domain, path: ignored, payload: ['+.b.c', x.d, '10.0.0.0/8']}");
  auto p = ParseRuleProvider("ads", *v, rules::Parser(), nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->VehicleType(), cp::Inline);
  EXPECT_EQ((*p)->Count(), 2);
  auto j = dynamic_cast<InlineProvider&>(**p).MarshalJSON();
  ASSERT_TRUE(j.ok());
  // The keys come in alphabetical order, and an inline provider has an empty format. Searching for
  // a substring leaves the rest of the object free to change.
  EXPECT_NE(j->find(R"("behavior":"Domain","format":"","name":"ads","ruleCount":2,"type":"Rule","vehicleType":"Inline")"),
            std::string::npos)
      << *j;
  EXPECT_NE(j->find(R"("payload":["+.b.c","x.d","10.0.0.0/8"])"), std::string::npos) << *j;
}

// An HTTP provider against nginx: the first download, a revalidation answered 304
// (nothing announced), a changed body adopted and announced once, a 404 that keeps
// the strategy in use. The download validators live in the cache file.
TEST(RuleSetProvider, HttpRefreshAgainstNginx) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  testsupport::Nginx web;
  const uint16_t port = web.NewPort();
  web.WriteFile("html/set.txt", "10.0.0.0/8\n");
  // The log line holds the status, the path and the If-None-Match header, so the test can later
  // prove which requests carried a validator.
  ASSERT_TRUE(web.Start("  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + web.Path("html") + "; }\n",
                        "$status $request_uri \"$http_if_none_match\""));
  const std::string cachePath = (web.dir() / "cache.db").string();
  auto etags = std::make_shared<cachefile::CacheFile>([cachePath] { return cachePath; });
  ASSERT_TRUE(etags->IsOpen());
  // The store is process-wide. It is detached again near the end of the test, before the cache
  // file is closed.
  resource::SetETagStore(etags);
  ScopedTable table;
  std::atomic<int> announced{0};
  auto closer = table.t->cb.Register([&](cp::RuleProviderPtr) { ++announced; });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/set.txt";
  const std::filesystem::path local = web.dir() / "copy" / "set.txt";
  // The last argument is a starting payload that differs from the served file, so a match tells
  // which of the two is in force. The test never creates the "copy" directory of the local file.
  auto made = NewRuleSetProvider("cidr", cp::IPCIDR, cp::TextRule, std::chrono::seconds(0),
                                 resource::NewHTTPVehicle(url, local.string(), "", {}, std::chrono::seconds(20), 0),
                                 nullptr, rules::Parser(), {"192.168.0.0/16"});
  ASSERT_TRUE(made.ok());
  cp::RuleProviderPtr p = *made;
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("192.168.1.1");
  // The provider could match this address already, but the rule reaches providers only through the
  // table, so it must miss until the next line adds it.
  EXPECT_TRUE(testutil::Matches(std::make_shared<common::RuleSet>("cidr", "X", false, true), m) == false);  // not in table
  table.t->rules["cidr"] = p;
  auto rule = Rule("RULE-SET,cidr,X,no-resolve");
  EXPECT_TRUE(testutil::Matches(rule, m));  // the payload until the first load
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the load succeeded.
  Error e = runtime::RunSync(p->Initial());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return announced.load() == 1; }));
  EXPECT_FALSE(testutil::Matches(rule, m));
  m.DstIP = *netip::ParseAddr("10.1.1.1");
  EXPECT_TRUE(testutil::Matches(rule, m));
  // The local copy must be readable and writable by the owner alone, mode 0600.
  EXPECT_EQ(std::filesystem::status(local).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Nothing changed on the server, so this update is answered 304. It succeeds without an
  // announcement; an extra one would push the final count past 2.
  e = runtime::RunSync(p->Update());
  ASSERT_FALSE(e) << e.Text();
  // nginx derives its ETag from the modification time and the length. The file grows from 11 to 14
  // bytes, so the validator changes even if both writes fall in the same second.
  web.WriteFile("html/set.txt", "172.16.0.0/12\n");
  e = runtime::RunSync(p->Update());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return announced.load() == 2; }));
  m.DstIP = *netip::ParseAddr("172.16.0.1");
  EXPECT_TRUE(testutil::Matches(rule, m));

  // With the file gone the update reports the HTTP status as its error. The strategy from the last
  // good load must go on matching and counting.
  std::filesystem::remove(web.dir() / "html" / "set.txt");
  e = runtime::RunSync(p->Update());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "404 Not Found");
  EXPECT_TRUE(testutil::Matches(rule, m));  // the strategy in use is kept
  EXPECT_EQ(p->Count(), 1);
  const auto log = web.AccessLog(4);
  ASSERT_EQ(log.size(), 4u);
  // The first request has no validator, which nginx logs as "-". In the second, nginx escapes the
  // opening quote of the ETag as \x22, so the expected text contains those four characters
  // literally.
  EXPECT_EQ(log[0].rfind("200 /set.txt \"-\"", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("304 /set.txt \"\\x22", 0), 0u) << log[1];  // If-None-Match sent
  EXPECT_EQ(log[2].rfind("200 ", 0), 0u) << log[2];
  EXPECT_EQ(log[3].rfind("404 ", 0), 0u) << log[3];
  EXPECT_EQ(announced.load(), 2);
  auto j = dynamic_cast<RuleSetProvider&>(*p).MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->find("payload"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("behavior":"IPCIDR","format":"TextRule","name":"cidr","ruleCount":1,"type":"Rule","vehicleType":"HTTP")"),
            std::string::npos)
      << *j;
  resource::SetETagStore(nullptr);
  closer->Close();
  // The validator of the last 200 is on disk: a fresh handle on the file reads it.
  const std::string etag = etags->GetETagWithHash(url).ETag;
  EXPECT_EQ(etag.rfind('"', 0), 0u) << etag;
  // The first handle is closed and dropped before the file is opened again, so the value read
  // below can come only from disk.
  ASSERT_FALSE(etags->Close());
  etags.reset();
  cachefile::CacheFile reopened([cachePath] { return cachePath; });
  EXPECT_EQ(reopened.GetETagWithHash(url).ETag, etag);
}

// Dropping the last handle stops the fetcher: its task does not keep the provider.
TEST(RuleSetProvider, DroppingTheLastHandleFreesIt) {
  // The process id in the name keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("rules-provider-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the provider reads it.
    std::ofstream(dir / "names.txt") << "b.c\n";
  }
  auto made = NewRuleSetProvider("names", cp::Domain, cp::TextRule, std::chrono::seconds(0),
                                 resource::NewFileVehicle((dir / "names.txt").string()), nullptr, rules::Parser(), {});
  ASSERT_TRUE(made.ok());
  std::weak_ptr<cp::RuleProvider> weak = *made;
  ASSERT_FALSE(runtime::RunSync((*made)->Initial()));
  EXPECT_EQ((*made)->Count(), 1);
  *made = nullptr;
  // Overwriting the result destroys the handle it held, leaving only the weak pointer. The wait
  // below polls instead of testing once, which gives a task still holding a reference time to let
  // go.
  made = Error::New(std::string("gone"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return weak.expired(); }));
  std::filesystem::remove_all(dir);
}

// Connections match while the fetcher installs new strategies: each match sees
// one whole strategy (for ThreadSanitizer builds: no race on the swap).
TEST(RuleSetProvider, MatchingWhileTheFetcherSwapsStrategies) {
  const auto dir = std::filesystem::temp_directory_path() / ("rules-swap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "names.txt") << "a.test\n";
  auto made = NewRuleSetProvider("names", cp::Domain, cp::TextRule, std::chrono::seconds(0),
                                 resource::NewFileVehicle((dir / "names.txt").string()), nullptr, rules::Parser(), {});
  ASSERT_TRUE(made.ok());
  ScopedTable table;
  table.t->rules["names"] = *made;
  ASSERT_FALSE(runtime::RunSync((*made)->Initial()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each thread has its own rule object, so the threads share only the table and the provider
      // whose strategy is being swapped.
      common::RuleSet rule("names", "X", false, true);
      while (!stop.load()) {
        // The count and the match below load the strategy separately and may see two different
        // ones. Each is therefore checked alone: every content has one or two entries, and every
        // content holds a.test.
        const int64_t n = (*made)->Count();
        if (n != 1 && n != 2) ++bad;
        // a.test is in every content: a half-installed strategy would miss it.
        if (!rule.MatchDomain("a.test")) ++bad;
      }
    });
  }
  // Alternates two entries and one, so each of the 200 rounds changes the set and really installs
  // a new strategy.
  for (int i = 0; i < 200; ++i) {
    const std::string content = i % 2 == 0 ? "a.test\nb.test\n" : "a.test\n";
    Error e = runtime::RunSync(dynamic_cast<RuleSetProvider&>(**made).SideUpdate({content.begin(), content.end()}));
    ASSERT_FALSE(e) << e.Text();
  }
  stop = true;
  // Joining first makes sure no thread is still counting when the total is read.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  std::filesystem::remove_all(dir);
}

// The KVX envelope around a body: magic, version, behaviour, count, extra.
std::string Envelope(uint8_t version, uint8_t behavior, int64_t count, int64_t extraLen, std::string_view extra,
                     std::string_view body) {
  // The version byte directly follows the three letters, and the reader checks all four together
  // as the magic. With the behaviour byte and two 8-byte numbers the fixed part is 21 bytes long.
  std::string out = "KVX";
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(behavior));
  // Both numbers are written as 8 bytes, highest first: 7 becomes seven zero bytes and 07. Casting
  // to unsigned before the shift turns -1 into eight ff bytes, which the negative length case
  // relies on.
  for (int64_t v : {count, extraLen})
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  out += extra;
  out += body;
  return out;
}

std::string Zstd(std::string_view raw) {
  // The buffer starts at the worst-case size, so compression cannot run out of room, and is then
  // cut to the bytes written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string Body(const StrategyPtr& s) {
  std::ostringstream out;
  // The cast is to a reference, so a classical strategy, which has no KVX form, would throw here.
  EXPECT_FALSE(dynamic_cast<kvxRuleStrategy&>(*s).WriteKvx(out));
  return out.str();
}

std::vector<std::string> Dump(const StrategyPtr& s) {
  std::vector<std::string> lines;
  // Answering true asks for the next line; false would end the listing early.
  dynamic_cast<kvxRuleStrategy&>(*s).DumpKvx([&](const std::string& l) {
    lines.push_back(l);
    return true;
  });
  return lines;
}

TEST(RuleContent, KvxEnvelopeAndBodies) {
  auto domains = *Parse("+.b.c\nx.d\nb.c\n", cp::Domain, cp::TextRule);
  auto cidrs = *Parse("10.0.0.0/8\n10.1.0.0/16\n192.168.0.0/24\n::1/128\n", cp::IPCIDR, cp::TextRule);
  const std::string dBody = Body(domains);
  const std::string cBody = Body(cidrs);
  EXPECT_EQ(Dump(domains), (std::vector<std::string>{"+.b.c", "x.d"}));
  EXPECT_EQ(Dump(cidrs), (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/24", "::1/128"}));

  // Loads: the count as written, extra skipped, trailing bytes ignored.
  auto d = Parse(Zstd(Envelope(1, 0, 7, 3, "xyz", dBody) + "trailing"), cp::Domain, cp::KvxRule);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // The envelope says 7 although the body holds two entries. The strategy reports the written
  // number and does not check it against the body.
  EXPECT_EQ((*d)->Count(), 7);
  EXPECT_EQ(Dump(*d), Dump(domains));
  EXPECT_TRUE(HasHost(*d, "a.b.c"));
  auto c = Parse(Zstd(Envelope(1, 1, 4, 0, "", cBody)), cp::IPCIDR, cp::KvxRule);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(Dump(*c), Dump(cidrs));

  // The zstd command writes the same stream form.
  const auto dir = std::filesystem::temp_directory_path() / ("kvx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "set.kvx", std::ios::binary) << Envelope(1, 1, 4, 0, "", cBody);
  // Only a zero exit status leads to the comparison, so a machine without the zstd command skips
  // this part and does not fail.
  if (std::system(("zstd -q -f " + (dir / "set.kvx").string() + " -o " + (dir / "set.kvx.zst").string()).c_str()) == 0) {
    std::ifstream f(dir / "set.kvx.zst", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto fromCmd = Parse(z, cp::IPCIDR, cp::KvxRule);
    ASSERT_TRUE(fromCmd.ok()) << fromCmd.error().Text();
    EXPECT_EQ(Dump(*fromCmd), Dump(cidrs));
  }
  std::filesystem::remove_all(dir);

  // Each case breaks one step of the read. Version 2 fails as a wrong magic because the version is
  // its fourth byte. The short header stops after 9 bytes, four into the count, so it reports
  // "unexpected EOF", while a stream ending exactly where the body should start reports plain
  // "EOF". A length of -1 must be refused before it is used to skip anything.
  struct Bad {
    std::string name;
    std::string content;
    cp::RuleBehavior behavior;
    std::string want;
  } bad[] = {
      {"classical", Zstd(Envelope(1, 2, 1, 0, "", "")), cp::Classical, "invalid format"},
      {"not zstd", Envelope(1, 0, 1, 0, "", dBody), cp::Domain, "zstd: Unknown frame descriptor"},
      {"empty", "", cp::Domain, "EOF"},
      {"version 2", Zstd(Envelope(2, 0, 1, 0, "", dBody)), cp::Domain, "invalid KvxMagic bytes"},
      {"domain into ipcidr", Zstd(Envelope(1, 0, 1, 0, "", dBody)), cp::IPCIDR, "invalid behavior"},
      {"ipcidr into domain", Zstd(Envelope(1, 1, 1, 0, "", cBody)), cp::Domain, "invalid behavior"},
      {"extra -1", Zstd(Envelope(1, 0, 1, -1, "", dBody)), cp::Domain, "length is invalid"},
      {"short header", Zstd(Envelope(1, 0, 1, 0, "", "").substr(0, 9)), cp::Domain, "unexpected EOF"},
      {"no body", Zstd(Envelope(1, 1, 1, 0, "", "")), cp::IPCIDR, "EOF"},
  };
  for (const auto& b : bad) {
    auto r = Parse(b.content, b.behavior, cp::KvxRule);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_EQ(r.error().Text(), b.want) << b.name;
  }
  std::ostringstream sink;
  // A strategy that was never filled has no set to write, and says so with an error instead of
  // writing an empty body.
  EXPECT_EQ(domainStrategy().WriteKvx(sink).Text(), "nil domainSet");
  EXPECT_EQ(ipcidrStrategy().WriteKvx(sink).Text(), "nil cidrSet");
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Two writers: the independent Python writer's bodies in the envelope, compressed by
// the zstd command, and WriteKvx + libzstd over the same entries as text; both load
// to the same answers and the same DumpKvx lines.
TEST(RuleContent, KvxFromTwoWriters) {
  if (::access("/usr/bin/zstd", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP();
  const auto dir = std::filesystem::temp_directory_path() / ("kvx-writers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // WRITE_FORMS has to be a string literal defined by the build, because it is joined to its
  // neighbours at compile time.
  ASSERT_EQ(std::system(("python3 " WRITE_FORMS " " + dir.string()).c_str()), 0);
  const std::string domains = "b.c\n+.d.e\n*.f.g\na.*.b.c\n.h.i\nma.b.c\nx-1.example.com\n+.example.org\n";
  const std::string prefixes =
      "10.0.0.0/25\n10.0.0.128/25\n10.0.2.5/24\n192.0.2.0/24\n2001:db8::/32\n::ffff:172.16.0.0/108\n0.0.0.0/32\n";
  struct Form {
    cp::RuleBehavior behavior;
    uint8_t byte;
    std::string bin, text;
    std::vector<std::string> probes;
  } forms[] = {
      {cp::Domain, 0, "domain.bin", domains, {"b.c", "x.d.e", "d.e", "q.f.g", "a.x.b.c", "x.h.i", "ma.b.c", "c", "example.org"}},
      {cp::IPCIDR, 1, "ipcidr.bin", prefixes, {"10.0.0.200", "10.0.2.9", "10.0.3.1", "2001:db8::1", "172.16.3.4", "0.0.0.0", "8.8.8.8"}},
  };
  for (const auto& f : forms) {
    // The count 8 fits the eight domain lines, while there are seven prefixes. That does no harm,
    // since the number is only reported and the comparisons below use lines and matches.
    std::ofstream(dir / "raw", std::ios::binary) << Envelope(1, f.byte, 8, 0, "", ReadAll(dir / f.bin));
    ASSERT_EQ(std::system(("zstd -q -f " + (dir / "raw").string() + " -o " + (dir / "raw.zst").string()).c_str()), 0);
    auto fromPython = Parse(ReadAll(dir / "raw.zst"), f.behavior, cp::KvxRule);
    ASSERT_TRUE(fromPython.ok()) << f.bin << ": " << fromPython.error().Text();
    auto text = *Parse(f.text, f.behavior, cp::TextRule);
    auto fromCore = Parse(Zstd(Envelope(1, f.byte, 8, 0, "", Body(text))), f.behavior, cp::KvxRule);
    ASSERT_TRUE(fromCore.ok()) << fromCore.error().Text();
    EXPECT_EQ(Dump(*fromPython), Dump(*fromCore)) << f.bin;
    // The binary form stores IPv4 as IPv4-mapped and reads it back as IPv4, so the
    // ::ffff:172.16.0.0/108 text entry comes back as 172.16.0.0/12: only the domain
    // form reads back exactly as the text set.
    if (f.behavior == cp::Domain) {
      EXPECT_EQ(Dump(*fromPython), Dump(text)) << f.bin;
    }
    for (const auto& probe : f.probes) {
      constant::Metadata m;
      m.Host = probe;
      // A domain probe does not parse as an address, so DstIP stays unset and only Host counts.
      if (auto a = netip::ParseAddr(probe); a.ok()) m.DstIP = *a;
      EXPECT_EQ((*fromPython)->MatchMetadata(m), (*fromCore)->MatchMetadata(m)) << f.bin << " " << probe;
      if (probe != "172.16.3.4") {
        EXPECT_EQ((*fromCore)->MatchMetadata(m), text->MatchMetadata(m)) << f.bin << " " << probe;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A small stream that decompresses past 256 MiB (here in the extra field) stops at
// the cap with "size limit exceeded" instead of reading on.
TEST(RuleContent, KvxDecompressionIsCapped) {
  // The declared extra length is 300 MiB, or 314572800 bytes, above the cap of 268435456.
  const std::string head = Envelope(1, 0, 1, int64_t{300} << 20, "", "");
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_CStreamOutSize(), '\0');
  std::string z;
  const std::string zeros(1 << 20, '\0');
  auto feed = [&](std::string_view in, ZSTD_EndDirective mode) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &ob, &ib, mode);
      ASSERT_FALSE(ZSTD_isError(left));
      z.append(out.data(), ob.pos);
      // When continuing, the loop ends once all input is taken, even if zstd still buffers output.
      // When ending, the input is empty from the start, so it must run until zstd reports nothing
      // left to flush.
      if (mode == ZSTD_e_end ? left == 0 : ib.pos == ib.size) break;
    }
  };
  feed(head, ZSTD_e_continue);
  // Supplies exactly the 300 MiB the header promises, so the error below must come from the cap
  // and not from a stream that ends too soon.
  for (int i = 0; i < 300; ++i) feed(zeros, ZSTD_e_continue);
  feed("", ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  EXPECT_LT(z.size(), 1u << 20);
  auto r = Parse(z, cp::Domain, cp::KvxRule);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "size limit exceeded");
}

}  // namespace
}  // namespace core::rules::provider
