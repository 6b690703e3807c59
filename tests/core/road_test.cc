// The road of a connection through the real core, where its parts meet: names that
// differ only in letter case, a fake address without record whose name was only
// sniffed, logic rules written with one pair of parentheses, and datagrams of every
// size (none, past the packet buffer, the largest UDP can carry) through a SOCKS5
// UDP association to an echo server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/core/udp_echo.h"
#include "tests/support/dns_query.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace road_test {

using core_process::Home;
using core_process::Link;
using core_process::UDPEcho;
namespace testing = core::network::testing;

// curl with the given arguments: the body, then the status code and curl's exit code.
std::string Curl(const std::string& args) {
  return core::testsupport::ShOut("curl -s -m 10 -w ' %{http_code}' " + args + " 2>&1; echo \" rc=$?\"");
}

const std::string kHello = "hello from nginx\n 200 rc=0\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// An A query to the core's DNS server; the address answered, or "" without one.
std::string QueryA(uint16_t dnsPort, const std::string& name) {
  const std::vector<uint8_t> q = core::testsupport::QueryOf(name, 0x1234);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in server = testing::LoopbackAddress(dnsPort);
  ::sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  uint8_t buf[512];
  const ssize_t n = ::recv(u, buf, sizeof buf, 0);
  ::close(u);
  if (n <= 0) return "";
  auto reply = core::dnsmsg::Msg::Unpack(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  if (!reply || reply->answer.empty()) return "";
  const auto* a = std::get_if<core::dnsmsg::RdataAddr>(&reply->answer[0].data);
  return a ? a->addr.String() : "";
}

// nginx on loopback, and the core with fake-IP DNS, an HTTP sniffer that does not
// override the destination, and the rules under test.
class RoadCore {
 public:
  RoadCore() : home("road-home"), link("r") {
    http = web.NewPort();
    started = web.Start("server { listen 127.0.0.1:" + std::to_string(http) +
                        "; location / { return 200 \"hello from nginx\\n\"; } }\n");
    mixed = testing::FreeLoopbackPort();
    dns = testing::FreeLoopbackPort(SOCK_DGRAM);
    const uint16_t dead = testing::FreeLoopbackPort(SOCK_DGRAM);
    home.Write("config.yaml",
               "mixed-port: " + std::to_string(mixed) + "\nlog-level: debug\n" +
                   "hosts:\n  allowed.test: 127.0.0.1\n  blocked.test: 127.0.0.1\n" +
                   "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dns) +
                   "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                   "  nameserver: [\"127.0.0.1:" + std::to_string(dead) + "\"]\n" +
                   "sniffer:\n  enable: true\n  parse-pure-ip: true\n  override-destination: false\n"
                   "  sniff:\n    HTTP: {ports: [" + std::to_string(http) + "]}\n" +
                   "rules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - MATCH,DIRECT\n"
                   "  - AND,(DOMAIN,never.test),REJECT\n");
  }
  ::testing::AssertionResult Start() {
    if (!started) return ::testing::AssertionFailure() << "nginx did not start";
    return link.Start(home.path, mixed);
  }
  std::string Socks(const std::string& scheme) const {
    return "-x " + scheme + "://127.0.0.1:" + std::to_string(mixed) + " ";
  }

  core::testsupport::Nginx web;
  Home home;
  Link link;
  uint16_t http = 0, mixed = 0, dns = 0;
  bool started = false;
};

TEST(Road, HostNamesMatchRulesWhateverTheirLetterCase) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  RoadCore c;
  ASSERT_TRUE(c.Start());
  const std::string port = std::to_string(c.http);
  // The name as the client wrote it reaches the core (socks5h): rules and hosts
  // compare it without regard to case.
  EXPECT_EQ(Curl(c.Socks("socks5h") + "http://ALLOWED.Test:" + port + "/"), kHello);
  EXPECT_NE(Curl(c.Socks("socks5h") + "http://BLOCKED.TEST:" + port + "/"), kHello);
  EXPECT_TRUE(Logged(c.link, "--> blocked.test:" + port + " match DomainSuffix(blocked.test) using REJECT"))
      << c.link.proc.Out();
  // A sniffed Host header in capitals, for a connection to an address.
  const std::string before = c.link.proc.Out();
  EXPECT_NE(Curl(c.Socks("socks5") + "-H 'Host: Blocked.TEST' http://127.0.0.1:" + port + "/"), kHello);
  EXPECT_TRUE(Logged(c.link, "--> 127.0.0.1:" + port + " match DomainSuffix(blocked.test) using REJECT"))
      << c.link.proc.Out().substr(before.size());
}

TEST(Road, FakeAddressWithoutRecordAndANameOnlySniffedIsGivenUpOnce) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  RoadCore c;
  ASSERT_TRUE(c.Start());
  const std::string port = std::to_string(c.http);
  // The core's own DNS hands out a fake address; a connection to it is routed by
  // its recorded name.
  const std::string fake = QueryA(c.dns, "recorded.test");
  ASSERT_EQ(fake.rfind("198.18.", 0), 0u) << fake;
  (void)Curl(c.Socks("socks5") + "http://" + fake + ":" + port + "/");
  EXPECT_TRUE(Logged(c.link, "--> recorded.test:" + port)) << c.link.proc.Out();

  // An address of the range that was never handed out: the sniffed name (kept for
  // the rules, the destination is not overridden) names nothing to dial.
  const std::string before = c.link.proc.Out();
  EXPECT_NE(Curl(c.Socks("socks5") + "-H 'Host: allowed.test' http://198.18.0.200:" + port + "/"), kHello);
  EXPECT_TRUE(Logged(c.link, "[Metadata PreHandle] failed to sniff a domain for connection"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string after = c.link.proc.Out().substr(before.size());
  EXPECT_EQ(Count(after, "--> 198.18.0.200:" + port + ", give up"), 1u) << after;
  EXPECT_EQ(Count(after, "<nil>"), 0u) << after;
  EXPECT_EQ(Count(after, "dial DIRECT"), 0u) << after;
}

TEST(Road, LogicRuleWithoutInnerRuleIsNamedInAWarning) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  RoadCore c;
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(Logged(c.link,
                     "[Rule] AND,(DOMAIN,never.test),REJECT has no inner rule, so it matches every connection; "
                     "each inner rule needs parentheses of its own, as in AND,((DOMAIN,never.test)),REJECT"))
      << c.link.proc.Out();
}

TEST(Road, DatagramsOfEverySizeCrossAUDPAssociationWhole) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  RoadCore c;
  ASSERT_TRUE(c.Start());
  UDPEcho echo;
  // The association: greeting without authentication, then UDP ASSOCIATE.
  const int ctl = testing::ConnectLoopback(c.mixed, 2);
  ASSERT_GE(ctl, 0);
  char rep[10];
  ASSERT_EQ(::send(ctl, "\x05\x01\x00", 3, 0), 3);
  ASSERT_EQ(::recv(ctl, rep, 2, MSG_WAITALL), 2);
  ASSERT_EQ(::send(ctl, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0), 10);
  ASSERT_EQ(::recv(ctl, rep, 10, MSG_WAITALL), 10);
  ASSERT_EQ(rep[1], 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep + 4, 4);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local = testing::LoopbackAddress(0);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

  std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  header += static_cast<char>(echo.port() >> 8);
  header += static_cast<char>(echo.port() & 0xff);
  // None, a few bytes, past the core's packet buffer, and the largest payload a
  // SOCKS5 datagram over IPv4 can carry (65507 less the 10-byte header).
  std::vector<char> buf(70000);
  for (size_t size : {size_t{5}, size_t{20000}, size_t{65497}, size_t{0}, size_t{7}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    const std::string dgram = header + body;
    ASSERT_EQ(::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay),
              static_cast<ssize_t>(dgram.size()));
    const ssize_t n = ::recv(u, buf.data(), buf.size(), 0);
    EXPECT_EQ(n, static_cast<ssize_t>(dgram.size())) << "the reply was lost or cut short";
    EXPECT_TRUE(n >= 0 && std::string(buf.data(), static_cast<size_t>(n)) == dgram) << "the reply differs";
  }
  ::close(u);
  ::close(ctl);
}

}  // namespace road_test
