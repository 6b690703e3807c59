// The "dns" section as the real core applies it: a config.yaml fragment per row and
// what can be seen from outside (which nameserver was asked, the answer given, the
// page reached through DIRECT), with dnsmasq as the nameserver, nginx behind DIRECT
// and dig as the DNS client, all on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/dns/peers.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace dns_apply_test {

namespace fs = std::filesystem;
using core_process::Home;
using core_process::Curl;
using core_process::Link;
using Bytes = std::vector<uint8_t>;

std::string Port(uint16_t p) { return std::to_string(p); }

// A dnsmasq on a free loopback port that answers only the given address records
// ("name/address" lines) and logs every query it gets.
class LoggedDnsmasq {
 public:
  explicit LoggedDnsmasq(const std::vector<std::string>& records) {
    char tmpl[] = "/tmp/dns-apply.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    port_ = dnstest::FreePort();
    std::string conf = "port=" + std::to_string(port_) +
                       "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-negcache\nlog-queries\n";
    for (const auto& r : records) conf += "address=/" + r + "\n";
    std::ofstream(dir_ + "/dnsmasq.conf") << conf;
    child_.emplace(std::vector<std::string>{"dnsmasq", "-k", "-C", dir_ + "/dnsmasq.conf",
                                            "--pid-file=" + dir_ + "/pid", "--log-facility=" + dir_ + "/log"});
    const Bytes probe{0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
    for (int i = 0; i < 200 && !ok_; ++i) {
      ok_ = dnstest::UdpExchange(port_, probe, 50).has_value();
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LoggedDnsmasq() {
    child_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Ok() const { return ok_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether it was asked for the name's A record.
  bool Asked(const std::string& name) const {
    return core_process::Slurp(dir_ + "/log").find("query[A] " + name + " from") != std::string::npos;
  }
  // The same, waiting a bounded while for the log line (dnsmasq may write it after it answered).
  bool WaitAsked(const std::string& name) const {
    for (int i = 0; i < 300; ++i) {
      if (Asked(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::optional<core::testsupport::Child> child_;
};


std::string Dig(uint16_t port, const std::string& question) {
  return dnstest::Capture("dig +short +time=3 +tries=1 -p " + Port(port) + " @127.0.0.1 " + question);
}

// The core started on a home folder with this config.yaml, listeners up.
struct RunningCore {
  RunningCore(const std::string& name, const std::string& config, uint16_t mixed) : home(name), link(name) {
    home.Write("config.yaml", "mixed-port: " + Port(mixed) + "\n" + config);
    started = link.Start(home.path, mixed);
  }
  ~RunningCore() { link.Close(); }
  Home home;
  Link link;
  ::testing::AssertionResult started = ::testing::AssertionFailure();
};

// A name of /etc/hosts with an IPv4 address other than 127.0.0.2 (and not
// localhost); empty when there is none.
std::string SystemHostsName() {
  std::ifstream in("/etc/hosts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    if (!(words >> addr) || addr.find('.') == std::string::npos || addr == "127.0.0.2") continue;
    while (words >> name) {
      if (name.find("localhost") == std::string::npos && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos)
        return name;
    }
  }
  return {};
}

// DIRECT's names are resolved by the configured DNS: the direct nameservers when
// set, else the main resolver with its policies; never by the system's resolver or
// its hosts file (when "use-system-hosts" is off). direct.test and policy.test only
// the configured nameservers know; a name of /etc/hosts is 127.0.0.2 there, where
// the only page on the second port is.
TEST(DNSApply, DirectNamesGoToTheConfiguredNameservers) {
  if (!dnstest::Have("dnsmasq") || !dnstest::Have("curl") || !core::testsupport::Nginx::Installed())
    GTEST_SKIP() << "dnsmasq, curl or nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t page = web.NewPort();
  uint16_t page2 = core::network::testing::FreeLoopbackPort();
  while (page2 == page) page2 = core::network::testing::FreeLoopbackPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + Port(page) + "; listen 127.0.0.2:" + Port(page2) +
                        "; location / { return 200 \"hello from nginx\\n\"; } }\n"));
  // A name the system's hosts file has (localhost excepted: the core's own hosts table
  // holds it): the configured nameserver gives it 127.0.0.2, where the second port is.
  const std::string systemName = SystemHostsName();
  std::vector<std::string> records{"direct.test/127.0.0.1", "policy.test/127.0.0.1"};
  if (!systemName.empty()) records.push_back(systemName + "/127.0.0.2");
  const uint16_t dead = core::network::testing::FreeLoopbackPort();
  const std::string deadNS = "127.0.0.1:" + Port(dead);

  struct Row {
    const char* what;
    std::function<std::string(const LoggedDnsmasq& ns, const LoggedDnsmasq& other)> config;
    std::string url;      // fetched through the mixed port by HTTP
    std::string name;     // the name the nameserver must be asked
    bool askedOther;      // asked of the second nameserver instead
  };
  const std::string direct = "rules:\n  - MATCH,DIRECT\n";
  const std::string hello = "http://direct.test:" + Port(page) + "/";
  const Row rows[] = {
      {"main nameserver, no direct-nameserver",
       [&](const auto& ns, const auto&) { return "dns:\n  enable: true\n  nameserver: [" + ns.Addr() + "]\n" + direct; },
       hello, "direct.test", false},
      {"nameserver-policy of the main resolver",
       [&](const auto&, const auto& other) {
         return "dns:\n  enable: true\n  nameserver: [" + deadNS + "]\n  nameserver-policy:\n    \"+.policy.test\": " +
                other.Addr() + "\n" + direct;
       },
       "http://policy.test:" + Port(page) + "/", "policy.test", true},
      {"direct-nameserver set",
       [&](const auto& ns, const auto& other) {
         return "dns:\n  enable: true\n  nameserver: [" + ns.Addr() + "]\n  direct-nameserver: [" + other.Addr() +
                "]\n" + direct;
       },
       hello, "direct.test", true},
  };
  std::vector<Row> table(std::begin(rows), std::end(rows));
  if (!systemName.empty()) {
    table.push_back({"a name of the system hosts file, use-system-hosts off",
                     [&](const auto& ns, const auto&) {
                       return "dns:\n  enable: true\n  use-system-hosts: false\n  nameserver: [" + ns.Addr() +
                              "]\n" + direct;
                     },
                     "http://" + systemName + ":" + Port(page2) + "/", systemName, false});
  }
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    LoggedDnsmasq ns(records), other(records);
    ASSERT_TRUE(ns.Ok() && other.Ok());
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    RunningCore core("dns-apply-direct", row.config(ns, other), mixed);
    ASSERT_TRUE(core.started);
    EXPECT_EQ(Curl("http://127.0.0.1:" + Port(mixed), row.url), "hello from nginx\n 200 rc=0")
        << core.link.proc.Err();
    const LoggedDnsmasq& asked = row.askedOther ? other : ns;
    const LoggedDnsmasq& notAsked = row.askedOther ? ns : other;
    EXPECT_TRUE(asked.WaitAsked(row.name));
    EXPECT_FALSE(notAsked.Asked(row.name));
  }
}

// The DNS server's IPv6 answers: on only when the general "ipv6" and the DNS "ipv6"
// are both on; otherwise AAAA questions get an empty answer, in every mode.
TEST(DNSApply, AAAAAnswersNeedBothIPv6Switches) {
  if (!dnstest::Have("dnsmasq") || !dnstest::Have("dig")) GTEST_SKIP() << "dnsmasq or dig is not installed";
  LoggedDnsmasq ns({"a.test/192.0.2.1", "a.test/2001:db8::1"});
  ASSERT_TRUE(ns.Ok());
  struct Row {
    const char* general;
    const char* dns;
    const char* mode;
    std::string aaaa;  // dig +short a.test AAAA
  };
  const Row rows[] = {
      {"true", "true", "redir-host", "2001:db8::1\n"},
      {"false", "true", "redir-host", ""},
      {"true", "false", "redir-host", ""},
      {"false", "false", "redir-host", ""},
      {"false", "true", "normal", ""},
      {"true", "true", "normal", "2001:db8::1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("ipv6: ") + row.general + ", dns.ipv6: " + row.dns + ", " + row.mode);
    const uint16_t dnsPort = dnstest::FreePort();
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    RunningCore core("dns-apply-v6",
                     std::string("ipv6: ") + row.general + "\ndns:\n  enable: true\n  listen: 127.0.0.1:" +
                         Port(dnsPort) + "\n  ipv6: " + row.dns + "\n  enhanced-mode: " + row.mode +
                         "\n  nameserver: [" + ns.Addr() + "]\nrules:\n  - MATCH,DIRECT\n",
                     mixed);
    ASSERT_TRUE(core.started);
    EXPECT_EQ(Dig(dnsPort, "a.test A"), "192.0.2.1\n");
    EXPECT_EQ(Dig(dnsPort, "a.test AAAA"), row.aaaa);
  }
}

// Fake addresses handed out before a reload stay with their names after it, and a new
// name gets a new address instead of one a client still holds. A negative
// "cache-max-size" is taken (it gives the default bound).
TEST(DNSApply, FakeAddressesSurviveAReload) {
  if (!dnstest::Have("dnsmasq") || !dnstest::Have("dig")) GTEST_SKIP() << "dnsmasq or dig is not installed";
  LoggedDnsmasq ns({"a.test/192.0.2.1"});
  ASSERT_TRUE(ns.Ok());
  // With "store-fake-ip" on too: the pools of both configurations share the cache file's
  // mapping.
  for (const char* store : {"false", "true"}) {
    SCOPED_TRACE(std::string("store-fake-ip: ") + store);
    const uint16_t dnsPort = dnstest::FreePort();
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    RunningCore core("dns-apply-fake",
                     std::string("profile:\n  store-fake-ip: ") + store +
                         "\ndns:\n  enable: true\n  listen: 127.0.0.1:" + Port(dnsPort) +
                         "\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n  cache-max-size: -1\n"
                         "  nameserver: [" + ns.Addr() + "]\nrules:\n  - MATCH,DIRECT\n",
                     mixed);
    ASSERT_TRUE(core.started);
    EXPECT_EQ(Dig(dnsPort, "one.test A"), "198.18.0.4\n");
    EXPECT_EQ(Dig(dnsPort, "two.test A"), "198.18.0.5\n");
    for (int reload = 0; reload < 2; ++reload) {
      SCOPED_TRACE(reload);
      ASSERT_EQ(core.link.Call("setupConfig", R"("{}")"), R"("","code":0})") << core.link.proc.Err();
      EXPECT_EQ(Dig(dnsPort, "one.test A"), "198.18.0.4\n");
      EXPECT_EQ(Dig(dnsPort, "two.test A"), "198.18.0.5\n");
    }
    EXPECT_EQ(Dig(dnsPort, "three.test A"), "198.18.0.6\n");
    EXPECT_EQ(Dig(dnsPort, "+tcp one.test A"), "198.18.0.4\n");
  }
}

// One query or message to the server over TCP: the reply, or nothing after timeoutMs.
std::optional<Bytes> TcpExchange(int fd, const Bytes& msg, int timeoutMs) {
  Bytes framed{static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  framed.insert(framed.end(), msg.begin(), msg.end());
  if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
  uint8_t len[2];
  if (::recv(fd, len, 2, MSG_WAITALL) != 2) return std::nullopt;
  Bytes body((static_cast<size_t>(len[0]) << 8) | len[1]);
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return std::nullopt;
  return body;
}

// The core's own DNS server and what is not a plain query: responses are never
// answered (one sent from the server's own address would otherwise loop forever),
// other opcodes get NOTIMP, messages that do not parse FORMERR, and fragments
// without a header nothing.
TEST(DNSApply, TheDNSServerDropsResponsesAndRefusesWhatItCannotServe) {
  if (!dnstest::Have("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  LoggedDnsmasq ns({"a.test/192.0.2.1"});
  ASSERT_TRUE(ns.Ok());
  const uint16_t dnsPort = dnstest::FreePort();
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  RunningCore core("dns-apply-server",
                   "hosts:\n  h.test: 192.0.2.1\ndns:\n  enable: true\n  use-hosts: true\n  listen: 127.0.0.1:" +
                       Port(dnsPort) + "\n  nameserver: [" + ns.Addr() + "]\nrules:\n  - MATCH,DIRECT\n",
                   mixed);
  ASSERT_TRUE(core.started);
  // h.test A with RD, id 0x4242 (flags in bytes 2 and 3): the hosts table answers it
  // at once, so a reply that does not come within the wait is one that never comes.
  const Bytes query{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  auto with = [&](uint8_t flags) {
    Bytes b = query;
    b[2] = flags;
    return b;
  };
  struct Row {
    const char* what;
    Bytes msg;
    int rcode;  // -1: no reply
  };
  const Row rows[] = {
      {"a response", with(0x81), -1},
      {"a response with an answer count", [&] { Bytes b = with(0x85); b[7] = 1; return b; }(), -1},
      {"opcode STATUS", with(0x11), 4},
      {"opcode NOTIFY", with(0x21), 4},
      {"a question cut short", Bytes{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}, 1},
      {"shorter than a header", Bytes{0x42, 0x42, 0x01}, -1},
      {"a plain query", query, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reply = dnstest::UdpExchange(dnsPort, row.msg, row.rcode < 0 ? 300 : 3000);
    if (row.rcode < 0) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    ASSERT_GE(reply->size(), 12u);
    EXPECT_EQ((*reply)[0], 0x42);
    EXPECT_EQ((*reply)[1], 0x42);
    EXPECT_EQ((*reply)[2] & 0x80, 0x80);                         // a response
    EXPECT_EQ((*reply)[2] & 0x78, row.msg.size() > 2 ? row.msg[2] & 0x78 : 0);  // its opcode
    EXPECT_EQ((*reply)[3] & 0x0F, row.rcode);
  }
  // Over TCP the same; a dropped response leaves the connection open for the next query.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(dnsPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_FALSE(TcpExchange(fd, with(0x81), 300).has_value());
  auto notimp = TcpExchange(fd, with(0x11), 3000);
  ASSERT_TRUE(notimp.has_value());
  EXPECT_EQ((*notimp)[3] & 0x0F, 4);
  auto answered = TcpExchange(fd, query, 3000);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ((*answered)[3] & 0x0F, 0);
  EXPECT_EQ(answered->back(), 1);  // the address ends in .1
  ::close(fd);
}

}  // namespace dns_apply_test
