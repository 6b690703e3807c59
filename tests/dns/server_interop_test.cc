// The core's DNS server on loopback, asked by dig and kdig over UDP and TCP: static
// hosts, fake-IP answers, real answers recorded for mapping, and the resolver with
// unbound as the main nameserver and dnsmasq as the fallback behind an address
// filter. Replies are also read as raw bytes for their flags and TTLs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/log/log.h"
#include "tests/dns/peers.h"

namespace dns_server_test {
namespace rt = core::runtime;
namespace dnsmsg = core::dnsmsg;
namespace dns = core::dns;
namespace resolver = core::resolver;
using core::netip::ParseAddr;
using dnstest::Server;

struct Answer {
  std::string name;
  uint32_t ttl = 0;
  std::string type;
  std::string data;
};

// What dig or kdig printed: the status, the header flags and the answer records.
struct ToolReply {
  std::string status;
  std::string flags;
  std::vector<Answer> answers;
  std::string raw;
};

ToolReply Ask(const std::string& tool, uint16_t port, const std::string& name, const std::string& type, bool tcp) {
  std::string cmd = tool + " @127.0.0.1 -p " + std::to_string(port) + " " + name + " " + type;
  cmd += tool == "dig" ? " +tries=1 +time=5 +nocookie" : " +retry=0 +time=5";
  if (tcp) cmd += " +tcp";
  ToolReply r;
  r.raw = dnstest::Capture(cmd + " 2>&1");
  std::smatch m;
  if (std::regex_search(r.raw, m, std::regex(R"(status: ([A-Z]+))"))) r.status = m[1];
  if (std::regex_search(r.raw, m, std::regex(R"([Ff]lags: ([a-z ]*);)"))) r.flags = m[1];
  // Answer lines: name, TTL, class, type, data; only inside the answer section.
  bool inAnswer = false;
  std::istringstream lines(r.raw);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ANSWER SECTION") != std::string::npos) {
      inAnswer = true;
      continue;
    }
    if (line.empty() || line[0] == ';') {
      if (inAnswer && (line.empty() || line.find("SECTION") != std::string::npos)) inAnswer = false;
      continue;
    }
    if (!inAnswer) continue;
    if (std::regex_match(line, m, std::regex(R"((\S+)\s+(\d+)\s+IN\s+(\S+)\s+(.*))"))) {
      r.answers.push_back({m[1], static_cast<uint32_t>(std::stoul(m[2])), m[3], m[4]});
    }
  }
  return r;
}

// The reply as bytes, for a query without EDNS.
std::vector<uint8_t> Raw(uint16_t port, const std::string& name, uint16_t type) {
  dnsmsg::Msg q;
  q.SetQuestion(name, type);
  auto out = dnstest::UdpExchange(port, *q.Pack(), 5000);
  return out.value_or(std::vector<uint8_t>{});
}

// TTL of the first answer: it follows the question and the answer's compressed owner.
uint32_t FirstAnswerTTL(const std::vector<uint8_t>& wire, const std::string& name) {
  size_t qname = name.size() + 1;  // "a.b." -> 1a1b0: one byte more than the text
  size_t at = 12 + qname + 4 + 2 + 4;
  if (wire.size() < at + 4) return 0;
  return (uint32_t{wire[at]} << 24) | (uint32_t{wire[at + 1]} << 16) | (uint32_t{wire[at + 2]} << 8) | wire[at + 3];
}

struct SuffixMatcher final : core::constant::DomainMatcher {
  std::vector<std::string> suffixes;
  bool MatchDomain(std::string_view d) const override {
    for (const auto& s : suffixes) {
      if (d.size() >= s.size() && d.substr(d.size() - s.size()) == s) return true;
    }
    return false;
  }
};
struct PrefixIpMatcher final : core::constant::IpMatcher {
  core::netip::Prefix p = *core::netip::ParsePrefix("198.51.100.0/24");
  bool MatchIp(const core::netip::Addr& ip) const override { return p.Contains(ip); }
};

class DnsServerVsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"dig", "kdig", "unbound", "dnsmasq"}) {
      if (!dnstest::Have(p)) GTEST_SKIP() << p << " is not installed";
    }
    unbound_.emplace(Server::Kind::kUnbound);
    dnsmasq_.emplace(Server::Kind::kDnsmasq);
    ASSERT_TRUE(unbound_->Ok() && dnsmasq_->Ok());

    auto table = std::make_shared<resolver::ExactHostsTable>();
    table->Insert("h.example", *resolver::NewHostValue({"192.0.2.55"}));
    prevHosts_ = resolver::StaticHosts.Swap(std::make_shared<const resolver::Hosts>(table));

    dns::Config cfg;
    cfg.Main = {{"", "127.0.0.1:" + std::to_string(unbound_->Port()), "", {}, false, nullptr}};
    cfg.Fallback = {{"", "127.0.0.1:" + std::to_string(dnsmasq_->Port()), "", {}, false, nullptr}};
    cfg.FallbackIPFilter = {std::make_shared<PrefixIpMatcher>()};
    resolvers_ = std::make_shared<dns::Resolvers>(dns::NewResolver(cfg));

    dns::EnhancerConfig ec;
    ec.EnhancedMode = dns::DNSMode::FakeIP;
    ec.FakeIPPool = *core::fakeip::Pool::New(*core::netip::ParsePrefix("198.18.0.1/16"), 0, false);
    auto skipper = std::make_shared<core::fakeip::Skipper>();
    auto real = std::make_shared<SuffixMatcher>();
    real->suffixes = {"test", "invalid"};
    skipper->Host = {real};
    ec.FakeIPSkipper = skipper;
    ec.FakeIPTTL = 7;
    ec.UseHosts = true;
    enhancer_ = dns::NewEnhancer(ec);
    port_ = dnstest::FreePort();
    ASSERT_NE(port_, 0);
    addr_ = "127.0.0.1:" + std::to_string(port_);
    dns::ReCreateServer(addr_, dns::NewService(dns::newHandler(resolvers_, *enhancer_)));
    ASSERT_TRUE(dns::CurrentServer());
    ASSERT_FALSE(dns::CurrentServer()->UDPAddr().empty());
    ASSERT_FALSE(dns::CurrentServer()->TCPAddr().empty());
  }
  void TearDown() override {
    dns::ReCreateServer("", nullptr);
    if (prevHosts_) resolver::StaticHosts.Store(prevHosts_);
  }

  std::optional<Server> unbound_, dnsmasq_;
  std::shared_ptr<const resolver::Hosts> prevHosts_;
  std::shared_ptr<dns::Resolvers> resolvers_;
  std::shared_ptr<dns::ResolverEnhancer> enhancer_;
  uint16_t port_ = 0;
  std::string addr_;
};

const char* kTools[] = {"dig", "kdig"};

TEST_F(DnsServerVsTools, HostsAnswerWithTtlTen) {
  for (const char* tool : kTools) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(tool) + (tcp ? " tcp" : " udp"));
      auto r = Ask(tool, port_, "h.example", "A", tcp);
      EXPECT_EQ(r.status, "NOERROR") << r.raw;
      EXPECT_EQ(r.flags, "qr aa rd ra");
      ASSERT_EQ(r.answers.size(), 1u) << r.raw;
      EXPECT_EQ(r.answers[0].ttl, 10u);
      EXPECT_EQ(r.answers[0].data, "192.0.2.55");
    }
  }
  auto wire = Raw(port_, "h.example.", dnsmsg::TypeA);
  ASSERT_GE(wire.size(), 12u);
  EXPECT_EQ(wire[2], 0x85);  // QR, AA, RD
  EXPECT_EQ(wire[3], 0x80);  // RA, NOERROR
  EXPECT_EQ(FirstAnswerTTL(wire, "h.example."), 10u);
}

TEST_F(DnsServerVsTools, FakeIPAnswersAndHttpsIsEmpty) {
  std::string first;
  for (const char* tool : kTools) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(tool) + (tcp ? " tcp" : " udp"));
      auto r = Ask(tool, port_, "fake.example", "A", tcp);
      EXPECT_EQ(r.status, "NOERROR") << r.raw;
      EXPECT_EQ(r.flags, "qr aa rd ra");
      ASSERT_EQ(r.answers.size(), 1u) << r.raw;
      EXPECT_EQ(r.answers[0].ttl, 7u);
      if (first.empty()) first = r.answers[0].data;
      EXPECT_EQ(r.answers[0].data, first);  // the same name keeps its address
      auto https = Ask(tool, port_, "fake.example", "HTTPS", tcp);
      EXPECT_EQ(https.status, "NOERROR") << https.raw;
      EXPECT_TRUE(https.answers.empty()) << https.raw;
      // IPv6 is off: AAAA is answered empty, without upstream.
      auto aaaa = Ask(tool, port_, "fake.example", "AAAA", tcp);
      EXPECT_EQ(aaaa.status, "NOERROR");
      EXPECT_TRUE(aaaa.answers.empty());
    }
  }
  auto ip = ParseAddr(first);
  ASSERT_TRUE(ip.ok()) << first;
  EXPECT_TRUE(enhancer_->IsFakeIP(*ip));
  EXPECT_EQ(enhancer_->FindHostByIP(*ip), std::optional<std::string>("fake.example"));
  auto wire = Raw(port_, "fake.example.", dnsmsg::TypeA);
  ASSERT_GE(wire.size(), 12u);
  EXPECT_EQ(wire[2], 0x85);
  EXPECT_EQ(wire[3], 0x80);
  EXPECT_EQ(FirstAnswerTTL(wire, "fake.example."), 7u);
}

TEST_F(DnsServerVsTools, ResolverAnswersAreMappedAndFilteredAnswersGoToTheFallback) {
  for (const char* tool : kTools) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(tool) + (tcp ? " tcp" : " udp"));
      auto a = Ask(tool, port_, "a.test", "A", tcp);
      EXPECT_EQ(a.status, "NOERROR") << a.raw;
      EXPECT_EQ(a.flags, "qr aa rd ra");
      ASSERT_EQ(a.answers.size(), 1u) << a.raw;
      EXPECT_EQ(a.answers[0].data, "192.0.2.1");
      EXPECT_LE(a.answers[0].ttl, 300u);
      EXPECT_GE(a.answers[0].ttl, 290u);
      // unbound answers 198.51.100.50, which the filter sends to dnsmasq.
      auto fb = Ask(tool, port_, "fb.test", "A", tcp);
      ASSERT_EQ(fb.answers.size(), 1u) << fb.raw;
      EXPECT_EQ(fb.answers[0].data, "203.0.113.50");
      // Not an address question: straight from unbound.
      auto mx = Ask(tool, port_, "m.test", "MX", tcp);
      ASSERT_EQ(mx.answers.size(), 1u) << mx.raw;
      EXPECT_EQ(mx.answers[0].data, "10 mail.a.test.");
    }
  }
  EXPECT_EQ(enhancer_->FindHostByIP(*ParseAddr("192.0.2.1")), std::optional<std::string>("a.test"));
  EXPECT_EQ(enhancer_->FindHostByIP(*ParseAddr("203.0.113.50")), std::optional<std::string>("fb.test"));
}

TEST_F(DnsServerVsTools, LargeAnswersAreTruncatedToTheClientsSize) {
  // 60 addresses: over 512 bytes, within dig's EDNS size and TCP.
  auto wire = Raw(port_, "big.test.", dnsmsg::TypeA);
  ASSERT_GE(wire.size(), 12u);
  EXPECT_LE(wire.size(), 512u);
  EXPECT_EQ(wire[2] & 0x02, 0x02);  // TC
  auto udp = Ask("dig", port_, "big.test", "A", false);
  EXPECT_EQ(udp.answers.size(), 60u) << udp.raw;
  auto tcp = Ask("kdig", port_, "big.test", "A", true);
  EXPECT_EQ(tcp.answers.size(), 60u) << tcp.raw;
}

TEST_F(DnsServerVsTools, FailingUpstreamIsServfail) {
  // unbound refuses names outside test., dnsmasq has no upstream for them.
  for (const char* tool : kTools) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(tool) + (tcp ? " tcp" : " udp"));
      auto r = Ask(tool, port_, "nothing.invalid", "A", tcp);
      EXPECT_EQ(r.status, "SERVFAIL") << r.raw;
      EXPECT_TRUE(r.answers.empty());
    }
  }
  // Not an address question: unbound alone, which refuses it.
  auto wire = Raw(port_, "nothing.example.", dnsmsg::TypeTXT);
  ASSERT_GE(wire.size(), 12u);
  EXPECT_EQ(wire[3] & 0x0F, dnsmsg::RcodeServerFailure);
}

TEST_F(DnsServerVsTools, SameAddressSwitchesTheServiceOnOpenSockets) {
  auto before = dns::CurrentServer();
  std::string udp = before->UDPAddr();
  dns::EnhancerConfig normal;  // no hosts, no fake addresses
  dns::ReCreateServer(addr_, dns::NewService(dns::newHandler(resolvers_, *dns::NewEnhancer(normal))));
  EXPECT_EQ(dns::CurrentServer(), before);
  EXPECT_EQ(dns::CurrentServer()->UDPAddr(), udp);
  auto r = Ask("dig", port_, "h.example", "A", false);
  EXPECT_EQ(r.status, "SERVFAIL") << r.raw;  // hosts are off now: unbound refuses it
}

// The UDP sockets bound to 127.0.0.1:port, from the kernel's table.
int UdpSocketsOn(uint16_t port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string slot, local;
    f >> slot >> local;
    if (local == want) ++n;
  }
  return n;
}

TEST_F(DnsServerVsTools, OneUdpSocketPerThreadAndEveryClientIsAnswered) {
  const int threads = static_cast<int>(rt::ThreadCount());
  ASSERT_GT(threads, 0);
  EXPECT_EQ(UdpSocketsOn(port_), threads);
  // Each socket on a thread of its own.
  EXPECT_EQ(dns::CurrentServer()->UDPThreads(), static_cast<size_t>(threads));
  // Clients from many source ports land on different sockets; each is answered, by
  // the fast path (fake-IP) and by the full chain (a real answer, mapped).
  for (int client = 0; client < 4 * threads; ++client) {
    SCOPED_TRACE(client);
    auto fake = Raw(port_, "spread.example.", dnsmsg::TypeA);
    ASSERT_GE(fake.size(), 12u);
    EXPECT_EQ(fake[3] & 0x0F, dnsmsg::RcodeSuccess);
    EXPECT_EQ(FirstAnswerTTL(fake, "spread.example."), 7u);
    auto real = Raw(port_, "a.test.", dnsmsg::TypeA);
    ASSERT_GE(real.size(), 12u);
    EXPECT_EQ(real[3] & 0x0F, dnsmsg::RcodeSuccess);
    ASSERT_GE(real.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(real.end() - 4, real.end()), (std::vector<uint8_t>{192, 0, 2, 1}));
  }
  // Another address: the sockets move; stopping closes them all.
  const uint16_t other = dnstest::FreePort();
  dns::ReCreateServer("127.0.0.1:" + std::to_string(other), dns::NewService(dns::newHandler(resolvers_, *enhancer_)));
  EXPECT_EQ(UdpSocketsOn(port_), 0);
  EXPECT_EQ(UdpSocketsOn(other), threads);
  EXPECT_EQ(dns::CurrentServer()->UDPThreads(), static_cast<size_t>(threads));
  auto moved = Raw(other, "spread.example.", dnsmsg::TypeA);
  ASSERT_GE(moved.size(), 12u);
  EXPECT_EQ(moved[3] & 0x0F, dnsmsg::RcodeSuccess);
  dns::ReCreateServer("", nullptr);
  EXPECT_EQ(UdpSocketsOn(other), 0);
}

// Every log line the subscription saw up to now (a marker line ends the list);
// the subscription is closed.
std::vector<std::string> LinesUntilNow(const core::log::Subscription& sub) {
  core::log::Infoln("dns server test done");
  std::vector<std::string> lines;
  for (;;) {
    auto ev = rt::RunSync(sub->Receive());
    if (!ev.has_value()) {
      ADD_FAILURE() << "log subscription ended before the marker";
      break;
    }
    if (ev->Payload == "dns server test done") break;
    lines.push_back(ev->Payload);
  }
  core::log::UnSubscribe(sub);
  return lines;
}

TEST(DnsServerAddress, APortTakenByAPlainSocketIsAnError) {
  // A socket without SO_REUSEPORT on the port: the server must not share it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  auto sub = core::log::Subscribe();
  dns::ReCreateServer("127.0.0.1:" + std::to_string(port), dns::NewService(dns::withResolver(nullptr, false)));
  std::vector<std::string> lines = LinesUntilNow(sub);
  ::close(fd);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Start DNS server(UDP) error: ") && l.find("address already in use") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  ASSERT_TRUE(dns::CurrentServer());
  EXPECT_TRUE(dns::CurrentServer()->UDPAddr().empty());
  dns::ReCreateServer("", nullptr);
}

TEST(DnsServerAddress, PortZeroOpensNothingAndLocalhostBindsLoopback) {
  auto sub = core::log::Subscribe();
  auto svc = dns::NewService(dns::withResolver(nullptr, false));
  dns::ReCreateServer("127.0.0.1:0", svc);
  EXPECT_FALSE(dns::CurrentServer());
  dns::ReCreateServer("no-port", svc);
  EXPECT_FALSE(dns::CurrentServer());

  uint16_t port = dnstest::FreePort();
  dns::ReCreateServer("localhost:" + std::to_string(port), svc);
  ASSERT_TRUE(dns::CurrentServer());
  EXPECT_EQ(dns::CurrentServer()->UDPAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(dns::CurrentServer()->TCPAddr(), "127.0.0.1:" + std::to_string(port));
  // Every address: the server says it answers anyone who can reach it.
  uint16_t open = dnstest::FreePort();
  dns::ReCreateServer("0.0.0.0:" + std::to_string(open), svc);
  std::vector<std::string> lines = LinesUntilNow(sub);
  auto has = [&](const std::string& want) { return std::find(lines.begin(), lines.end(), want) != lines.end(); };
  EXPECT_TRUE(has("Start DNS server error: address no-port: missing port in address"));
  EXPECT_TRUE(has("DNS server(UDP) listening at: 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(has("DNS server(TCP) listening at: 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(has("[DNS Server] listening at 0.0.0.0:" + std::to_string(open) +
                  " answers every client that can reach it, not only this machine"));
  EXPECT_FALSE(has("[DNS Server] listening at localhost:" + std::to_string(port) +
                   " answers every client that can reach it, not only this machine"));
  // A query without a resolver behind the chain is a SERVFAIL, not silence.
  auto wire = Raw(open, "x.example.", dnsmsg::TypeA);
  ASSERT_GE(wire.size(), 12u);
  EXPECT_EQ(wire[3] & 0x0F, dnsmsg::RcodeServerFailure);
  dns::ReCreateServer("", nullptr);
  EXPECT_FALSE(dns::CurrentServer());
}

}  // namespace dns_server_test
