// The core process: its command line, exit codes and the end of its link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/json/json.h"
#include "core/hub/frame.h"
#include "tests/core/core_process.h"
#include "tests/dns/peers.h"
#include "tests/support/nginx.h"

namespace entry_test {

namespace fs = std::filesystem;
using core::hub::EncodeFrame;
using core::hub::ReadFrame;
using core_process::AppSocket;
using core_process::Core;
using core_process::Curl;
using core_process::Home;
using core_process::Link;
using core_process::PortIs;

TEST(Entry, NoArgumentIsAnArgumentsError) {
  Core c({});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.Out(), "Arguments error\n");
}

TEST(Entry, ConnectFailureExitsWithTwo) {
  Core c({"/nonexistent-dir/pipe.sock"});
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_NE(c.Err().find("no such file or directory"), std::string::npos) << c.Err();
  EXPECT_EQ(c.Out(), "");
}

TEST(Entry, AnswersThenExitsQuietlyWhenTheApplicationCloses) {
  AppSocket app;
  Core c({app.path, "ignored"});
  ASSERT_TRUE(app.Accept());
  app.Send(EncodeFrame(R"({"id":"a1","method":"getIsInit","data":null})"));
  auto r = ReadFrame(app.conn);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, R"({"id":"a1","method":"getIsInit","data":false,"code":0})");
  ::shutdown(app.conn, SHUT_RDWR);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Out().find("server read error"), std::string::npos) << c.Out();
}

TEST(Entry, OversizedFrameEndsTheLink) {
  AppSocket app;
  Core c({app.path});
  ASSERT_TRUE(app.Accept());
  app.Send(std::string("\x01\x00\x00\x04", 4));
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Out().find("server read error: IPC frame exceeds 67108864 bytes"), std::string::npos) << c.Out();
}

TEST(Entry, BadPayloadIsLoggedAndTheLinkGoesOn) {
  AppSocket app;
  Core c({app.path});
  ASSERT_TRUE(app.Accept());
  app.Send(EncodeFrame("") + EncodeFrame(R"({"id":"b","method":"forceGc","data":null})"));
  auto r = ReadFrame(app.conn);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"id":"b","method":"forceGc","data":true,"code":0})");
  ::shutdown(app.conn, SHUT_RDWR);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Out().find("server unmarshal error: "), std::string::npos) << c.Out();
  EXPECT_NE(c.Out().find(R"((data: \"\"))"), std::string::npos) << c.Out();
}


// Starts nginx answering "hello from nginx" on a fresh port; the port, 0 if it did not start.
uint16_t StartHello(core::testsupport::Nginx& web) {
  const uint16_t port = web.NewPort();
  if (!web.Start("server { listen 127.0.0.1:" + std::to_string(port) +
                 "; location / { return 200 \"hello from nginx\\n\"; } }\n"))
    return 0;
  return port;
}

TEST(Entry, SetupListenersAndUpdatesOnTheRealCore) {
  Home home("entry-setup");
  const uint16_t a = core::network::testing::FreeLoopbackPort();
  uint16_t b = core::network::testing::FreeLoopbackPort();
  while (b == a) b = core::network::testing::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + std::to_string(a) + "\nrules:\n  - MATCH,DIRECT\n");
  Link link("s");
  ASSERT_TRUE(link.Accept());
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("not initialized","code":0})");
  EXPECT_EQ(link.Init(home.path), R"(true,"code":0})");
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_TRUE(PortIs(a, false));  // closed until the listeners are started
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  EXPECT_TRUE(PortIs(a, true));
  EXPECT_EQ(link.Call("updateConfig", core::json::QuoteString(R"({"mixed-port":)" + std::to_string(b) + "}")),
            R"("","code":0})");
  EXPECT_TRUE(PortIs(b, true));
  EXPECT_TRUE(PortIs(a, false));
  EXPECT_EQ(link.Call("updateConfig", R"("{\"mode\":\"GLOBAL\"}")"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateConfig", R"("{\"mode\":\"sideways\"}")"), R"("invalid mode","code":0})");
  // A port beyond the field's range is refused, not narrowed (2^32 + a would land on a).
  const std::string wide = std::to_string((int64_t{1} << 32) + a);
  EXPECT_EQ(link.Call("updateConfig", core::json::QuoteString(R"({"mixed-port":)" + wide + "}")),
            R"("json: cannot unmarshal number )" + wide +
                R"( into Go struct field UpdateParams.mixed-port of type int","code":0})");
  EXPECT_TRUE(PortIs(b, true));
  EXPECT_TRUE(PortIs(a, false));
  EXPECT_EQ(link.Call("stopListener", "null"), R"(true,"code":0})");
  EXPECT_TRUE(PortIs(b, false));

  // A broken file: the built-in defaults run and the answer is the error.
  home.Write("config.yaml", "mixed-port: [\n");
  std::string answer = link.Call("setupConfig", R"("{}")");
  EXPECT_NE(answer, R"("","code":0})");
  EXPECT_EQ(answer.find("code\":-1"), std::string::npos) << answer;
  std::string proxies = link.Call("getProxies", "null");
  EXPECT_NE(proxies.find(R"("DIRECT":{)"), std::string::npos) << proxies;
  EXPECT_NE(proxies.find(R"("REJECT":{)"), std::string::npos) << proxies;
  EXPECT_EQ(link.Call("validateConfig", core::json::QuoteString((home.path / "config.yaml").string())).substr(0, 1),
            "\"");
  EXPECT_EQ(link.Close(), 0);
}

// Configured groups and a file provider on the real core: traffic follows the select
// group's choice, changeProxy moves it, and the provider's proxies are listed.
TEST(Entry, SelectGroupAndFileProviderOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = StartHello(web);
  ASSERT_NE(webPort, 0);
  Home home("entry-groups");
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  home.Write("listed.yaml",
             "proxies:\n  - {name: file-direct, type: direct}\n"
             "  - {name: file-reject, type: reject}\n");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\n"
                                "proxy-providers:\n  listed:\n    type: file\n    path: ./listed.yaml\n"
                                "proxy-groups:\n"
                                "  - {name: Pick, type: select, proxies: [DIRECT, REJECT]}\n"
                                "  - {name: Listed, type: select, use: [listed]}\n"
                                "rules:\n  - DOMAIN,listed.test,Listed\n  - MATCH,Pick\n");
  Link link("g");
  ASSERT_TRUE(link.Start(home.path, mixed));

  const std::string via = "socks5h://127.0.0.1:" + std::to_string(mixed);
  const std::string page = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  EXPECT_EQ(Curl(via, page), "hello from nginx\n 200 rc=0");
  auto change = [&](const std::string& group, const std::string& proxy) {
    return link.Call("changeProxy", core::json::QuoteString(R"({"group-name":")" + group + R"(","proxy-name":")" +
                                                           proxy + R"("})"));
  };
  EXPECT_EQ(change("Pick", "REJECT"), R"("","code":0})");
  EXPECT_EQ(Curl(via, page), " 000 rc=52");
  EXPECT_EQ(change("Pick", "nowhere"), R"("proxy not exist","code":0})");
  EXPECT_EQ(Curl(via, page), " 000 rc=52");
  EXPECT_EQ(change("Pick", "DIRECT"), R"("","code":0})");
  EXPECT_EQ(Curl(via, page), "hello from nginx\n 200 rc=0");

  // The provider loads in a task of its own; its proxies show once it has.
  std::string proxies;
  for (int i = 0; i < 500; i++) {
    proxies = link.Call("getProxies", "null");
    if (proxies.find(R"("file-reject":{)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(proxies.find(R"("file-direct":{)"), std::string::npos) << proxies;
  EXPECT_NE(proxies.find(R"("file-reject":{)"), std::string::npos) << proxies;
  EXPECT_NE(proxies.find(R"("GLOBAL":{)"), std::string::npos) << proxies;
  EXPECT_NE(proxies.find(R"("now":"DIRECT")"), std::string::npos) << proxies;
  // The provider's first proxy answers for its group; then the second.
  const std::string listed = "http://listed.test:" + std::to_string(webPort) + "/";
  EXPECT_EQ(change("Listed", "file-reject"), R"("","code":0})");
  EXPECT_EQ(Curl(via, listed), " 000 rc=52");
  EXPECT_EQ(link.Close(), 0);
}

// The "dns" section on the real core: its server answers dig from the hosts and from
// a dnsmasq upstream on loopback.
TEST(Entry, DNSServerWithHostsAndUpstreamOnTheRealCore) {
  if (!dnstest::Have("dnsmasq") || !dnstest::Have("dig")) GTEST_SKIP() << "dnsmasq or dig is not installed";
  dnstest::Server upstream(dnstest::Server::Kind::kDnsmasq);
  ASSERT_TRUE(upstream.Ok());
  const uint16_t dnsPort = dnstest::FreePort();
  ASSERT_NE(dnsPort, 0);
  Home home("entry-dns");
  home.Write("config.yaml", "hosts:\n  fixed.test: 192.0.2.77\n"
                            "dns:\n  enable: true\n  listen: 127.0.0.1:" +
                                std::to_string(dnsPort) +
                                "\n"
                                "  use-hosts: true\n  ipv6: true\n  nameserver:\n    - 127.0.0.1:" +
                                std::to_string(upstream.Port()) +
                                "\n"
                                "rules:\n  - MATCH,DIRECT\n");
  Link link("d");
  ASSERT_TRUE(link.Accept());
  EXPECT_EQ(link.Init(home.path), R"(true,"code":0})");
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})") << link.proc.Err();
  const std::string dig = "dig +short +time=5 +tries=1 -p " + std::to_string(dnsPort) + " @127.0.0.1 ";
  EXPECT_EQ(dnstest::Capture(dig + "fixed.test A"), "192.0.2.77\n");
  EXPECT_EQ(dnstest::Capture(dig + "a.test A"), "192.0.2.1\n");
  EXPECT_EQ(dnstest::Capture(dig + "+tcp a.test AAAA"), "2001:db8::1\n");
  EXPECT_EQ(dnstest::Capture(dig + "m.test MX"), "10 mail.a.test.\n");
  EXPECT_EQ(link.Close(), 0);
}

// What the README's main command does: corectl starts the core on a fresh home
// folder; curl reaches nginx through the mixed port by SOCKS5 and by HTTP, and a rule
// sends one host to REJECT.
TEST(RunCore, CurlThroughTheMixedPortAndARejectRule) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = StartHello(web);
  ASSERT_NE(webPort, 0);
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("run-core-test");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nauthentication:\n  - \"alice:s3cret\"\n"
                                "rules:\n  - DOMAIN,blocked.test,REJECT\n  - MATCH,DIRECT\n");
  {
    Core ctl({"--core", CORE_PATH, "--home", home.path.string()}, CORECTL_PATH);
    ASSERT_TRUE(ctl.Listening(mixed)) << ctl.Out() << ctl.Err();
    EXPECT_NE(ctl.Out().find(R"({"id":"2","method":"setupConfig","data":"","code":0})"), std::string::npos) << ctl.Out();

    const std::string m = "alice:s3cret@127.0.0.1:" + std::to_string(mixed);
    const std::string anonymous = "127.0.0.1:" + std::to_string(mixed);
    const std::string page = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    const std::string blocked = "http://blocked.test:" + std::to_string(webPort) + "/";
    EXPECT_EQ(Curl("socks5h://" + m, page), "hello from nginx\n 200 rc=0");
    EXPECT_EQ(Curl("http://" + m, page), "hello from nginx\n 200 rc=0");
    // The configured user is asked for on both protocols of the port.
    EXPECT_EQ(Curl("socks5h://" + anonymous, page), " 000 rc=97");
    EXPECT_EQ(Curl("http://" + anonymous, page).substr(0, 4), " 407");
    // SOCKS: the stream is closed at once; HTTP: the proxy answers 502.
    EXPECT_EQ(Curl("socks5h://" + m, blocked), " 000 rc=52");
    std::string viaHTTP = Curl("http://" + m, blocked);
    EXPECT_TRUE(viaHTTP.size() >= 9 && viaHTTP.substr(viaHTTP.size() - 9) == " 502 rc=0") << viaHTTP;
    // The core pushed the connections it tracked, with the rule that chose REJECT.
    std::string out;
    for (int i = 0; i < 500; i++) {
      out = ctl.Out();
      if (out.find(R"("chains":["REJECT"],"providerChains":[""],"rule":"Domain","rulePayload":"blocked.test")") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(out.find(R"("rule":"Domain","rulePayload":"blocked.test")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("chains":["DIRECT"])"), std::string::npos) << out;
  }
  EXPECT_EQ(web.AccessLog(2).size(), 2u);
}

// A name of the hosts table reached through DIRECT by SOCKS5 (name sent to the core)
// and by HTTP: it goes to the table's address, whether DNS is on (its only name
// server is a closed loopback port, so nothing else could answer) or off.
TEST(Entry, HostsTableNameThroughDirectOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = StartHello(web);
  ASSERT_NE(webPort, 0);
  const uint16_t deadDNS = core::network::testing::FreeLoopbackPort();
  const std::string dnsOn = "dns:\n  enable: true\n  use-hosts: true\n  nameserver: [\"127.0.0.1:" +
                            std::to_string(deadDNS) + "\"]\n";
  const std::string dnsOff = "dns:\n  enable: false\n";
  int served = 0;
  for (const std::string& dns : {dnsOn, dnsOff}) {
    SCOPED_TRACE(dns);
    Home home("entry-hosts");
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\n" + dns +
                                  "hosts:\n  example.test: 127.0.0.1\n  alias.test: example.test\n"
                                  "rules:\n  - MATCH,DIRECT\n");
    Link link("h");
    ASSERT_TRUE(link.Start(home.path, mixed));
    const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
    for (const char* name : {"example.test", "alias.test"}) {
      const std::string page = std::string("http://") + name + ":" + std::to_string(webPort) + "/";
      EXPECT_EQ(Curl("socks5h://" + proxy, page), "hello from nginx\n 200 rc=0") << name;
      EXPECT_EQ(Curl("http://" + proxy, page), "hello from nginx\n 200 rc=0") << name;
      served += 2;
    }
    // With DNS on, a name the table does not have goes to the configured (dead) name
    // server only. (With DNS off it would go to the system's resolver: not asked here.)
    if (dns == dnsOn) {
      const std::string unknown = "http://unknown.test:" + std::to_string(webPort) + "/";
      EXPECT_EQ(Curl("socks5h://" + proxy, unknown).substr(0, 4), " 000");
    }
    EXPECT_EQ(link.Close(), 0);
  }
  EXPECT_EQ(web.AccessLog(served).size(), static_cast<size_t>(served));
}

}  // namespace entry_test
