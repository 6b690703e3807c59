// The cache file on the real core: choices kept in "cache.db" come back at the next
// start (and the set-up's own "selected-map" wins over them), fake addresses stay with
// their names across a restart (kdig through the core's DNS server), an HTTP provider's
// next download after a restart is conditional (nginx answers 304), the dashboards'
// storage routes (curl) survive a restart, and a second core on the same home folder
// gives up on the file after a second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace cache_file_test {

using core_process::Home;
using core_process::Link;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Port(uint16_t p) { return std::to_string(p); }

// The JSON data of a pipe reply ("<data>,"code":0}").
nlohmann::json Data(const std::string& reply) {
  const std::string tail = ",\"code\":0}";
  if (reply.size() < tail.size() || reply.compare(reply.size() - tail.size(), tail.size(), tail) != 0) return nullptr;
  return nlohmann::json::parse(reply.substr(0, reply.size() - tail.size()), nullptr, false);
}

std::string Now(Link& link, const std::string& group) {
  auto data = Data(link.Call("getProxies", "null"));
  if (!data.is_object() || !data["proxies"].is_object() || !data["proxies"].contains(group)) return "<no group>";
  return data["proxies"][group].value("now", "<no now>");
}

// A core started on the home folder with its config.yaml.
struct Started {
  Started(const Home& home, const std::string& config) : mixed(core::network::testing::FreeLoopbackPort()) {
    home.Write("config.yaml", "mixed-port: " + Port(mixed) + "\n" + config);
    link = std::make_unique<Link>("c");
    ok = link->Start(home.path, mixed);
  }
  // Ends the link: the core flushes its state and exits.
  int Stop() { return link->Close(); }
  uint16_t mixed;
  std::unique_ptr<Link> link;
  ::testing::AssertionResult ok = ::testing::AssertionFailure();
};

const char* kGroups =
    "proxy-groups:\n  - {name: G, type: select, proxies: [DIRECT, REJECT]}\n"
    "  - {name: U, type: url-test, proxies: [DIRECT], url: 'http://127.0.0.1:1/', interval: 3600, lazy: true}\n"
    "rules:\n  - MATCH,G\n";

// Choices in the file are forced at the apply (a url-test group too, and a member that
// no longer exists); off with "store-selected: false"; the set-up's map wins.
TEST(CacheFileOnTheCore, StoredChoicesComeBackAtTheApply) {
  Home home("cache-selected");
  {
    core::cachefile::CacheFile file([p = (home.path / "cache.db").string()] { return p; });
    file.SetSelected("G", "REJECT");
    file.SetSelected("U", "gone");
    file.Drain();
  }
  {
    Started core(home, kGroups);
    ASSERT_TRUE(core.ok);
    EXPECT_EQ(Now(*core.link, "G"), "REJECT");
    EXPECT_EQ(Now(*core.link, "U"), "DIRECT");  // a member it does not have: the test's pick
    ASSERT_EQ(core.link->Call("setupConfig", core::json::QuoteString(R"({"selected-map":{"G":"DIRECT"}})")),
              R"("","code":0})");
    EXPECT_EQ(Now(*core.link, "G"), "DIRECT");
    EXPECT_EQ(core.Stop(), 0);
  }
  {
    Started core(home, std::string("profile:\n  store-selected: false\n") + kGroups);
    ASSERT_TRUE(core.ok);
    EXPECT_EQ(Now(*core.link, "G"), "DIRECT");
    EXPECT_EQ(core.Stop(), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat((home.path / "cache.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::string Kdig(uint16_t port, const std::string& name) {
  return core::testsupport::ShOut("kdig +short +time=3 +retry=0 @127.0.0.1 -p " + Port(port) + " " + name +
                                  " A 2>&1");
}

// With "store-fake-ip" a name keeps its fake address across a restart, also one that
// ends without its shutdown (SIGKILL), and the next new name continues after the last.
TEST(CacheFileOnTheCore, FakeAddressesSurviveARestart) {
  if (!core::testsupport::Have("kdig")) GTEST_SKIP() << "kdig is not installed";
  Home home("cache-fakeip");
  const uint16_t dns = core::network::testing::FreeLoopbackPort();
  const std::string config = "profile:\n  store-fake-ip: true\ndns:\n  enable: true\n  listen: 127.0.0.1:" +
                             Port(dns) +
                             "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                             "  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n";
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    EXPECT_EQ(Kdig(dns, "one.test"), "198.18.0.4\n");
    EXPECT_EQ(Kdig(dns, "two.test"), "198.18.0.5\n");
    EXPECT_EQ(core.Stop(), 0);
  }
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok) << core.link->proc.Out();
    EXPECT_EQ(Kdig(dns, "two.test"), "198.18.0.5\n");
    EXPECT_EQ(Kdig(dns, "one.test"), "198.18.0.4\n");
    EXPECT_EQ(Kdig(dns, "three.test"), "198.18.0.6\n");
    // Ended at once: what was committed before stays.
    std::this_thread::sleep_for(200ms);
    ::kill(core.link->proc.pid, SIGKILL);
    core.link->proc.Wait();
  }
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    EXPECT_EQ(core.link->proc.Out().find("remove invalid cache file"), std::string::npos);
    EXPECT_EQ(Kdig(dns, "three.test"), "198.18.0.6\n");
    EXPECT_EQ(Kdig(dns, "four.test"), "198.18.0.7\n");
    EXPECT_EQ(core.Stop(), 0);
  }
}

// The provider's first download stores nginx's ETag, in the file by the time the core
// has stopped; after a restart an update (from the application, then through the REST
// API) sends it as If-None-Match and nginx answers 304.
TEST(CacheFileOnTheCore, ProviderUpdateAfterARestartIsConditional) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t port = web.NewPort();
  web.WriteFile("html/list.yaml", "proxies:\n  - {name: from-list, type: direct}\n");
  ASSERT_TRUE(web.Start("  server { listen 127.0.0.1:" + Port(port) + "; root " + web.Path("html") + "; }\n",
                        "$status inm=$http_if_none_match"));
  Home home("cache-etag");
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  const std::string config = "external-controller: 127.0.0.1:" + Port(api) +
                             "\nproxy-providers:\n  pp:\n    type: http\n    url: http://127.0.0.1:" + Port(port) +
                             "/list.yaml\n    path: ./pp.yaml\n    interval: 3600\n"
                             "proxy-groups:\n  - {name: G, type: select, use: [pp]}\nrules:\n  - MATCH,G\n";
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    auto first = web.AccessLog(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "200 inm=-");
    ASSERT_TRUE(core::testsupport::WaitUntil([&] { return fs::exists(home.path / "pp.yaml"); }, 5s, 20ms));
    EXPECT_EQ(core.Stop(), 0);
  }
  {
    core::cachefile::CacheFile file([p = (home.path / "cache.db").string()] { return p; });
    EXPECT_EQ(file.GetETagWithHash("http://127.0.0.1:" + Port(port) + "/list.yaml").ETag.rfind('"', 0), 0u);
  }
  Started core(home, config);
  ASSERT_TRUE(core.ok);
  // The local copy is fresh: the start downloads nothing. The listing names the provider.
  (void)core.link->Call("getExternalProviders", "null");
  // The providers load in tasks of their own after the set-up has answered: an update
  // before the local copy is loaded has no content to revalidate, and downloads anew.
  ASSERT_TRUE(core::testsupport::WaitUntil([&] { return Now(*core.link, "G") == "from-list"; }, 5s, 20ms));
  EXPECT_EQ(web.AccessLog(1).size(), 1u);
  EXPECT_EQ(core.link->Call("updateExternalProvider", "\"pp\""), R"("","code":0})") << core.link->proc.Out();
  auto lines = web.AccessLog(2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().substr(0, 12), "304 inm=\\x22") << lines.back();  // nginx writes a quote as \x22
  // The same through the REST API.
  if (core::testsupport::Have("curl")) {
    ASSERT_TRUE(core_process::PortIs(api, true));
    EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -w '%{http_code}' -X PUT http://127.0.0.1:" + Port(api) +
                                       "/providers/proxies/pp 2>&1"),
              "204");
    lines = web.AccessLog(3);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().substr(0, 12), "304 inm=\\x22") << lines.back();
  }
  EXPECT_EQ(Now(*core.link, "G"), "from-list");
  EXPECT_EQ(core.Stop(), 0);
}

// The storage routes: values survive a restart; null for a missing key; not JSON 400;
// over 1 MiB 413; a 65-byte key 204 with nothing stored; DELETE 204.
TEST(CacheFileOnTheCore, StorageRoutesSurviveARestart) {
  if (!core::testsupport::Have("curl")) GTEST_SKIP() << "curl is not installed";
  Home home("cache-storage");
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  const std::string config = "external-controller: 127.0.0.1:" + Port(api) + "\n";
  auto curl = [&](const std::string& args) {
    return core::testsupport::ShOut("curl -s -m 10 -w ' %{http_code}' " + args + " 2>&1");
  };
  auto url = [&](const std::string& path) { return "http://127.0.0.1:" + Port(api) + path; };
  const std::string key65(65, 'k');
  const std::string big = home.path.string() + "/big.json";
  {
    std::ofstream(big) << "\"" << std::string(1048575, 'x') << "\"";  // 1048577 bytes of JSON
  }
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    ASSERT_TRUE(core_process::PortIs(api, true));
    const std::pair<std::string, std::string> rows[] = {
        {curl("-X PUT --data-binary '{\"dark\":true}' " + url("/storage/theme")), " 204"},
        {curl("-X PUT --data-binary '[1]' " + url("/storage/gone")), " 204"},
        {curl("-X DELETE " + url("/storage/gone")), " 204"},
        {curl("-X PUT --data-binary 'abc' " + url("/storage/theme")), "{\"message\":\"Body invalid\"}\n 400"},
        {curl("-X PUT --data-binary @" + big + " " + url("/storage/big")),
         "{\"message\":\"payload exceeds 1MB limit\"}\n 413"},
        {curl("-X PUT --data-binary '1' " + url("/storage/" + key65)), " 204"},
        {curl(url("/storage/" + key65)), "null 200"},
        {curl(url("/storage/theme")), "{\"dark\":true} 200"},
    };
    for (const auto& [got, want] : rows) EXPECT_EQ(got, want);
    EXPECT_EQ(core.Stop(), 0);
  }
  Started core(home, config);
  ASSERT_TRUE(core.ok);
  ASSERT_TRUE(core_process::PortIs(api, true));
  EXPECT_EQ(curl(url("/storage/theme")), "{\"dark\":true} 200");
  EXPECT_EQ(curl(url("/storage/gone")), "null 200");
  EXPECT_EQ(curl(url("/storage/big")), "null 200");
  EXPECT_EQ(core.Stop(), 0);
}

// A choice made through the REST API (PUT /proxies/{name} on a select group) is kept in
// the cache file and comes back at the next start.
TEST(CacheFileOnTheCore, ChoicesMadeThroughTheApiComeBack) {
  if (!core::testsupport::Have("curl")) GTEST_SKIP() << "curl is not installed";
  Home home("cache-api-choice");
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  const std::string config = "external-controller: 127.0.0.1:" + Port(api) + "\n" + kGroups;
  auto curl = [&](const std::string& args) {
    return core::testsupport::ShOut("curl -s -m 10 -w '%{http_code}' " + args + " 2>&1");
  };
  auto url = [&](const std::string& path) { return "http://127.0.0.1:" + Port(api) + path; };
  {
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    ASSERT_TRUE(core_process::PortIs(api, true));
    EXPECT_EQ(curl("-X PUT --data-binary '{\"name\":\"REJECT\"}' " + url("/proxies/G")), "204");
    EXPECT_EQ(Now(*core.link, "G"), "REJECT");
    EXPECT_EQ(core.Stop(), 0);
  }
  Started core(home, config);
  ASSERT_TRUE(core.ok);
  EXPECT_EQ(Now(*core.link, "G"), "REJECT");
  EXPECT_EQ(core.Stop(), 0);
  core::cachefile::CacheFile file([p = (home.path / "cache.db").string()] { return p; });
  auto stored = file.SelectedMap();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["G"], "REJECT");
}

// A second core on the same home folder waits a second for the file, says so and goes
// on without it; the first keeps the file.
TEST(CacheFileOnTheCore, ASecondCoreOnTheSameHomeGivesUp) {
  Home home("cache-second");
  home.Write("config.yaml", kGroups);
  {
    core::cachefile::CacheFile file([p = (home.path / "cache.db").string()] { return p; });
    file.SetSelected("G", "REJECT");
  }
  Started first(home, kGroups);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(Now(*first.link, "G"), "REJECT");
  Link second("s");
  ASSERT_TRUE(second.Accept());
  ASSERT_EQ(second.Init(home.path), R"(true,"code":0})");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(second.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(core::testsupport::WaitUntil(
      [&] { return second.proc.Out().find("[CacheFile] can't open cache file: timeout") != std::string::npos; }, 5s,
      20ms))
      << second.proc.Out();
  EXPECT_EQ(Now(second, "G"), "DIRECT");
  EXPECT_EQ(second.Close(), 0);
  EXPECT_EQ(Now(*first.link, "G"), "REJECT");
  EXPECT_EQ(first.Stop(), 0);
}

// load.py <api port> <dns port> <round> <mark>: see KilledMidWriteTheFileStaysValid.
// It makes <mark> once every one of the eight keys has been written once.
constexpr const char* kLoad = R"PY(
import http.client, json, socket, struct, sys
api, dns, rnd, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", api, timeout=2)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(1)
for i in range(1, 401):
    try:
        c.request("PUT", "/storage/k%d" % (i % 8), json.dumps({"round": i, "pad": "0" * i}))
        c.getresponse().read()
    except Exception:
        sys.exit(0)  # the core is gone
    if i == 8:
        open(mark, "w").close()
    name = b"".join(bytes([len(l)]) + l for l in (b"n%d" % i, b"r" + rnd.encode(), b"test")) + b"\0"
    u.sendto(struct.pack(">HHHHHH", i, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1), ("127.0.0.1", dns))
    try:
        u.recv(512)
    except Exception:
        pass
)PY";

// Killed mid-write, round after round: storage writes and fake-IP allocations run while
// the core gets SIGKILL at a random moment. Every start after finds a valid file (no
// invalid-file line), the stored choice, and only valid JSON under the storage keys.
TEST(CacheFileOnTheCore, KilledMidWriteTheFileStaysValid) {
  if (!core::testsupport::Have("curl")) GTEST_SKIP() << "curl is missing";
  Home home("cache-kill");
  {
    core::cachefile::CacheFile file([p = (home.path / "cache.db").string()] { return p; });
    file.SetSelected("G", "REJECT");
  }
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  const uint16_t dns = core::network::testing::FreeLoopbackPort();
  const std::string config = "external-controller: 127.0.0.1:" + Port(api) +
                             "\nprofile:\n  store-fake-ip: true\ndns:\n  enable: true\n  listen: 127.0.0.1:" +
                             Port(dns) + "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                             "  nameserver: [127.0.0.1:1]\n" + kGroups;
  // The traffic of a round: storage writes of growing size over one kept-alive
  // connection, each followed by a DNS query that takes a fake address (both stored in
  // the file), until the core dies. One process per round, not two per request: the
  // writes come as fast as the core takes them.
  home.Write("load.py", kLoad);
  const std::string load = "/usr/bin/python3 '" + (home.path / "load.py").string() + "' " + Port(api) + " " +
                           Port(dns) + " ";
  std::mt19937 rng(60);
  int stored = 0;  // values found after a kill: the rounds did write
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Started core(home, config);
    ASSERT_TRUE(core.ok);
    EXPECT_EQ(core.link->proc.Out().find("remove invalid cache file"), std::string::npos);
    EXPECT_EQ(Now(*core.link, "G"), "REJECT");
    ASSERT_TRUE(core_process::PortIs(api, true));
    // The eight keys in one curl, each answer on a line of its own.
    std::string urls;
    for (int k = 0; k < 8; ++k) urls += " http://127.0.0.1:" + Port(api) + "/storage/k" + std::to_string(k);
    std::istringstream answers(core::testsupport::ShOut("curl -s -m 5 -w '\\n'" + urls));
    int k = 0;
    for (std::string got; std::getline(answers, got); ++k) {
      EXPECT_TRUE(nlohmann::json::accept(got)) << "k" << k << ": " << got.substr(0, 80);
      stored += got != "null";
    }
    EXPECT_EQ(k, 8);
    // The kill comes at a random moment once every key has been written once, so that
    // each round writes however slowly a loaded machine starts the traffic.
    const std::filesystem::path mark = home.path / ("wrote-" + std::to_string(round));
    core_process::Core traffic({"-c", load + std::to_string(round) + " '" + mark.string() + "'"}, "/bin/sh");
    for (int wait = 0; wait < 1000 && !std::filesystem::exists(mark); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
    ::kill(core.link->proc.pid, SIGKILL);
    core.link->proc.Wait();
  }
  EXPECT_GT(stored, 30);
}

}  // namespace cache_file_test
