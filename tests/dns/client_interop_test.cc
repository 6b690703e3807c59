// The plain nameserver client against real servers on loopback: dnsmasq and unbound
// over UDP and TCP, the TCP retry of a truncated UDP reply (a large answer, and
// dnsdist answering TC to every UDP query), and a server restarted between queries.
#include <gtest/gtest.h>

#include "core/dns/plain.h"
#include "core/dns/util.h"
#include "tests/dns/peers.h"

namespace {
namespace rt = core::runtime;
using core::Background;
using core::dnsmsg::Msg;
using dnstest::Server;
namespace dnsmsg = core::dnsmsg;

// Each case starts a peer of the parameterised kind, asks it through the plain client and compares
// the decoded addresses with the records that peer serves. The kind also gives the executable
// name, which serves both the skip check and the test's name suffix. Ask builds a fresh client per
// question, while the restart case keeps one client across both of its queries.
const char* Program(Server::Kind k) {
  switch (k) {
    case Server::Kind::kDnsmasq:
      return "dnsmasq";
    case Server::Kind::kUnbound:
      return "unbound";
    default:
      return "dnsdist";
  }
}

Msg Query(const std::string& name, uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

std::vector<std::string> IPs(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& ip : core::dns::msgToIP(m)) out.push_back(ip.String());
  return out;
}

class PlainVsPeer : public ::testing::TestWithParam<Server::Kind> {
 protected:
  void SetUp() override {
    if (!dnstest::Have(Program(GetParam()))) GTEST_SKIP() << Program(GetParam()) << " is not installed";
    // dnsdist is a load balancer without records of its own, so its cases need dnsmasq installed
    // as well.
    if (GetParam() == Server::Kind::kDnsdist && !dnstest::Have("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  }
  // RunSync blocks until the exchange ends, so the client outlives its coroutine; nothing carries
  // over to the next Ask.
  core::Result<Msg> Ask(const std::string& net, const std::string& name, uint16_t type, uint16_t port) {
    auto c = core::dns::newClient("127.0.0.1:" + std::to_string(port), nullptr, net, {}, nullptr, "");
    return rt::RunSync(c->ExchangeContext(Background(), Query(name, type)));
  }
};

TEST_P(PlainVsPeer, UdpAndTcpAnswer) {
  Server server(GetParam());
  ASSERT_TRUE(server.Ok());
  for (const char* net : {"", "udp", "tcp"}) {
    SCOPED_TRACE(net);
    auto a = Ask(net, "a.test.", dnsmsg::TypeA, server.Port());
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(IPs(*a), std::vector<std::string>{"192.0.2.1"});
    EXPECT_FALSE(a->truncated);
    auto aaaa = Ask(net, "a.test.", dnsmsg::TypeAAAA, server.Port());
    ASSERT_TRUE(aaaa.ok()) << aaaa.error().Text();
    EXPECT_EQ(IPs(*aaaa), std::vector<std::string>{"2001:db8::1"});
  }
}

TEST_P(PlainVsPeer, TruncatedUdpReplyIsAskedAgainOverTcp) {
  Server server(GetParam());
  ASSERT_TRUE(server.Ok());
  // 60 addresses do not fit 512 bytes; dnsdist truncates every UDP reply anyway.
  auto raw = dnstest::UdpExchange(server.Port(), *Query("big.test.", dnsmsg::TypeA).Pack(), 5000);
  ASSERT_TRUE(raw.has_value());
  // Shows that a bare UDP question really does come back truncated, so the full answer below
  // cannot have come from that one datagram.
  ASSERT_TRUE(Msg::Unpack(*raw)->truncated);
  auto big = Ask("udp", "big.test.", dnsmsg::TypeA, server.Port());
  ASSERT_TRUE(big.ok()) << big.error().Text();
  EXPECT_FALSE(big->truncated);
  // An A record with a compressed name takes 16 bytes, so 60 of them need 960, well over the 512
  // that plain UDP allows.
  EXPECT_EQ(IPs(*big).size(), 60u);
}

TEST_P(PlainVsPeer, RestartBetweenQueriesIsTransparent) {
  Server server(GetParam());
  ASSERT_TRUE(server.Ok());
  // One client serves both queries, so a connection it may have kept from the first is dead by the
  // second.
  auto c = core::dns::newClient("127.0.0.1:" + std::to_string(server.Port()), nullptr, "tcp", {}, nullptr, "");
  ASSERT_TRUE(rt::RunSync(c->ExchangeContext(Background(), Query("a.test.", dnsmsg::TypeA))).ok());
  ASSERT_TRUE(server.Restart());
  auto again = rt::RunSync(c->ExchangeContext(Background(), Query("a.test.", dnsmsg::TypeA)));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(IPs(*again), std::vector<std::string>{"192.0.2.1"});
}

// The program name becomes the suffix, as in Peers/PlainVsPeer.UdpAndTcpAnswer/dnsmasq, and must
// therefore stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(Peers, PlainVsPeer,
                         ::testing::Values(Server::Kind::kDnsmasq, Server::Kind::kUnbound, Server::Kind::kDnsdist),
                         [](const auto& info) { return std::string(Program(info.param)); });

}  // namespace
