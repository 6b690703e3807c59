// Rule providers on the real core: RULE-SET rules over a domain text file, a domain
// KVX file, a YAML classical file, an ipcidr list that nginx serves to an HTTP
// provider, a set read from the rule bundle, inline sets and src sets (one of them a
// process rule, which must see curl, never the swapped record). curl goes through the mixed port to nginx on loopback; the names
// map to loopback in the hosts table. Matched connections are refused (REJECT),
// the rest are served (DIRECT). An edit of the file provider's file is picked up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/common/json/json.h"
#include "nlohmann/json.hpp"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace {

using core_process::Core;
using core_process::Home;
using namespace std::chrono_literals;

std::string Curl(const std::string& args) {
  return core::testsupport::ShOut("curl -s -m 10 -w ' %{http_code}' " + args + " 2>&1; printf ' rc=%s' $?");
}

const std::string kServed = "served\n 200 rc=0";
const std::string kRefused = " 000 rc=52";

// Polls until curl answers want (providers load in tasks of their own).
std::string CurlUntil(const std::string& args, const std::string& want) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    got = Curl(args);
    if (got == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

// A zstd-compressed KVX domain set of the text lines, compressed with the zstd command.
std::string KvxFile(const Home& home, const std::string& name, const std::string& lines) {
  namespace rp = core::rules::provider;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
  auto s = rp::ParseRuleContent(bytes, core::provider::Domain, core::provider::TextRule, core::rules::Parser());
  std::ostringstream body;
  if (!s.ok() || dynamic_cast<rp::kvxRuleStrategy&>(**s).WriteKvx(body)) return "no body";
  std::string raw = "KVX\x01";
  raw.push_back(0);
  for (int64_t v : {(*s)->Count(), int64_t{0}})
    for (int i = 7; i >= 0; --i) raw.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  home.Write(name + ".raw", raw + body.str());
  const std::string dir = home.path.string();
  return core::testsupport::ShOut("zstd -q -f " + dir + "/" + name + ".raw -o " + dir + "/" + name + " 2>&1; echo $?");
}

TEST(RuleProviders, RuleSetsFromFileHttpAndInlineOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  const std::string p = std::to_string(webPort);
  std::string listen;
  for (int i = 1; i <= 4; ++i) listen += "listen 127.0.0." + std::to_string(i) + ":" + p + "; ";
  web.WriteFile("html/cidr.txt", "# refused addresses\n127.0.0.3/32\r\nnot-an-address\n");
  ASSERT_TRUE(web.Start("server { " + listen + "location /cidr.txt { root " + web.Path("html") +
                        "; } location / { return 200 \"served\\n\"; } }\n"));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("rule-providers-test");
  home.Write("names.txt", "+.blocked.test\n// comment\n10.0.0.0/8\n");
  ASSERT_EQ(KvxFile(home, "kvx.kvx", "+.kvx.test\n"), "0\n");
  std::filesystem::create_directories(home.path / "sets");
  home.Write("sets/bundled.txt", "bundled.test\n");
  ASSERT_EQ(core::testsupport::ShOut("cd " + home.path.string() + " && 7zz a bundlekvx.7z sets/bundled.txt >/dev/null 2>&1; echo $?"),
            "0\n");
  const uint16_t curlPort = core::network::testing::FreeLoopbackPort();
  home.Write("classical.yaml", "payload:\n  - DOMAIN-SUFFIX,yaml.test\n  - 'IP-CIDR,127.0.0.4/32,no-resolve'\n");
  home.Write("config.yaml",
             "mixed-port: " + std::to_string(mixed) +
             "\nhosts:\n  blocked.test: 127.0.0.1\n  a.blocked.test: 127.0.0.1\n  fine.test: 127.0.0.1\n"
             "  three.test: 127.0.0.3\n  x.yaml.test: 127.0.0.1\n  inline.test: 127.0.0.1\n  later.test: 127.0.0.1\n"
             "  a.kvx.test: 127.0.0.1\n  bundled.test: 127.0.0.1\n"
             "rule-providers:\n"
             "  names: {type: file, behavior: domain, format: text, path: ./names.txt}\n"
             "  classical: {type: file, behavior: classical, path: ./classical.yaml}\n"
             "  cidr: {type: http, behavior: ipcidr, format: text, url: 'http://127.0.0.1:" + p +
             "/cidr.txt', path: ./cidr.txt, interval: 3600}\n"
             "  inl: {type: inline, behavior: domain, payload: [inline.test]}\n"
             "  src: {type: inline, behavior: ipcidr, payload: [127.0.0.5/32]}\n"
             "  kvx: {type: file, behavior: domain, format: kvx, path: ./kvx.kvx}\n"
             "  bundled: {type: file, behavior: domain, format: text, path: ./rules/bundled.txt, path-in-bundle: sets/bundled.txt}\n"
             "  proc: {type: inline, behavior: classical, payload: ['AND,((PROCESS-NAME,curl),(DST-PORT," +
             std::to_string(curlPort) + "))']}\n"
             "rules:\n"
             "  - RULE-SET,names,REJECT\n"
             "  - RULE-SET,classical,REJECT\n"
             "  - RULE-SET,cidr,REJECT\n"
             "  - RULE-SET,inl,REJECT\n"
             "  - RULE-SET,src,REJECT,src\n"
             "  - RULE-SET,kvx,REJECT\n"
             "  - RULE-SET,bundled,REJECT\n"
             "  - RULE-SET,proc,REJECT,src\n"
             "  - MATCH,DIRECT\n");
  Core ctl({"--core", CORE_PATH, "--home", home.path.string()}, CORECTL_PATH);
  bool up = false;
  for (int i = 0; i < 1000 && !up; i++) {
    up = ctl.Out().find(R"("method":"startListener","data":true)") != std::string::npos &&
         core::network::testing::CanConnectLoopback(mixed);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << ctl.Out() << ctl.Err();
  const std::string socks = "-x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string http = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
  auto url = [&](const std::string& host) { return " http://" + host + ":" + p + "/"; };

  // The downloaded set: the name is looked up in the hosts table, then refused.
  EXPECT_EQ(CurlUntil(socks + url("three.test"), kRefused), kRefused) << ctl.Out() << ctl.Err();
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {socks + url("fine.test"), kServed},
      {socks + url("blocked.test"), kRefused},    // "+." holds the name itself
      {http + url("a.blocked.test"), " 502 rc=0"},  // and every name under it (the HTTP form)
      {socks + url("x.yaml.test"), kRefused},     // classical YAML: DOMAIN-SUFFIX
      {socks + url("127.0.0.4"), kRefused},       // classical YAML: IP-CIDR
      {socks + url("127.0.0.3"), kRefused},       // HTTP provider's set
      {socks + url("127.0.0.2"), kServed},
      {socks + url("inline.test"), kRefused},     // inline set
      {"--interface 127.0.0.5 " + socks + url("fine.test"), kRefused},  // src set: the source address
      {"--interface 127.0.0.6 " + socks + url("fine.test"), kServed},
      {socks + url("later.test"), kServed},
      {socks + url("a.kvx.test"), kRefused},     // KVX domain set
      {socks + url("bundled.test"), kRefused},   // read from the bundle
      // The process rule under src: curl from that local port is refused, from any
      // other port served (the swapped record's destination port is curl's source port).
      {"--local-port " + std::to_string(curlPort) + " " + socks + url("fine.test"), kRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(Curl(c.args), c.want) << c.args << "\n" << ctl.Out();
  const std::string log = ctl.Out() + ctl.Err();
  EXPECT_NE(log.find("invalid domain:[10.0.0.0/8]"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid Ipcidr:[not-an-address]"), std::string::npos) << log;
  EXPECT_NE(ctl.Out().find(R"("rule":"RuleSet","rulePayload":"names")"), std::string::npos) << ctl.Out();
  EXPECT_GE(web.AccessLog(1).size(), 1u);
  // The last case's log line is written after its refusal: wait for it.
  EXPECT_TRUE(core::testsupport::WaitUntil(
      [&] { return (ctl.Out() + ctl.Err()).find(R"(match RuleSet(proc) using REJECT)") != std::string::npos; }))
      << ctl.Out() << ctl.Err();
  // The bundle's entry was written back as the provider's local copy.
  EXPECT_TRUE(std::filesystem::exists(home.path / "rules" / "bundled.txt"));

  // The file provider follows its file.
  home.Write("names.txt", "+.blocked.test\nlater.test\n");
  EXPECT_EQ(CurlUntil(socks + url("later.test"), kRefused), kRefused) << ctl.Out() << ctl.Err();
  EXPECT_EQ(Curl(socks + url("fine.test")), kServed);
}

std::string Log(const core_process::Link& link) { return link.proc.Out() + link.proc.Err(); }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// An HTTP rule provider refreshing every second from nginx. The refresh asks with the
// validator the cache file keeps: a 304 only logs that nothing changed and announces
// nothing; a changed body is adopted, announced once and written back. After a
// restart the stale local copy is revalidated with the validator kept in cache.db.
TEST(RuleProviders, HttpRefreshRevalidatesWithTheCacheFile) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  const std::string p = std::to_string(webPort);
  web.WriteFile("html/cidr.txt", "127.0.0.3/32\n");
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + p + "; listen 127.0.0.3:" + p + "; listen 127.0.0.4:" + p +
                            "; location /cidr.txt { root " + web.Path("html") +
                            "; } location / { return 200 \"served\\n\"; } }\n",
                        "$status $request_uri inm=$http_if_none_match"));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("rule-providers-refresh");
  const std::string config = "mixed-port: " + std::to_string(mixed) +
                             "\nlog-level: debug\nrule-providers:\n"
                             "  cidr: {type: http, behavior: ipcidr, format: text, url: 'http://127.0.0.1:" + p +
                             "/cidr.txt', path: ./cidr.txt, interval: 1}\n"
                             "rules:\n  - RULE-SET,cidr,REJECT\n  - MATCH,DIRECT\n";
  home.Write("config.yaml", config);
  const std::string socks = "-x socks5h://127.0.0.1:" + std::to_string(mixed) + " ";
  auto url = [&](const std::string& host) { return " http://" + host + ":" + p + "/"; };
  const std::string unchanged = "[Provider] cidr's content doesn't change";
  const std::string adopted = "[Provider] cidr's content update";
  size_t before = 0;
  {
    core_process::Link link("a");
    ASSERT_TRUE(link.Start(home.path, mixed));
    EXPECT_EQ(CurlUntil(socks + url("127.0.0.3"), kRefused), kRefused) << Log(link);
    ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Log(link).find(unchanged) != std::string::npos; }, 10s,
                                             20ms))
        << Log(link);
    auto lines = web.AccessLog(2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "200 /cidr.txt inm=-");
    EXPECT_EQ(lines[1].rfind("304 /cidr.txt inm=\\x22", 0), 0u) << lines[1];  // nginx writes a quote as \x22
    EXPECT_EQ(Log(link).find(adopted), std::string::npos) << Log(link);

    // Another size: nginx's validator is the file's time and size.
    web.WriteFile("html/cidr.txt", "127.0.0.4/32\n127.0.0.9/32\n");
    ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Log(link).find(adopted) != std::string::npos; }, 10s,
                                             20ms))
        << Log(link);
    EXPECT_EQ(Curl(socks + url("127.0.0.4")), kRefused);
    EXPECT_EQ(Curl(socks + url("127.0.0.3")), kServed);
    // Two more refreshes answered 304; the change was announced once.
    const size_t seen = Occurrences(Log(link), unchanged);
    ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Occurrences(Log(link), unchanged) >= seen + 2; }, 10s,
                                             20ms));
    EXPECT_EQ(Occurrences(Log(link), adopted), 1u) << Log(link);
    EXPECT_EQ(core::testsupport::ShOut("cat " + (home.path / "cidr.txt").string()), "127.0.0.4/32\n127.0.0.9/32\n");
    EXPECT_EQ(link.Close(), 0) << Log(link);
    before = web.AccessLog(0).size();
  }
  // The copy is older than the interval: the start refreshes it at once, asking with
  // the validator from the cache file.
  std::this_thread::sleep_for(1100ms);
  core_process::Link link("b");
  ASSERT_TRUE(link.Start(home.path, mixed));
  EXPECT_EQ(CurlUntil(socks + url("127.0.0.4"), kRefused), kRefused) << Log(link);
  ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Log(link).find(unchanged) != std::string::npos; }, 10s,
                                           20ms))
      << Log(link);
  EXPECT_NE(Log(link).find("[Provider] cidr not updated for a long time, force refresh"), std::string::npos)
      << Log(link);
  const auto lines = web.AccessLog(before + 1);
  ASSERT_GT(lines.size(), before);
  EXPECT_EQ(lines[before].rfind("304 /cidr.txt inm=\\x22", 0), 0u) << lines[before];
  EXPECT_EQ(Log(link).find(adopted), std::string::npos) << Log(link);
  EXPECT_EQ(link.Close(), 0);
}

// The reply's data as JSON: a text holding JSON is parsed once more.
nlohmann::json Data(const std::string& reply) {
  const size_t end = reply.rfind(R"(,"code":)");
  auto j = nlohmann::json::parse(reply.substr(0, end), nullptr, false);
  if (j.is_string()) {
    auto inner = nlohmann::json::parse(j.get<std::string>(), nullptr, false);
    if (!inner.is_discarded()) return inner;
  }
  return j;
}

// The application's external-provider actions list the rule set providers (never an
// inline one), update them and side-load content into them.
TEST(RuleProviders, ExternalProviderActionsOnRuleProviders) {
  Home home("rule-providers-external");
  home.Write("names.yaml", "payload:\n  - a.test\n  - b.test\n");
  core_process::Link link("r");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  home.Write("config.yaml",
             "rule-providers:\n"
             "  names: {type: file, behavior: domain, path: ./names.yaml}\n"
             "  inl: {type: inline, behavior: domain, payload: [x.test]}\n"
             "rules:\n  - RULE-SET,names,REJECT\n  - RULE-SET,inl,REJECT\n  - MATCH,DIRECT\n");
  ASSERT_EQ(link.Call("setupConfig", core::json::QuoteString("{}")), R"("","code":0})") << link.proc.Err();
  nlohmann::json list;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    list = Data(link.Call("getExternalProviders", "null"));
    if (list.is_array() && list.size() == 1 && list[0]["update-at"] != "0001-01-01T00:00:00Z") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "names");
  EXPECT_EQ(list[0]["type"], "Rule");
  EXPECT_EQ(list[0]["vehicle-type"], "File");
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[0]["path"], (home.path / "names.yaml").string());
  EXPECT_TRUE(list[0]["subscription-info"].is_null());
  EXPECT_EQ(link.Call("getExternalProvider", R"("inl")"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateExternalProvider", R"("names")"), R"("","code":0})");

  auto side = [&](const std::string& content) {
    nlohmann::json p{{"providerName", "names"}, {"data", content}};
    return link.Call("sideLoadExternalProvider", core::json::QuoteString(p.dump()));
  };
  EXPECT_EQ(side("payload:\n  - a.test\n  - b.test\n  - c.test\n"), R"("","code":0})");
  EXPECT_EQ(Data(link.Call("getExternalProvider", R"("names")"))["count"], 3);
  EXPECT_EQ(side("no head"), R"("file must have a `payload` field","code":0})");
  EXPECT_EQ(Data(link.Call("getExternalProvider", R"("names")"))["count"], 3);
  nlohmann::json inl{{"providerName", "inl"}, {"data", "y.test\n"}};
  EXPECT_EQ(link.Call("sideLoadExternalProvider", core::json::QuoteString(inl.dump())),
            R"("not external provider","code":0})");
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace
