// The "dns" outbound end to end: dig over TCP to a loopback port whose
// connections the tunnel routes to the outbound, and dig over UDP through the
// UDP port forward and the tunnel's UDP path, answered by the installed DNS
// service (the resolver and handler chain with dnsmasq upstream; SERVFAIL
// without one).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "core/adapter/parser.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/enhancer.h"
#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/common/network/loopback_testing.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/rules/parser.h"
#include "tests/dns/peers.h"
#include "tests/support/dns_query.h"
#include "core/tunnel/testing.h"
#include "tests/tunnel/fixture.h"
#include "tests/support/wait.h"

namespace core::tunnel::testing {
namespace dns_outbound_test {

namespace rt = core::runtime;

class FixedService final : public resolver::Service {
 public:
  rt::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
    dnsmsg::Msg r;
    r.SetReply(q);
    r.answer.push_back(dnsmsg::NewA(q.question[0].name, 60, netip::Addr::From4({192, 0, 2, 53})));
    co_return r;
  }
};

// Every connection accepted is handed to the tunnel as a flow to 127.0.0.2:53.
network::awaitable<void> Forward(std::shared_ptr<network::TCPListener> l, std::shared_ptr<tunnel::Tunnel> t) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    network::ConnPtr conn = *c;
    auto one = [conn, t]() -> network::awaitable<void> {
      auto [in, md] = inbound::NewSocket(socks5::ParseAddr("127.0.0.2:53"), conn, constant::TUNNEL);
      co_await t->HandleTCPConn(in, md);
    };
    rt::Spawn(rt::MakeStrand(), one);
  }
}

std::string Dig(uint16_t port, const std::string& name, bool tcp = true) {
  const std::string cmd =
      Sprintf("dig %s +tries=1 +time=5 -p %d @127.0.0.1 %s A 2>&1", tcp ? "+tcp" : "+notcp", port, name);
  return dnstest::Capture(cmd);
}

RuleList ParseRules(const std::vector<std::string>& lines) {
  RuleList out;
  for (const std::string& line : lines) {
    rules::common::RulePayload p = rules::common::ParseRulePayload(line, true);
    auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
    EXPECT_TRUE(r) << line;
    if (r) out.push_back(*r);
  }
  return out;
}

// A running tunnel counting in manager, with the "dns" outbound "dns-out" and DIRECT,
// and these rules; null (the failure reported) if the outbound was not made.
std::shared_ptr<tunnel::Tunnel> DnsTunnel(statistic::Manager& manager, RuleList rules) {
  auto t = std::make_shared<tunnel::Tunnel>();
  t->SetManager(&manager);
  auto dnsOut = adapter::ParseProxy(structure::Value(structure::Map{{"name", "dns-out"}, {"type", "dns"}}));
  EXPECT_TRUE(dnsOut.ok()) << dnsOut.error().Text();
  if (!dnsOut.ok()) return nullptr;
  tunnel::ProxyMap proxies{{"dns-out", *dnsOut}, {"DIRECT", std::make_shared<AsProxy>(outbound::NewDirect())}};
  rt::RunSync(t->UpdateProxies(proxies, {}));
  rt::RunSync(t->UpdateRules(std::move(rules), {}, {}));
  t->OnRunning();
  return t;
}

TEST(DnsOutboundThroughTheTunnel, DigOverTCP) {
  if (::access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is not installed (scripts/setup.sh installs it)";
  statistic::Manager& manager = KeptManager();
  auto t = DnsTunnel(manager, {std::make_shared<SuffixRule>(constant::MATCH, "", "dns-out")});
  ASSERT_TRUE(t);
  std::shared_ptr<network::TCPListener> listener;
  rt::RunSync([&]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = network::TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    listener = *l;
  });
  rt::Spawn(rt::MakeStrand(), Forward(listener, t));

  // No DNS service: the answer is a server failure.
  const std::string fail = Dig(listener->Port(), "a.example.test");
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;

  resolver::CoreDNSService.Store(std::make_shared<FixedService>());
  const std::string ok = Dig(listener->Port(), "b.example.test");
  resolver::CoreDNSService.Store(nullptr);
  EXPECT_NE(ok.find("status: NOERROR"), std::string::npos) << ok;
  EXPECT_NE(ok.find("b.example.test.\t\t60\tIN\tA\t192.0.2.53"), std::string::npos) << ok;

  listener->Close();
  ::core::testsupport::WaitUntil([&]() -> bool { return manager.Count() == 0; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(5));
}

// Datagrams of a loopback socket are written to the outbound's packet flow, its
// answers go back to their senders (the UDP path of the outbound without the tunnel's).
network::awaitable<void> Queries(std::shared_ptr<network::UDPConn> s, constant::PacketConnPtr pc) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await s->ReadFrom(b);
    if (r.err) co_return;
    co_await pc->WriteTo(std::span(b.data(), r.n), r.addr);
  }
}
network::awaitable<void> Answers(std::shared_ptr<network::UDPConn> s, constant::PacketConnPtr pc) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await pc->ReadFrom(b);
    if (r.err) co_return;
    co_await s->WriteTo(std::span(b.data(), r.n), r.addr);
  }
}

TEST(DnsOutboundPacketFlow, DigOverUDP) {
  if (::access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is not installed (scripts/setup.sh installs it)";
  auto dnsOut = adapter::ParseProxy(structure::Value(structure::Map{{"name", "dns-out"}, {"type", "dns"}}));
  ASSERT_TRUE(dnsOut.ok());
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "dns.example.test";
  m->DstPort = 53;
  auto pc = rt::RunSync((*dnsOut)->ListenPacketContext(Background(), m));
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
  std::shared_ptr<network::UDPConn> sock;
  rt::RunSync([&]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = network::UDPConn::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    sock = *l;
  });
  const uint16_t port = sock->LocalAddr()->GetAddrPort()->Port();
  rt::Spawn(Queries(sock, *pc));
  rt::Spawn(Answers(sock, *pc));

  const std::string fail = Dig(port, "a.example.test", false);
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;
  resolver::CoreDNSService.Store(std::make_shared<FixedService>());
  const std::string ok = Dig(port, "b.example.test", false);
  resolver::CoreDNSService.Store(nullptr);
  EXPECT_NE(ok.find("b.example.test.\t\t60\tIN\tA\t192.0.2.53"), std::string::npos) << ok;
  sock->Close();
  (*pc)->Close();
}


// One client socket on 127.0.0.1 for raw queries. The receive timeout only ends a
// test whose answer never comes; no test waits for it to pass.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool Send(const std::vector<uint8_t>& q) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    return ::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(q.size());
  }
  Result<dnsmsg::Msg> Receive() const {
    std::vector<uint8_t> b(65536);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return Error::New("no answer");
    b.resize(static_cast<size_t>(n));
    return dnsmsg::Msg::Unpack(b);
  }

 private:
  int fd_;
  uint16_t port_;
};

using testsupport::QueryOf;
using testsupport::QueryOfSize;


// dig and raw queries over UDP: the UDP port forward (and a SOCKS5 association)
// hands each datagram to the tunnel, whose rules send the flow to the "dns" outbound.
TEST(DnsOutboundThroughTheTunnel, UDPForwardAndSocksUDPWithTheDnsService) {
  for (const char* p : {"dig", "dnsmasq"}) {
    if (!dnstest::Have(p)) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
  }
  dnstest::Server upstream(dnstest::Server::Kind::kDnsmasq);
  ASSERT_TRUE(upstream.Ok());
  statistic::Manager& manager = KeptManager();
  auto t = DnsTunnel(manager, ParseRules({"DST-PORT,53,dns-out", "MATCH,DIRECT"}));
  ASSERT_TRUE(t);
  auto fwd = listener::tunnel::PacketConn::NewUDP("127.0.0.1:0", "dns.example.test:53", "", t);
  ASSERT_TRUE(fwd) << fwd.error().Text();
  const std::string addr = (*fwd)->Address();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  // No DNS service: a server failure that answers the query's own id.
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send(QueryOf("a.test.", 0xBEEF)));
    auto r = c.Receive();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->id, 0xBEEF);
    EXPECT_TRUE(r->response);
    EXPECT_EQ(r->rcode, dnsmsg::RcodeServerFailure);
    ASSERT_EQ(r->question.size(), 1u);
    EXPECT_EQ(r->question[0].name, "a.test.");
  }
  const std::string fail = Dig(port, "b.test", false);
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;

  // The DNS service: resolver and handler chain, dnsmasq as the nameserver.
  dns::Config cfg;
  cfg.Main = {{"", "127.0.0.1:" + std::to_string(upstream.Port()), "", {}, false, nullptr}};
  auto resolvers = std::make_shared<dns::Resolvers>(dns::NewResolver(cfg));
  // Static hosts answer the long queries below: dnsmasq itself takes no query
  // longer than its EDNS packet size.
  auto table = std::make_shared<resolver::ExactHostsTable>();
  table->Insert("h.example", *resolver::NewHostValue({"192.0.2.55"}));
  auto prevHosts = resolver::StaticHosts.Swap(std::make_shared<const resolver::Hosts>(table));
  dns::EnhancerConfig ec;
  ec.UseHosts = true;
  auto enhancer = dns::NewEnhancer(ec);
  resolver::CoreDNSService.Store(dns::NewService(dns::newHandler(resolvers, *enhancer)));
  // dig's own query, answered by dnsmasq.
  const std::string ok = Dig(port, "a.test", false);
  EXPECT_NE(ok.find("status: NOERROR"), std::string::npos) << ok;
  EXPECT_NE(ok.find("192.0.2.1"), std::string::npos) << ok;

  // A SOCKS5 client's datagram over a UDP association takes the same road.
  {
    std::shared_ptr<listener::socks::Listener> tcp;
    std::shared_ptr<listener::socks::UDPListener> udp;
    uint16_t socksPort = 0;
    for (int i = 0; i < 20 && !udp; ++i) {
      socksPort = network::testing::FreeLoopbackPort();
      listener::config::AuthServer sc;
      sc.Enable = true;
      sc.Listen = "127.0.0.1:" + std::to_string(socksPort);
      auto l = listener::socks::Listener::NewWithConfig(sc, t);
      if (!l) continue;
      auto u = listener::socks::UDPListener::NewUDP(sc.Listen, t);
      if (!u) continue;
      tcp = *l;
      udp = *u;
    }
    ASSERT_TRUE(udp);
    inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
    inbound::SetDisAllowedIPs({});
    const std::string out = dnstest::Capture(std::string("python3 ") + UDP_CLIENT_PY + " " +
                                             std::to_string(socksPort) + " 198.51.100.1 53 dns a.test 2>&1");
    EXPECT_EQ(out, "198.51.100.1:53 192.0.2.1\n");
    udp->Close();
    tcp->Close();
  }

  // 2049 bytes are dropped, 2048 answered: in one flow, the answers that come are
  // those of the 2048-byte query and of the small one after it.
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send(QueryOfSize("h.example.", 2049, 1)));
    ASSERT_TRUE(c.Send(QueryOfSize("h.example.", 2048, 2)));
    ASSERT_TRUE(c.Send(QueryOf("h.example.", 3)));
    std::set<uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
      auto r = c.Receive();
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_TRUE(r->response);
      EXPECT_EQ(r->rcode, dnsmsg::RcodeSuccess);
      ASSERT_EQ(r->answer.size(), 1u);
      EXPECT_EQ(r->answer[0].String(), "h.example.\t10\tIN\tA\t192.0.2.55");
      ids.insert(r->id);
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{2, 3}));
    // One more round trip: the long query's answer did not come late either.
    ASSERT_TRUE(c.Send(QueryOf("a.test.", 4)));
    auto r = c.Receive();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->id, 4);
  }
  resolver::CoreDNSService.Store(nullptr);
  resolver::StaticHosts.Store(prevHosts);
  (*fwd)->Close();
}

}  // namespace dns_outbound_test
}  // namespace core::tunnel::testing
