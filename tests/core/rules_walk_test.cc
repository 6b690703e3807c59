// The rule walk on the real core: a long configuration whose runs of domain and
// port rules are answered by indexes, a logic rule with a process rule inside
// (the real lookup of curl's socket), and a final MATCH. curl reaches nginx
// through the mixed port; the connections the core pushes name the rule that
// chose their way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "tests/core/core_process.h"
#include "tests/support/nginx.h"

namespace {

using core_process::Core;
using core_process::Curl;
using core_process::Home;

// Waits for a pushed connection that went through `chain` by the rule `rule`.
bool Pushed(const Core& ctl, const std::string& chain, const std::string& rule) {
  const std::string want = R"("chains":[")" + chain + R"("],"providerChains":[""],)" + rule;
  for (int i = 0; i < 500; i++) {
    if (ctl.Out().find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RulesWalk, LongListLogicAndProcessRulesOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(webPort) +
                        "; location / { return 200 \"hello from nginx\\n\"; } }\n"));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  std::string rules = "rules:\n";
  for (int i = 0; i < 3000; ++i) {
    rules += i % 3 == 0   ? "  - DOMAIN-SUFFIX,s" + std::to_string(i) + ".test,REJECT\n"
             : i % 3 == 1 ? "  - DOMAIN,d" + std::to_string(i) + ".test,REJECT\n"
                          : "  - DOMAIN-KEYWORD,kw" + std::to_string(i) + "q,REJECT\n";
  }
  rules += "  - DST-PORT,1-2,REJECT\n"
           "  - AND,((DOMAIN,proc.test),(PROCESS-NAME,curl)),REJECT\n"
           "  - DOMAIN-SUFFIX,proc.test,DIRECT\n"
           "  - DOMAIN-SUFFIX,s1500.test,DIRECT\n"  // shadowed by the earlier s1500.test
           "  - MATCH,DIRECT\n";
  Home home("rules-walk-test");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nhosts:\n  proc.test: 127.0.0.1\n  "
                            "x.s1500.test: 127.0.0.1\n  kw2999q.test: 127.0.0.1\n" + rules);
  Core ctl({"--core", CORE_PATH, "--home", home.path.string()}, CORECTL_PATH);
  ASSERT_TRUE(ctl.Listening(mixed)) << ctl.Out() << ctl.Err();
  const std::string proxy = "socks5h://127.0.0.1:" + std::to_string(mixed);
  const std::string port = ":" + std::to_string(webPort) + "/";

  // Past every rule: MATCH.
  EXPECT_EQ(Curl(proxy, "http://127.0.0.1" + port), "hello from nginx\n 200 rc=0");
  EXPECT_TRUE(Pushed(ctl, "DIRECT", R"("rule":"Match","rulePayload":"")")) << ctl.Out();
  // The first of two suffix rules that match, from the middle of the run.
  EXPECT_EQ(Curl(proxy, "http://x.s1500.test" + port), " 000 rc=52");
  EXPECT_TRUE(Pushed(ctl, "REJECT", R"("rule":"DomainSuffix","rulePayload":"s1500.test")")) << ctl.Out();
  // The last keyword of the run.
  EXPECT_EQ(Curl(proxy, "http://kw2999q.test" + port), " 000 rc=52");
  EXPECT_TRUE(Pushed(ctl, "REJECT", R"("rule":"DomainKeyword","rulePayload":"kw2999q")")) << ctl.Out();
  // curl's own socket is found, so the logic rule takes it.
  EXPECT_EQ(Curl(proxy, "http://proc.test" + port), " 000 rc=52");
  EXPECT_TRUE(Pushed(ctl, "REJECT", R"x("rule":"AND","rulePayload":"((Domain,proc.test) \u0026\u0026 (ProcessName,curl))")x"))
      << ctl.Out();
  EXPECT_NE(ctl.Out().find(R"("process":"curl")"), std::string::npos) << ctl.Out();
}

}  // namespace
