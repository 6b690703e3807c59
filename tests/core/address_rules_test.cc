// The address rules on the real core: IP-CIDR and IP-SUFFIX on the destination,
// SRC-IP-CIDR on the address curl connects from; a rule without no-resolve looks
// the name up (here in the hosts table) before it tests the address. curl reaches nginx on loopback
// addresses through the mixed port; REJECT refuses, everything else is DIRECT.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace {

using core_process::Core;
using core_process::Home;

// curl's body, status code and exit status, as "body code rc=N".
std::string Curl(const std::string& args) {
  return core::testsupport::ShOut("curl -s -m 10 -w ' %{http_code}' " + args + " 2>&1; printf ' rc=%s' $?");
}

TEST(AddressRules, CidrSuffixAndSourceRulesOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  const std::string p = std::to_string(webPort);
  std::string listen;
  for (int i = 1; i <= 4; ++i) listen += "listen 127.0.0." + std::to_string(i) + ":" + p + "; ";
  ASSERT_TRUE(web.Start("server { " + listen + "location / { return 200 \"served\\n\"; } }\n"));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("address-rules-test");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nhosts:\n  lazy.test: 127.0.0.7\n  fine.test: 127.0.0.1\n"
                                "rules:\n"
                                "  - IP-CIDR,127.0.0.2/32,REJECT,no-resolve\n"
                                "  - IP-CIDR,127.0.0.7/32,REJECT\n"  // resolves the name first
                                "  - IP-SUFFIX,0.0.0.3/8,REJECT,no-resolve\n"
                                "  - SRC-IP-CIDR,127.0.0.5/32,REJECT\n"
                                "  - MATCH,DIRECT\n");
  Core ctl({"--core", CORE_PATH, "--home", home.path.string()}, CORECTL_PATH);
  ASSERT_TRUE(ctl.Listening(mixed)) << ctl.Out() << ctl.Err();
  const std::string socks = "-x socks5h://127.0.0.1:" + std::to_string(mixed);
  const std::string http = "-x http://127.0.0.1:" + std::to_string(mixed);
  auto url = [&](int last) { return " http://127.0.0." + std::to_string(last) + ":" + p + "/"; };

  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {socks + url(1), "served\n 200 rc=0"},
      {socks + url(4), "served\n 200 rc=0"},
      {socks + url(2), " 000 rc=52"},  // IP-CIDR
      {socks + url(3), " 000 rc=52"},  // IP-SUFFIX: last byte 3
      {http + url(4), "served\n 200 rc=0"},
      {"--interface 127.0.0.6 " + socks + url(1), "served\n 200 rc=0"},
      {"--interface 127.0.0.5 " + socks + url(1), " 000 rc=52"},  // SRC-IP-CIDR
      {socks + " http://lazy.test:" + p + "/", " 000 rc=52"},    // looked up, then refused
      {socks + " http://fine.test:" + p + "/", "served\n 200 rc=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Curl(c.args), c.want) << c.args << "\n" << ctl.Out();
  // The rule that refused is named in the connection pushes.
  EXPECT_NE(ctl.Out().find(R"("rule":"IPCIDR","rulePayload":"127.0.0.2/32")"), std::string::npos) << ctl.Out();
  EXPECT_NE(ctl.Out().find(R"("rule":"IPSuffix","rulePayload":"0.0.0.3/8")"), std::string::npos) << ctl.Out();
  EXPECT_NE(ctl.Out().find(R"("rule":"SrcIPCIDR","rulePayload":"127.0.0.5/32")"), std::string::npos) << ctl.Out();
  EXPECT_NE(ctl.Out().find(R"("rule":"IPCIDR","rulePayload":"127.0.0.7/32")"), std::string::npos) << ctl.Out();
}

}  // namespace
