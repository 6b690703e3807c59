// DNS over TLS against unbound with a test CA: the pool of 8 under 20 parallel
// queries, a transparent retry after unbound restarts, one connection per query
// with disable-reuse, and certificate verification.
#include <gtest/gtest.h>

#include <atomic>

#include "core/common/runtime/sync.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/dns/dot.h"
#include "core/dns/util.h"
#include "tests/dns/peers.h"

namespace {
namespace rt = core::runtime;
namespace dns = core::dns;
namespace dnsmsg = core::dnsmsg;
using core::Background;
using dnsmsg::Msg;
using dnstest::Server;

Msg Query() {
  Msg q;
  q.SetQuestion("a.test.", dnsmsg::TypeA);
  return q;
}

// Counts dials and, when gated, holds every dial until `gate` dials wait, so that
// that many connections are open at once.
class CountingDialer final : public dns::dnsDialer {
 public:
  // With a gate of 0 the first dial already counts 1, so the event is never set and DialContext
  // skips the wait.
  explicit CountingDialer(int gate) : gate_(gate), inner_(dns::NewDirectDialer(nullptr)) {}
  rt::awaitable<core::Result<core::network::ConnPtr>> DialContext(core::Context ctx, std::string network,
                                                             std::string address) override {
    // Counts before dialing, so an attempt that fails counts too. The dial that brings the count
    // to the gate releases those waiting; with fewer dials than the gate they would stay
    // suspended.
    if (++dials_ == gate_) open_.Set();
    if (gate_ > 0) co_await open_.Wait();
    co_return co_await inner_->DialContext(ctx, network, address);
  }
  int Dials() const { return dials_; }

 private:
  int gate_;
  std::atomic<int> dials_{0};
  rt::Event open_;
  dns::DialerPtr inner_;
};

class DoT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dnstest::Have("unbound")) GTEST_SKIP() << "unbound is not installed";
    core::catest::LeafOptions opt;
    opt.dnsNames = {"dns.test"};
    opt.ips = {"127.0.0.1"};
    leaf_ = core::catest::MakeLeaf(&root_, "dns.test", opt);
    // The server's own certificate has to come first in the PEM chain, with its issuer after it.
    server_.emplace(Server::Kind::kUnbound, Server::Tls{leaf_.CertPEM() + root_.CertPEM(), leaf_.KeyPEM()});
    ASSERT_TRUE(server_->Ok());
  }
  void TearDown() override {
    // AddCertificate changes trust outside the fixture, so it is undone here; otherwise a later
    // test that expects an untrusted root could pass verification.
    core::ca::ResetCertificate();
  }
  void Trust() { ASSERT_FALSE(core::ca::AddCertificate(root_.CertPEM())); }
  std::shared_ptr<dns::dnsOverTLS> Client(dns::Params params = {}, std::shared_ptr<CountingDialer> d = nullptr) {
    return dns::newDoTClient("127.0.0.1:" + std::to_string(server_->TlsPort()), nullptr, params, nullptr, "", d);
  }
  // A failed exchange yields an empty list, so comparing with the expected address checks success
  // and content at once.
  static std::vector<std::string> IPs(const core::Result<Msg>& m) {
    std::vector<std::string> out;
    if (m.ok()) {
      for (const auto& ip : dns::msgToIP(*m)) out.push_back(ip.String());
    }
    return out;
  }

  core::catest::Issued root_ = core::catest::MakeCA("DoT Test Root");
  core::catest::Issued leaf_;
  std::optional<Server> server_;
};

TEST_F(DoT, TwentyParallelQueriesLeaveEightPooledConnections) {
  Trust();
  // The gate equals the number of queries. Without it a fast query could return its connection to
  // the pool for another to reuse, and the dial count would fall below 20. It also shows that the
  // pool size does not limit open connections: if only 8 dials could start, the gate would never
  // open.
  auto dialer = std::make_shared<CountingDialer>(20);
  auto c = Client({}, dialer);
  EXPECT_EQ(c->Address(), "tls://127.0.0.1:" + std::to_string(server_->TlsPort()));
  auto results = rt::RunSync([](std::shared_ptr<dns::dnsOverTLS> c) -> rt::awaitable<std::vector<std::string>> {
    auto wg = std::make_shared<rt::WaitGroup>();
    // Sized up front and never grown, so each coroutine writes its own element without a lock.
    auto out = std::make_shared<std::vector<std::string>>(20);
    for (int i = 0; i < 20; ++i) {
      // Added before the spawn, so that Wait cannot see a count of zero while queries are still to
      // start.
      wg->Add(1);
      rt::Spawn([c, wg, out, i]() -> rt::awaitable<void> {
        auto r = co_await c->ExchangeContext(Background(), Query());
        (*out)[i] = r.ok() ? dns::msgToLogString(*r) : std::string(r.error().Text());
        // Comes after the result is stored, because the vector is read as soon as Wait returns.
        wg->Done();
      });
    }
    co_await wg->Wait();
    co_return *out;
  }(c));
  for (const auto& r : results) EXPECT_EQ(r, "[192.0.2.1] A");
  EXPECT_EQ(dialer->Dials(), 20);
  // All 20 connections were open together; 8 stay idle in the pool and the other 12 are not kept.
  EXPECT_EQ(c->IdleConnections(), 8);
  // The next query reuses a pooled connection.
  EXPECT_EQ(IPs(rt::RunSync(c->ExchangeContext(Background(), Query()))), std::vector<std::string>{"192.0.2.1"});
  // Still 20: the extra query dialed nothing.
  EXPECT_EQ(dialer->Dials(), 20);
  c->ResetConnection();
  EXPECT_EQ(c->IdleConnections(), 0);
}

TEST_F(DoT, RestartedServerIsRetriedTransparently) {
  Trust();
  auto dialer = std::make_shared<CountingDialer>(0);
  auto c = Client({}, dialer);
  ASSERT_EQ(IPs(rt::RunSync(c->ExchangeContext(Background(), Query()))), std::vector<std::string>{"192.0.2.1"});
  // This idle connection is the one the restart breaks; without it the next query would simply
  // dial and no retry would be tested.
  ASSERT_EQ(c->IdleConnections(), 1);
  // The configuration file stays as written, so the TLS port is unchanged and the client's address
  // still holds.
  ASSERT_TRUE(server_->Restart());
  auto again = rt::RunSync(c->ExchangeContext(Background(), Query()));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(IPs(again), std::vector<std::string>{"192.0.2.1"});
  // One dial before the restart and one for the replacement; trying the dead pooled connection
  // costs no dial.
  EXPECT_EQ(dialer->Dials(), 2);
  EXPECT_EQ(c->IdleConnections(), 1);
}

TEST_F(DoT, DisableReuseDialsEveryQuery) {
  Trust();
  auto dialer = std::make_shared<CountingDialer>(0);
  auto c = Client({{"disable-reuse", "true"}}, dialer);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(IPs(rt::RunSync(c->ExchangeContext(Background(), Query()))), std::vector<std::string>{"192.0.2.1"});
  }
  EXPECT_EQ(dialer->Dials(), 3);
  EXPECT_EQ(c->IdleConnections(), 0);
}

TEST_F(DoT, CertificateIsVerifiedUnlessSkipIsExactlyTrue) {
  // The test root is not trusted here.
  for (const char* value : {"True", "1", "false"}) {
    // Values other than the exact string "true" leave verification on, so the handshake fails
    // against the unknown root.
    auto c = Client({{"skip-cert-verify", value}});
    EXPECT_FALSE(rt::RunSync(c->ExchangeContext(Background(), Query())).ok()) << value;
  }
  auto skip = Client({{"skip-cert-verify", "true"}});
  EXPECT_EQ(IPs(rt::RunSync(skip->ExchangeContext(Background(), Query()))), std::vector<std::string>{"192.0.2.1"});
  // Success with default parameters once the root is added shows that the failures above came from
  // the missing trust, not from the server or the leaf.
  Trust();
  EXPECT_EQ(IPs(rt::RunSync(Client()->ExchangeContext(Background(), Query()))), std::vector<std::string>{"192.0.2.1"});
}

TEST(DoTAddress, BracketsV6AndHidesUserInfo) {
  // Only the address text is checked and no query is sent, so these clients need neither the
  // fixture nor a server.
  EXPECT_EQ(dns::newDoTClient("[2001:db8::53]:853", nullptr, {}, nullptr, "")->Address(), "tls://[2001:db8::53]:853");
  EXPECT_EQ(dns::newDoTClient("bob:pw@dns.example:853", nullptr, {}, nullptr, "")->Address(), "tls://dns.example:853");
}

}  // namespace
