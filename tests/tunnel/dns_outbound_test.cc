// The "dns" outbound end to end: dig over TCP to a loopback port whose
// connections the tunnel routes to the outbound, which answers with the
// installed DNS service (SERVFAIL without one).
#include <gtest/gtest.h>

#include <cstdio>

#include "core/adapter/parser.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/component/resolver/resolver.h"
#include "core/tunnel/testing.h"
#include "tests/tunnel/fixture.h"

namespace core::tunnel::testing {
namespace dns_outbound_test {

namespace rt = core::runtime;

class FixedService final : public resolver::Service {
 public:
  rt::Task<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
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
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(DnsOutboundThroughTheTunnel, DigOverTCP) {
  if (::access("/usr/bin/dig", X_OK) != 0) GTEST_SKIP() << "dig is not installed (scripts/setup.sh installs it)";
  auto t = std::make_shared<tunnel::Tunnel>();
  statistic::Manager& manager = KeptManager();
  t->SetManager(&manager);
  auto dnsOut = adapter::ParseProxy(structure::Value(structure::Map{{"name", "dns-out"}, {"type", "dns"}}));
  ASSERT_TRUE(dnsOut.ok()) << dnsOut.error().Text();
  tunnel::ProxyMap proxies{{"dns-out", *dnsOut}, {"DIRECT", std::make_shared<AsProxy>(outbound::NewDirect())}};
  rt::RunSync(t->UpdateProxies(proxies, {}));
  rt::RunSync(t->UpdateRules({std::make_shared<SuffixRule>(constant::MATCH, "", "dns-out")}, {}, {}));
  t->OnRunning();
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
  for (int i = 0; i < 1000 && manager.Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

}  // namespace dns_outbound_test
}  // namespace core::tunnel::testing
