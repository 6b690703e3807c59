// A "dhcp://veth-c" nameserver on the real core, which runs inside the client's
// network namespace: dnsmasq in the server's namespace hands out itself as DNS
// server over DHCP and answers a.test; dig asks the core's DNS listener.
#include <gtest/gtest.h>

#include "tests/core/core_process.h"
#include "tests/dns/dhcp_link.h"

namespace {

using namespace core_process;
using core::dhcpinterop::DhcpLink;
using core::dhcpinterop::DnsmasqDhcpCommand;

TEST(DhcpNameserver, TheCoreLearnsItsNameserverFromDHCP) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!core::testsupport::Have("dnsmasq") || !core::testsupport::Have("dig")) GTEST_SKIP() << "dnsmasq or dig missing";
  DhcpLink link;
  ASSERT_TRUE(link.ok());
  core::netnstest::TempDir dir;
  // DHCP must be served before the core starts, hence the wait for dnsmasq's log line.
  core::netnstest::Process dnsmasq(link.server().Exec(DnsmasqDhcpCommand(dir.path())));
  ASSERT_TRUE(core::netnstest::WaitForText(dir.path() + "/log", "DHCP, IP range"));

  // Ports of the core's own namespace, where nothing else listens.
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t dnsPort = core::network::testing::FreeLoopbackPort();
  Home home("dhcp-nameserver");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\ndns:\n  enable: true\n  listen: 127.0.0.1:" +
                                std::to_string(dnsPort) +
                                "\n  nameserver: [dhcp://veth-c]\nrules:\n  - MATCH,DIRECT\n");
  // Listens before the core starts, since the core connects to this path; a socket file is
  // reachable from another network namespace.
  AppSocket app;
  // Core puts the program itself in argv[0], so the list starts at "netns". ip execs the command
  // in its own process, so proc's signals and exit code are the core's.
  Core proc({"netns", "exec", link.client().name(), CORE_PATH, app.path}, "/usr/sbin/ip");
  ASSERT_TRUE(app.Accept()) << proc.Err();
  // The counter lives in the closure, giving ids dhcp0, dhcp1, dhcp2. Unlike Link::Call this
  // returns the whole frame, so the checks below search within it.
  auto call = [&, n = 0](const std::string& method, const std::string& data) mutable {
    std::string id = "dhcp" + std::to_string(n++);
    app.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    return ReplyTo(app.conn, id);
  };
  EXPECT_NE(call("initGorsel", core::json::QuoteString(R"({"home-dir":")" + home.path.string() + R"("})"))
                .find(R"("data":true,"code":0)"),
            std::string::npos);
  EXPECT_NE(call("setupConfig", R"("{}")").find(R"("data":"","code":0)"), std::string::npos) << proc.Err();
  EXPECT_NE(call("startListener", "null").find(R"("data":true,"code":0)"), std::string::npos) << proc.Err();

  std::string answer;
  // Each try takes at most about 2.2 s (dig's 2 s and the pause), so 20 tries end within about 44
  // s.
  for (int i = 0; i < 20 && answer != "10.77.0.42\n"; ++i) {
    answer = core::testsupport::ShOut(link.client().Exec("dig +short +time=2 +tries=1 -p " + std::to_string(dnsPort) +
                                        " @127.0.0.1 a.test A"));
    if (answer != "10.77.0.42\n") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answer, "10.77.0.42\n") << proc.Err();
  ::shutdown(app.conn, SHUT_RDWR);
  // Wait clears the pid, so the destructor sends no SIGTERM; death by a signal would give 128 plus
  // its number.
  EXPECT_EQ(proc.Wait(), 0) << proc.Err();
}

}  // namespace
