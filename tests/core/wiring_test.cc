// The seams between the core's services on the real core: the core's own downloads
// take the tunnel (under the rules, or the outbound a provider names), and a dial
// that fails on a name the resolver cannot find is not tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/component/resolver/resolver.h"
#include "tests/core/core_process.h"
#include "tests/dns/peers.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace wiring_test {

using core_process::Home;
using core_process::Link;
using namespace std::chrono_literals;
namespace testing = core::network::testing;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Polls a bounded while for the condition.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 10s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// The core initialised on a home folder of its own, with config.yaml set up.
struct Session {
  explicit Session(const std::string& name) : home(name), link("w") {}
  ::testing::AssertionResult Setup(const std::string& yaml) {
    if (!link.Accept()) return ::testing::AssertionFailure() << "the core did not connect";
    if (std::string r = link.Init(home.path); r != R"(true,"code":0})") return ::testing::AssertionFailure() << r;
    home.Write("config.yaml", yaml);
    if (std::string r = link.Call("setupConfig", R"("{}")"); r != R"("","code":0})")
      return ::testing::AssertionFailure() << r << "\n" << Log();
    return ::testing::AssertionSuccess();
  }
  std::string Log() const { return link.proc.Out() + link.proc.Err(); }
  bool HasProxy(const std::string& name) {
    last = link.Call("getProxies", "null");
    return last.find("\"" + name + "\"") != std::string::npos;
  }
  Home home;
  Link link;
  std::string last;  // the last getProxies reply
};

// A proxy provider downloaded from nginx on loopback goes where the rules send the
// core's own connection, or through the outbound its "proxy" names.
TEST(Wiring, ProviderDownloadsGoThroughTheTunnel) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  struct Row {
    const char* name;
    const char* rule;
    const char* proxyKey;  // the provider's "proxy" line, or empty
    bool fetched;
  };
  const Row rows[] = {
      {"refused by the rules", "MATCH,REJECT", "", false},
      {"allowed by the rules", "MATCH,DIRECT", "", true},
      {"named outbound over the rules", "MATCH,REJECT", "    proxy: DIRECT\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::testsupport::Nginx web;
    const uint16_t http = web.NewPort();
    web.WriteFile("html/list.yaml", "proxies:\n  - {name: from-origin, type: direct}\n");
    ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(http) + "; root " + web.Path("html") +
                          "; }\n"));
    const std::string target = "127.0.0.1:" + std::to_string(http);
    Session s("wiring-provider");
    ASSERT_TRUE(s.Setup("log-level: info\nproxy-providers:\n  pp:\n    type: http\n    url: 'http://" + target +
                        "/list.yaml'\n    interval: 3600\n" + row.proxyKey +
                        "proxy-groups:\n  - {name: G, type: select, use: [pp], proxies: [DIRECT]}\n"
                        "rules:\n  - " + row.rule + "\n"));
    const std::string via = row.proxyKey[0] != '\0' ? "--> " + target + " using DIRECT"
                                                   : "--> " + target + " match Match using " +
                                                         std::string(row.fetched ? "DIRECT" : "REJECT");
    // The download is one of the core's own connections on the tunnel.
    EXPECT_TRUE(Eventually([&] { return s.Log().find(via) != std::string::npos; })) << s.Log();
    if (row.fetched) {
      EXPECT_TRUE(Eventually([&] { return s.HasProxy("from-origin"); })) << s.last << "\n" << s.Log();
      EXPECT_GE(web.AccessLog(1).size(), 1u);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(s.HasProxy("from-origin")) << s.Log();
      EXPECT_EQ(web.AccessLog(0).size(), 0u);
    }
    EXPECT_EQ(s.link.Close(), 0) << s.Log();
  }
}

// A name the configured nameserver (unbound on loopback) answers NXDOMAIN for is
// dialed once under DIRECT: the resolver's "couldn't find ip" ends the retry.
TEST(Wiring, AnUnresolvableHostIsDialedOnce) {
  if (!dnstest::Have("unbound") || !dnstest::Have("curl")) GTEST_SKIP() << "unbound or curl is not installed";
  dnstest::Server ns(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(ns.Ok());
  const uint16_t mixed = testing::FreeLoopbackPort();
  Home home("wiring-nx");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nlog-level: info\nipv6: false\n"
                                "dns:\n  enable: true\n  ipv6: false\n  nameserver: [\"127.0.0.1:" +
                                std::to_string(ns.Port()) + "\"]\nrules:\n  - MATCH,DIRECT\n");
  Link link("n");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const std::string out = core::testsupport::ShOut("curl -s -m 10 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                                   std::to_string(mixed) + " http://nx.test/ 2>&1");
  EXPECT_NE(out, "200");
  // One warning per failed attempt.
  const std::string failed = "--> nx.test:80 error:";
  ASSERT_TRUE(Eventually([&] { return link.proc.Out().find(failed) != std::string::npos; })) << link.proc.Out();
  std::this_thread::sleep_for(500ms);  // a retry would come after 10 ms
  EXPECT_EQ(Count(link.proc.Out(), failed), 1u) << link.proc.Out();
  EXPECT_NE(link.proc.Out().find(std::string(core::resolver::ErrIPNotFound.Text())), std::string::npos)
      << link.proc.Out();
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace wiring_test
