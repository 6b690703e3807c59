// Process rules with real client programs: the rule list is parsed from its text,
// the tunnel looks the client program up by its socket (socket diagnostics and
// /proc), and each program's request to a local HTTP server passes or is refused
// by the rule that names it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/adapter/inbound/inbound.h"
#include "core/listener/http/http.h"
#include "core/listener/socks/socks.h"
#include "core/rules/parser.h"
#include "core/tunnel/process_finder.h"
#include "tests/tunnel/fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core::rules {
namespace process_interop {

using testsupport::ShOut;

using testsupport::HttpServer;

// The rule list from its text lines, as the configuration gives it.
tunnel::RuleList Parse(const std::vector<std::string>& lines) {
  tunnel::RuleList out;
  for (const std::string& line : lines) {
    common::RulePayload p = common::ParseRulePayload(line, true);
    Result<RulePtr> r = ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
    EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Text());
    if (r) out.push_back(*r);
  }
  return out;
}

// The HTTP port's connection handler, counting the connections it still serves:
// the test ends only once the last program's connection is through, so no
// connection task is still at work while the process exits.
network::awaitable<void> ServeCounted(std::shared_ptr<std::atomic<int>> live, network::ConnPtr conn,
                                      constant::InboundHandlerPtr tunnel, listener::auth::AuthStorePtr store,
                                      std::vector<inbound::Addition> adds) {
  co_await listener::http::HandleConn(std::move(conn), std::move(tunnel), std::move(store), std::move(adds));
  live->fetch_sub(1);
}

Result<listener::http::ListenerPtr> CountedHTTP(const listener::auth::AuthServer& config, constant::InboundHandlerPtr tunnel,
                                                std::shared_ptr<std::atomic<int>> live) {
  std::vector<inbound::Addition> additions;
  auto make = [tunnel, live](std::vector<inbound::Addition> adds) -> listener::http::ConnHandler {
    return [tunnel, live, adds](network::ConnPtr conn, listener::auth::AuthStorePtr store) {
      live->fetch_add(1);
      return ServeCounted(live, std::move(conn), tunnel, std::move(store), adds);
    };
  };
  return listener::http::ListenFront(config, "DEFAULT-HTTP", additions, make);
}

TEST(ProcessRulesWithRealClients, CurlRefusedWgetAndSocatRouted) {
  for (const char* p : {"/usr/bin/curl", "/usr/bin/wget", "/usr/bin/socat"}) {
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
  }
  tunnel::InstallSystemProcessFinder();
  inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
  inbound::SetDisAllowedIPs({});
  HttpServer http("served to the program");
  const std::string url = "http://127.0.0.1:" + std::to_string(http.Port()) + "/";

  tunnel::testing::SocksTunnel fixture;  // the real tunnel with DIRECT, REJECT and COMPATIBLE
  // Whatever no process rule names is refused: a program that gets through was
  // routed by its own rule.
  runtime::RunSync(fixture.t->UpdateRules(Parse({"PROCESS-NAME,curl,REJECT", "PROCESS-PATH-WILDCARD,*/socat,DIRECT",
                                                 "PROCESS-NAME,wget,DIRECT", "MATCH,REJECT"}),
                                          {}, {}));
  listener::auth::AuthServer httpCfg;
  httpCfg.Enable = true;
  httpCfg.Listen = "127.0.0.1:0";
  auto live = std::make_shared<std::atomic<int>>(0);
  auto httpPort = CountedHTTP(httpCfg, fixture.t, live);
  ASSERT_TRUE(httpPort) << httpPort.error().Text();
  listener::config::AuthServer socksCfg;
  socksCfg.Enable = true;
  socksCfg.Listen = "127.0.0.1:0";
  auto socksPort = listener::socks::Listener::NewWithConfig(socksCfg, fixture.t);
  ASSERT_TRUE(socksPort) << socksPort.error().Text();
  const std::string proxy = (*httpPort)->Address();
  const std::string socks = (*socksPort)->Address();
  const std::string socksPortNo = socks.substr(socks.rfind(':') + 1);
  const std::string noEnv = "env -u no_proxy -u NO_PROXY -u all_proxy -u ALL_PROXY ";

  // curl through the HTTP port: refused by its rule.
  const std::string curl = ShOut(noEnv + "curl -sS --max-time 20 -x http://" + proxy + " " + url + " 2>&1");
  EXPECT_EQ(curl.find("served to the program"), std::string::npos) << curl;
  // wget through the same port: routed DIRECT.
  const std::string wget =
      ShOut(noEnv + "http_proxy=http://" + proxy + " wget -q -T 20 -t 1 -O - " + url + " 2>&1");
  EXPECT_EQ(wget, "served to the program");
  // socat's SOCKS4A client: routed DIRECT by the path wildcard. The lookup finds
  // established TCP sockets only, so socat must not half-close its side when its
  // input ends (ignoreeof); it ends a second after the server closes.
  const std::string socat = ShOut("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | socat -t 1 -,ignoreeof SOCKS4A:127.0.0.1:127.0.0.1:" +
                                  std::to_string(http.Port()) + ",socksport=" + socksPortNo + " 2>&1");
  EXPECT_NE(socat.find("served to the program"), std::string::npos) << socat;

  // Without the rule that names it, curl gets through (the refusal was the rule's).
  runtime::RunSync(fixture.t->UpdateRules(Parse({"PROCESS-NAME,curl,DIRECT", "MATCH,REJECT"}), {}, {}));
  EXPECT_EQ(ShOut(noEnv + "curl -sS --max-time 20 -x http://" + proxy + " " + url + " 2>&1"), "served to the program");
  (*httpPort)->Close();
  (*socksPort)->Close();
  // The programs have exited; their connections end as the proxy reads their
  // close. A bounded wait on that condition, generous for a loaded machine.
  ::core::testsupport::WaitUntil([&]() -> bool { return live->load() == 0; },
                                 std::chrono::milliseconds(60000), std::chrono::milliseconds(10));
  EXPECT_EQ(live->load(), 0) << "an HTTP proxy connection is still being served";
}

}  // namespace process_interop
}  // namespace core::rules
