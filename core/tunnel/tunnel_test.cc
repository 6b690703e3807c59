/*
 * Drives the dispatcher over real TCP pairs, with fakes standing in for the proxies, the resolver
 * front, the sniffers and, in the retry tests, the clock. A typical test builds a World, which is
 * a running tunnel with a small proxy table and rule list, then swaps in whatever it studies: a
 * dial hook, a rule, a status or a sniffer. It runs the coroutine to its end with RunSync and
 * judges the outcome by the returned choice, the captured log lines, the dial count or the bytes
 * counted. Log texts are compared literally, so the helpers' fixed addresses are part of the
 * expectations.
 */
#include "core/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/common/network/conn_testing.h"
#include "core/component/loopback/loopback.h"
#include "core/component/resolver/resolver.h"
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/testing.h"

namespace core::tunnel {
namespace {

using constant::Metadata;
using constant::MetadataPtr;
using statistic::testing::ChainConn;
using testing::CaptureLog;
using testing::FakeProxy;
using testing::Lines;
using testing::SuffixRule;

// The defaults give a plain outbound that takes UDP, so a call spells out a type or the UDP flag
// just where the routing under test depends on it.
std::shared_ptr<FakeProxy> P(std::string name, constant::AdapterType t = constant::Shadowsocks, bool udp = true) {
  return std::make_shared<FakeProxy>(std::move(name), t, udp);
}

MetadataPtr Md(std::string host, constant::NetWork net = constant::TCP) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = 443;
  m->NetWork = net;
  m->Type = constant::SOCKS5;
  m->SrcIP = *netip::ParseAddr("127.0.0.1");
  m->SrcPort = 50000;
  return m;
}

// The routing fixture. Members are initialised in declaration order before the constructor body
// runs, so all the proxies exist by the time the body links the group and fills the table. Each
// World owns its tunnel, so mode, status and dial counts don't leak from one World to the next.
struct World {
  std::shared_ptr<Tunnel> t = std::make_shared<Tunnel>();
  std::shared_ptr<FakeProxy> direct = P("DIRECT", constant::Direct);
  std::shared_ptr<FakeProxy> global = P("GLOBAL", constant::Selector);
  std::shared_ptr<FakeProxy> ss = P("ss");
  std::shared_ptr<FakeProxy> noUdp = P("noudp", constant::Http, false);
  std::shared_ptr<FakeProxy> pass = P("PASS", constant::Pass);
  std::shared_ptr<FakeProxy> group = P("Group", constant::Selector);
  World() {
    group->unwrapTo = pass;  // a select group currently set to PASS
    ProxyMap m;
    // Keys are the proxies' own names, which is what the rules below refer to. No entry is called
    // "nowhere", so the missing.com rule points at nothing on purpose.
    for (auto& p : {direct, global, ss, noUdp, pass, group}) m[p->Name()] = p;
    runtime::RunSync(t->UpdateProxies(m, {}));
    // Order carries the meaning: the narrow suffixes come before "com", which would also match
    // them. x.grouped.com first hits "grouped.com", finds a group that unwraps to PASS, and the
    // walk goes on to "com" and ss. With "com" first, none of the skip cases would be reached.
    RuleList rules = {std::make_shared<SuffixRule>(constant::DomainSuffix, "grouped.com", "Group"),
                      std::make_shared<SuffixRule>(constant::DomainSuffix, "missing.com", "nowhere"),
                      std::make_shared<SuffixRule>(constant::DomainSuffix, "udp.com", "noudp"),
                      std::make_shared<SuffixRule>(constant::DomainSuffix, "com", "ss"),
                      std::make_shared<SuffixRule>(constant::MATCH, "", "ss")};
    // The named list holds nothing but "org", which no default rule matches, so b.org ending at
    // noudp proves that sub1 was walked in place of the default list.
    SubRuleMap subs = {{"sub1", {std::make_shared<SuffixRule>(constant::DomainSuffix, "org", "noudp")}}};
    // This removes whatever stands last, so a rule added after the MATCH entry would be dropped in
    // its place.
    rules.erase(rules.end() - 1);  // no final MATCH: unmatched hosts fall to DIRECT
    runtime::RunSync(t->UpdateRules(rules, subs, {}));
    // A new tunnel starts suspended, and the status gate would turn connections away without this.
    t->OnRunning();
  }
};

TEST(Tunnel, ModeAndStatusTexts) {
  EXPECT_EQ(Global.String(), "global");
  EXPECT_EQ(Rule.String(), "rule");
  // In this namespace a bare Direct is the tunnel mode, while constant::Direct is the adapter
  // type; the same care applies to Rule and Global.
  EXPECT_EQ(Direct.String(), "direct");
  // A value outside the three modes still gives a text, so printing a mode read from the atomic
  // needs no range check first.
  EXPECT_EQ(TunnelMode(7).String(), "Unknown");
  EXPECT_EQ(Suspend.String(), "suspend");
  EXPECT_EQ(Inner.String(), "inner");
  EXPECT_EQ(Running.String(), "running");
  // Parsing ignores case, and an unknown word comes back as an error instead of falling back to a
  // default mode.
  EXPECT_EQ(*TunnelMode::UnmarshalText("GLOBAL"), Global);
  EXPECT_EQ(*TunnelMode::UnmarshalText("Direct"), Direct);
  auto bad = TunnelMode::UnmarshalText("script");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid mode");
}

TEST(Tunnel, FixMetadata) {
  struct Case {
    std::string host, dst, wantHost, wantDst;
  };
  std::vector<Case> cases = {
      {"10.0.0.1", "", "", "10.0.0.1"},
      {"", "::ffff:10.0.0.1", "", "10.0.0.1"},
      {"::ffff:10.0.0.2", "", "", "10.0.0.2"},
      {"example.com", "1.2.3.4", "example.com", "1.2.3.4"},
      {"2001:db8::1", "", "", "2001:db8::1"},
      // Names are folded once, for every rule; an address literal in capitals is an address.
      {"BLOCKED.Test", "", "blocked.test", "invalid IP"},
      {"2001:DB8::1", "", "", "2001:db8::1"},
      {"ÄRGER.example", "", "ärger.example", "invalid IP"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    // An empty dst leaves DstIP unset, which prints as "invalid IP"; parsing the empty text would
    // give a failed result that must not be dereferenced.
    if (!c.dst.empty()) m.DstIP = *netip::ParseAddr(c.dst);
    Tunnel::FixMetadata(m);
    EXPECT_EQ(m.Host, c.wantHost) << c.host << "/" << c.dst;
    EXPECT_EQ(m.DstIP.String(), c.wantDst) << c.host << "/" << c.dst;
  }
}

// A connection that reports the chain of the proxy chosen.
struct ChainOnly final : constant::Connection {
  constant::Chain chain;
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
};

// One World serves all the cases, since resolving only reads the tables. The cases cover the order
// of precedence: a special proxy beats the mode, the global and direct modes beat the rules, and a
// known sub-rule list replaces the default one.
TEST(Tunnel, ProxyChoiceTable) {
  World w;
  struct Case {
    std::string name;
    MetadataPtr md;
    TunnelMode mode;
    std::string wantProxy;  // "" for an error
    std::string wantRule;   // payload of the rule, "-" for none
    std::string wantInfo;   // the decision line
    std::vector<std::string> wantDebug;  // debug lines that must appear
  };
  // TCP metadata, so noudp's lack of UDP support doesn't matter here; the case runs in global mode
  // to show that the special proxy is looked at first.
  auto special = Md("a.com");
  special->SpecialProxy = "noudp";
  // Carries a valid sub-rule name but runs in global mode, so ending at GLOBAL shows that the name
  // is ignored there.
  auto specialGlobal = Md("a.com");
  specialGlobal->SpecialRules = "sub1";
  auto subRules = Md("b.org");
  subRules->SpecialRules = "sub1";
  auto unknownSub = Md("x.com");
  unknownSub->SpecialRules = "nosuch";
  auto missingSpecial = Md("a.com");
  missingSpecial->SpecialProxy = "gone";
  std::vector<Case> cases = {
      {"rule match", Md("a.com"), Rule, "ss", "com",
       "[TCP] 127.0.0.1:50000 --> a.com:443 match DomainSuffix(com) using ss", {"[Rule] use default rules"}},
      {"group set to PASS is skipped", Md("x.grouped.com"), Rule, "ss", "com",
       "[TCP] 127.0.0.1:50000 --> x.grouped.com:443 match DomainSuffix(com) using ss", {"Group match Pass rule"}},
      {"missing target skipped silently", Md("missing.com"), Rule, "ss", "com",
       "[TCP] 127.0.0.1:50000 --> missing.com:443 match DomainSuffix(com) using ss", {}},
      {"udp unsupported is skipped", Md("udp.com", constant::UDP), Rule, "ss", "com",
       "[UDP] 127.0.0.1:50000 --> udp.com:443 match DomainSuffix(com) using ss", {"noudp UDP is not supported"}},
      {"udp supported over tcp", Md("udp.com"), Rule, "noudp", "udp.com",
       "[TCP] 127.0.0.1:50000 --> udp.com:443 match DomainSuffix(udp.com) using noudp", {}},
      {"no match", Md("x.net"), Rule, "DIRECT", "-",
       "[TCP] 127.0.0.1:50000 --> x.net:443 doesn't match any rule using DIRECT", {}},
      {"sub-rules", subRules, Rule, "noudp", "org",
       "[TCP] 127.0.0.1:50000 --> b.org:443 match DomainSuffix(org) using noudp", {"[Rule] use sub1 rules"}},
      {"unknown sub-rules use the default list", unknownSub, Rule, "ss", "com",
       "[TCP] 127.0.0.1:50000 --> x.com:443 match DomainSuffix(com) using ss", {"[Rule] use default rules"}},
      {"global ignores rules and sub-rules", specialGlobal, Global, "GLOBAL", "-",
       "[TCP] 127.0.0.1:50000 --> a.com:443 using GLOBAL", {}},
      {"direct mode", Md("a.com"), Direct, "DIRECT", "-", "[TCP] 127.0.0.1:50000 --> a.com:443 using DIRECT", {}},
      {"special proxy wins over mode", special, Global, "noudp", "-",
       "[TCP] 127.0.0.1:50000 --> a.com:443 using noudp", {}},
      {"special proxy missing", missingSpecial, Rule, "", "-", "", {}},
  };
  for (const auto& c : cases) {
    // Set for each case because the tunnel is shared; otherwise the mode of the previous case
    // would carry over.
    w.t->SetMode(c.mode);
    Choice got;
    auto evs = CaptureLog([&] {
      got = runtime::RunSync(w.t->ResolveMetadata(c.md));
      if (got.proxy) {
        ChainOnly conn;
        conn.chain = {got.proxy->Name()};
        w.t->LogMetadata(*c.md, got.rule, conn);
      }
    });
    // An empty wantProxy marks the failing case. The expected text names "gone", so a second error
    // case with another proxy name would need its own text.
    if (c.wantProxy.empty()) {
      ASSERT_TRUE(got.err) << c.name;
      EXPECT_EQ(got.err.Text(), "proxy gone not found") << c.name;
      continue;
    }
    ASSERT_FALSE(got.err) << c.name;
    ASSERT_TRUE(got.proxy) << c.name;
    EXPECT_EQ(got.proxy->Name(), c.wantProxy) << c.name;
    EXPECT_EQ(got.rule ? got.rule->Payload() : "-", c.wantRule) << c.name;
    // The whole list is compared, so a second info line fails the case too. Debug lines are only
    // searched for, because the walk may write others around them.
    EXPECT_EQ(Lines(evs, log::LogLevel::Info), std::vector<std::string>{c.wantInfo}) << c.name;
    auto debug = Lines(evs, log::LogLevel::Debug);
    for (const auto& d : c.wantDebug) {
      EXPECT_NE(std::find(debug.begin(), debug.end(), d), debug.end()) << c.name << ": " << d;
    }
  }
}

TEST(Tunnel, RuleWithoutPayloadAndDialErrorLines) {
  World w;
  // MATCH has an empty payload, so its line reads "match Match" without the parentheses that a
  // DomainSuffix rule gets.
  auto match = std::make_shared<SuffixRule>(constant::MATCH, "", "ss");
  auto suffix = std::make_shared<SuffixRule>(constant::DomainSuffix, "com", "ss");
  auto md = Md("a.com");
  ChainOnly conn;
  // The chain runs from the outbound itself to the outer group, and the log prints it the other
  // way round: {"ss", "Group"} becomes Group[ss].
  conn.chain = {"ss", "Group"};
  auto evs = CaptureLog([&] {
    w.t->LogMetadata(*md, match, conn);
    Tunnel::LogMetadataErr(*md, suffix, w.ss, Error::New("refused"));
    // With a null rule the bracketed "(match ...)" part is left out altogether, as happens for
    // dials in global or direct mode.
    Tunnel::LogMetadataErr(*md, nullptr, w.ss, Error::New("refused"));
  });
  EXPECT_EQ(Lines(evs, log::LogLevel::Info),
            std::vector<std::string>{"[TCP] 127.0.0.1:50000 --> a.com:443 match Match using Group[ss]"});
  EXPECT_EQ(Lines(evs, log::LogLevel::Warning),
            (std::vector<std::string>{"[TCP] dial ss (match DomainSuffix/com) 127.0.0.1:50000 --> a.com:443 error: refused",
                                      "[TCP] dial ss 127.0.0.1:50000 --> a.com:443 error: refused"}));
}

// G1 unwraps to G2, which unwraps to PASS-RULE. G2 is kept out of the table, so a true answer for
// G1 has to come from following the proxies' own links and not from looking up each name.
TEST(Tunnel, CheckPassRuleFollowsGroups) {
  World w;
  auto passRule = P("PASS-RULE", constant::PassRule);
  auto g2 = P("G2", constant::Selector);
  g2->unwrapTo = passRule;
  auto g1 = P("G1", constant::Selector);
  g1->unwrapTo = g2;
  // Replaces World's table whole, so DIRECT has to be listed again: the unmatched connection below
  // falls to it.
  runtime::RunSync(w.t->UpdateProxies({{"PASS-RULE", passRule}, {"G1", g1}, {"ss", w.ss}, {"DIRECT", w.direct}}, {}));
  // A rule that records what CheckPassRule says for each name.
  struct Probe final : constant::Rule {
    std::map<std::string, bool> seen;
    std::string Adapter() const override { return ""; }
    boost::asio::awaitable<constant::RuleMatch> Match(MetadataPtr, const constant::RuleMatchHelper& h) override {
      // "ss" covers an ordinary proxy and "none" a name with no table entry; both must answer
      // false, the latter without failing the walk.
      for (std::string n : {"PASS-RULE", "G1", "ss", "none"}) seen[n] = h.CheckPassRule(n);
      // A default RuleMatch counts as no match, so the walk runs off the end of the list and the
      // choice becomes DIRECT.
      co_return constant::RuleMatch{};
    }
    std::string Payload() const override { return ""; }
    std::vector<std::string> ProviderNames() const override { return {}; }
    constant::RuleType RuleType() const override { return constant::MATCH; }
  };
  auto probe = std::make_shared<Probe>();
  runtime::RunSync(w.t->UpdateRules({probe}, {}, {}));
  Choice c = runtime::RunSync(w.t->ResolveMetadata(Md("a.com")));
  EXPECT_EQ(c.proxy->Name(), "DIRECT");
  EXPECT_EQ(probe->seen, (std::map<std::string, bool>{{"PASS-RULE", true}, {"G1", true}, {"ss", false}, {"none", false}}));
}

// Stop errors are recognised by identity, however deeply %w wraps them, and never by text. Each
// stop error allows a single attempt, while an equal text under a new identity uses up all ten.
TEST(Tunnel, RetryStopsAtStopErrorsThroughWrapping) {
  struct Case {
    Error err;
    int wantAttempts;
  };
  std::vector<Case> cases = {
      {Errorf("dial a.com: %w", resolver::ErrIPNotFound), 1},
      {Errorf("outer: %w", Errorf("inner: %w", resolver::ErrIPv6Disabled)), 1},
      {resolver::ErrIPVersion, 1},
      {Errorf("%w to: 1.2.3.4:80", loopback::ErrReject), 1},
      // Same text, other identity: retried.
      {Error::New(std::string(resolver::ErrIPNotFound.Text())), 10},
  };
  // The fake clock must be in place before WithTimeout and Retry set their timers, so that
  // deadline and back-off run on the same clock. It is shared by the cases and never goes back,
  // which is why each case notes its own start.
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  for (const auto& c : cases) {
    int attempts = 0;
    int warnings = 0;
    std::function<network::awaitable<Result<int>>(Context)> attempt = [&](Context) -> network::awaitable<Result<int>> {
      ++attempts;
      co_return c.err;
    };
    std::function<void(const Error&)> onError = [&](const Error&) { ++warnings; };
    auto [ctx, cancel] = WithTimeout(Background(), TCPDialTimeout);
    auto start = fake.Mono();
    // The retry has to progress while this thread polls and moves the clock. Waiting on the future
    // directly would hang, because nothing else advances the fake time.
    auto fut = runtime::SpawnFuture(Retry<int>(ctx, attempt, onError));
    // Each back-off wait: move the clock to it (the dial deadline is later).
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Two timers mean that the dial deadline and a back-off wait are both pending. Advancing
      // with the deadline alone would jump straight to it and end the retry early. The 50 ms limit
      // returns to the loop condition, which is how a retry that finished without another wait
      // gets noticed.
      if (!fake.WaitForTimers(2, std::chrono::milliseconds(50))) continue;
      // Jumps to the earliest timer, which is the back-off. Before jitter the nine waits are 10,
      // 20, 40, 80, 160, 320, 640, 1000 and 1000 ms, 3270 ms in all, so they fit under the 5 s
      // deadline.
      fake.Advance(*fake.NextTimer() - fake.Mono());
    }
    Result<int> r = fut.get();
    // Ends this case's context before the next one starts, since the next case counts the timers
    // pending on the same clock.
    cancel();
    ASSERT_FALSE(r);
    // The caller gets the last attempt's error itself, not a wrapped one, so it can still be
    // tested by identity.
    EXPECT_EQ(r.error(), c.err);
    EXPECT_EQ(attempts, c.wantAttempts) << c.err.Text();
    // The callback also sees the final failure, so the two counts must agree: 1 and 1 for a stop
    // error, 10 and 10 otherwise.
    EXPECT_EQ(warnings, c.wantAttempts);
    // Shows that the retry ended by its own rule and not because the deadline ran out.
    EXPECT_LT(fake.Mono() - start, TCPDialTimeout);
  }
}

TEST(Tunnel, RetryEndsWithTheContext) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  int attempts = 0;
  std::function<network::awaitable<Result<int>>(Context)> attempt = [&](Context) -> network::awaitable<Result<int>> {
    ++attempts;
    co_return Error::New("refused");
  };
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(15));
  // A null callback becomes an empty std::function, which Retry checks before calling.
  auto fut = runtime::SpawnFuture(Retry<int>(ctx, attempt, nullptr));
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The first jump goes to the 10 ms back-off. After the second attempt the deadline at 15 ms is
    // the earlier of the two timers, so the next jump expires the context in the middle of the
    // wait.
    if (fake.WaitForTimers(2, std::chrono::milliseconds(50))) fake.Advance(*fake.NextTimer() - fake.Mono());
  }
  EXPECT_FALSE(fut.get());
  cancel();
  // Attempts at 0 and 10 ms; the second wait lasts at least 10 ms more, past
  // the 15 ms deadline, which ends it.
  EXPECT_EQ(attempts, 2);
}

// An outbound connection whose request goes out with the first write.
class HandshakeConn final : public network::ConnWrapper, public constant::Connection {
 public:
  HandshakeConn(network::ConnPtr inner, constant::Chain chain) : ConnWrapper(std::move(inner)), chain_(std::move(chain)) {}
  // True until the first write starts. This is what tells the tunnel that the outbound still wants
  // the client's opening bytes.
  bool NeedHandshake() const override { return !wrote_; }
  // Records just the size of the first write, before forwarding it, so an empty write counts as
  // well and gives 0.
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    if (!wrote_) {
      wrote_ = true;
      firstWrite = p.size();
    }
    co_return co_await conn_->Write(p);
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  // -1 means that no write has happened, which keeps that case apart from an empty first write.
  int64_t firstWrite = -1;

 private:
  bool wrote_ = false;
  constant::Chain chain_;
};

class OutConn final : public constant::Conn {
 public:
  // OutConn doesn't override NeedHandshake, so exposing the wrapped connection here is what lets a
  // caller find the pending handshake by walking upstream.
  network::ObjectPtr Upstream() const override { return h_; }
  explicit OutConn(std::shared_ptr<HandshakeConn> h) : h_(std::move(h)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return h_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return h_->Write(p); }
  Error Close() override { return h_->Close(); }
  network::AddrPtr LocalAddr() const override { return h_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return h_->RemoteAddr(); }
  Error SetReadDeadline(network::Time t) override { return h_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return h_->SetWriteDeadline(t); }
  void AppendToChains(const constant::ProxyAdapter& a) override { h_->AppendToChains(a); }
  constant::Chain Chains() const override { return h_->Chains(); }
  constant::Chain ProviderChains() const override { return h_->ProviderChains(); }
  std::string RemoteDestination() const override { return ""; }
  const std::shared_ptr<HandshakeConn>& H() const { return h_; }

 private:
  // Shared with the test, which reads firstWrite after the tunnel has finished with the
  // connection.
  std::shared_ptr<HandshakeConn> h_;
};

// A handshake outbound receives the client's first bytes as its first write.
struct FirstWriteCase {
  size_t clientBytes;
};

// Runs one connection from accept to the end of the relay. Returns the size of the first outbound
// write, -1 if the outbound was dialled but never written to, or -2 if no dial took place; the
// upload total goes out through the pointer.
int64_t RunFirstWrite(size_t clientBytes, int64_t* uploadTotal) {
  World w;
  statistic::Manager m(1);
  // A manager of its own keeps the total to this one connection; the global default could also
  // hold traffic from other tests.
  w.t->SetManager(&m);
  std::shared_ptr<HandshakeConn> h;
  // The hook makes its own socket pair and hands the near end to the tunnel. It stores the
  // connection in h by reference, which works because h outlives the RunSync call below.
  w.ss->dial = [&h](Context, MetadataPtr) -> network::awaitable<Result<constant::ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = co_await network::testing::TcpPair(ex);
    far->Close();  // the server side answers nothing
    h = std::make_shared<HandshakeConn>(near, constant::Chain{"ss"});
    co_return constant::ConnPtr(std::make_shared<OutConn>(h));
  };
  runtime::RunSync([&]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = co_await network::testing::TcpPair(ex);
    // Written before the tunnel gets the connection, so the bytes are on their way when the peek
    // starts. With zero bytes nothing is sent, and the peek has to run into its timeout.
    if (clientBytes > 0) co_await network::testing::WriteStr(client, std::string(clientBytes, 'h'));
    // The client has sent what it has; it half-closes only after the dial.
    auto closer = [client = client]() -> network::awaitable<void> {
      // 300 ms outlasts the 200 ms PeekTimeout, so a client without data is seen as silent and not
      // as closed. A shorter sleep would test a different path.
      co_await runtime::Sleep(std::chrono::milliseconds(300));
      client->Close();
    };
    // Runs beside the tunnel instead of being awaited first, because the client must stay open
    // through the peek and the dial and then close so that the relay can end.
    runtime::Spawn(ex, closer);
    co_await w.t->HandleTCPConn(server, Md("a.com"));
  });
  *uploadTotal = m.Total().first;
  return h ? h->firstWrite : -2;
}

TEST(Tunnel, HandshakeOutboundGetsTheFirstBytesAsFirstWrite) {
  int64_t up = 0;
  // All 517 bytes must arrive in one write. The equal upload total shows that the peeked bytes are
  // counted exactly once, neither lost nor doubled.
  EXPECT_EQ(RunFirstWrite(517, &up), 517);
  EXPECT_EQ(up, 517);
}

TEST(Tunnel, SilentClientGivesAnEmptyFirstWrite) {
  // Starts at -1 so that the 0 expected below has to come from the manager. A first write of 0
  // means that Write was called with an empty span, which an outbound waiting to send its request
  // relies on.
  int64_t up = -1;
  EXPECT_EQ(RunFirstWrite(0, &up), 0);
  EXPECT_EQ(up, 0);
}

// Every early way out closes the inbound connection, and nothing is dialed.
TEST(Tunnel, RoadClosesTheInboundOnEveryWayOut) {
  struct Case {
    std::string name;
    TunnelStatus status;
    MetadataPtr md;
    std::string wantWarn;  // prefix
  };
  // Default metadata has neither a host nor an address, so it passes the status gate and then
  // fails the validity check.
  auto invalid = std::make_shared<Metadata>();
  auto inner = Md("a.com");
  inner->Type = constant::INNER;
  auto missing = Md("a.com");
  missing->SpecialProxy = "gone";
  std::vector<Case> cases = {
      {"suspend", Suspend, Md("a.com"), ""},
      {"inner refuses others", Inner, Md("a.com"), ""},
      {"not valid", Running, invalid, "[Metadata] not valid: &constant.Metadata{"},
      {"special proxy missing", Running, missing, "[Metadata] parse failed: proxy gone not found"},
  };
  for (const auto& c : cases) {
    // A fresh World per case, so the dial count starts from zero.
    World w;
    w.t->OnSuspend();
    if (c.status == Inner) w.t->OnInnerLoading();
    if (c.status == Running) w.t->OnRunning();
    bool closed = false;
    auto evs = CaptureLog([&] {
      runtime::RunSync([&]() -> network::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [client, server] = co_await network::testing::TcpPair(ex);
        co_await w.t->HandleTCPConn(server, c.md);
        std::vector<uint8_t> b(1);
        // The test still holds its own reference to the server end, so the end of stream the
        // client sees can't come from the socket being destroyed. It has to be an explicit close
        // by the tunnel.
        network::IOResult r = co_await client->Read(b);
        closed = r.err && r.n == 0;
        client->Close();
      });
    });
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(w.ss->dials, 0) << c.name;
    auto warns = Lines(evs, log::LogLevel::Warning);
    // The status gate refuses silently, with no warning and no decision line, whereas bad metadata
    // and an unknown special proxy leave exactly one warning.
    if (c.wantWarn.empty()) {
      EXPECT_TRUE(warns.empty()) << c.name;
      EXPECT_TRUE(Lines(evs, log::LogLevel::Info).empty()) << c.name;
    } else {
      ASSERT_EQ(warns.size(), 1u) << c.name;
      // rfind with position 0 tests for a prefix; the warning for invalid metadata goes on with a
      // dump of the fields, which isn't compared.
      EXPECT_EQ(warns[0].rfind(c.wantWarn, 0), 0u) << c.name << ": " << warns[0];
    }
  }
  // Inner connections pass while the status is inner.
  World w;
  w.t->OnInnerLoading();
  EXPECT_TRUE(w.t->IsHandle(constant::INNER));
  EXPECT_FALSE(w.t->IsHandle(constant::SOCKS5));
}

// A fake address without a record, and sniffing that does not recover a name.
class FakeFront final : public ResolverFront {
 public:
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    if (ip.String() == "198.18.0.5") return "known.com";
    if (ip.String() == "198.18.0.6") return "Known.COM";
    return std::nullopt;
  }
  bool IsFakeIP(const netip::Addr& ip) const override { return ip.String().rfind("198.18.", 0) == 0; }
  std::optional<HostValue> LookupHosts(const std::string&) const override { return std::nullopt; }
  awaitable<Result<netip::Addr>> ResolveIP(Context, std::string) override { co_return resolver::ErrIPNotFound; }
};

class FakeSniffer final : public SniffDispatcher {
 public:
  SniffResult result;
  std::string host;
  bool overrideDest = true;  // the name replaces the destination, else it is only for the rules
  bool Enable() const override { return true; }
  // An empty host leaves the metadata alone. With override, Host becomes the sniffed name and the
  // fake DstIP is cleared; without it, only SniffHost is set and the fake address stays as the
  // destination.
  awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn>, MetadataPtr m) override {
    if (!host.empty()) {
      m->SniffHost = host;
      if (overrideDest) {
        m->Host = host;
        m->DstIP = {};
      }
      // Set in both variants, so DNSMode alone doesn't tell whether the destination was really
      // replaced; the case without override depends on this.
      m->DNSMode = constant::DNSNormal;
    }
    co_return result;
  }
};

TEST(Tunnel, FakeAddressesAndSniffing) {
  // The front is global to the process, so it is put back to none at the end of the test.
  SetResolverFront(std::make_shared<FakeFront>());
  struct Case {
    std::string name;
    std::string dst;
    std::shared_ptr<FakeSniffer> sniffer;
    int wantDials;
    std::string wantHost;
  };
  auto recovering = std::make_shared<FakeSniffer>();
  recovering->result.Replaced = true;
  recovering->host = "sniffed.com";
  auto rulesOnly = std::make_shared<FakeSniffer>();
  rulesOnly->result.Replaced = true;
  rulesOnly->host = "sniffed.com";
  rulesOnly->overrideDest = false;
  auto nothing = std::make_shared<FakeSniffer>();
  auto closing = std::make_shared<FakeSniffer>();
  // Paired with an address that has a record and would otherwise be dialled, so the absence of a
  // dial is due to the Closed flag.
  closing->result.Closed = true;
  std::vector<Case> cases = {
      {"record found", "198.18.0.5", nullptr, 1, "known.com"},
      {"record in capitals", "198.18.0.6", nullptr, 1, "known.com"},
      {"record missing, no sniffing", "198.18.0.9", nullptr, 0, ""},
      {"record missing, sniffing finds nothing", "198.18.0.9", nothing, 0, ""},
      {"record missing, sniffed name", "198.18.0.9", recovering, 1, "sniffed.com"},
      // Without override nothing names the destination: given up, never dialed as "<nil>".
      {"record missing, sniffed name without override", "198.18.0.9", rulesOnly, 0, ""},
      {"sniffer closed a silent client", "198.18.0.5", closing, 0, ""},
  };
  for (const auto& c : cases) {
    World w;
    // A null dispatcher is installed for the cases without sniffing, and that leaves the switch
    // off.
    runtime::RunSync(w.t->UpdateSniffer(c.sniffer));
    MetadataPtr seen;
    w.ss->dial = [&seen](Context, MetadataPtr m) -> network::awaitable<Result<constant::ConnPtr>> {
      seen = m;
      // ErrIPNotFound is a stop error, so the road ends after one attempt with no back-off and no
      // relay; the hook is there to record the metadata that was dialled.
      co_return Errorf("dial: %w", resolver::ErrIPNotFound);
    };
    auto m = Md("");
    m->DstIP = *netip::ParseAddr(c.dst);
    auto evs = CaptureLog([&] {
      runtime::RunSync([&]() -> network::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [client, server] = co_await network::testing::TcpPair(ex);
        // The client is already closed when the tunnel takes over, so no step spends time waiting
        // for its bytes.
        client->Close();
        co_await w.t->HandleTCPConn(server, m);
      });
    });
    // Compares only whether a dial took place, not how many there were.
    EXPECT_EQ(w.ss->dials > 0, c.wantDials > 0) << c.name;
    if (c.wantDials > 0) {
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->Host, c.wantHost) << c.name;
      EXPECT_FALSE(seen->DstIP.IsValid()) << c.name;  // never dialed as the fake address
    } else {
      EXPECT_TRUE(Lines(evs, log::LogLevel::Info).empty()) << c.name;
    }
    // The extra check picks its cases by name, so renaming one of them in the table means renaming
    // it here as well.
    if (c.name == "record missing, no sniffing" || c.name == "record missing, sniffed name without override") {
      auto debug = Lines(evs, log::LogLevel::Debug);
      EXPECT_NE(std::find(debug.begin(), debug.end(),
                          "[Metadata PreHandle] failed to sniff a domain for connection 127.0.0.1:50000 --> "
                          "198.18.0.9:443, give up"),
                debug.end());
    }
  }
  SetResolverFront(nullptr);
}

// The sniffing switch: on with an enabled dispatcher, switchable only while one
// is installed and enabled; the road calls the dispatcher only while it is on.
class SwitchSniffer final : public SniffDispatcher {
 public:
  explicit SwitchSniffer(bool enabled) : enabled_(enabled) {}
  bool Enable() const override { return enabled_; }
  awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn>, MetadataPtr) override {
    // Counts the connections that reached this dispatcher; the result stays at its default and the
    // metadata is untouched, so routing goes on as if nothing had been sniffed.
    ++calls;
    co_return SniffResult{};
  }
  int calls = 0;

 private:
  bool enabled_;
};

// The steps form one sequence on a single tunnel, each starting from the state the last one left.
// Reordering them changes what the later ones prove.
TEST(Tunnel, SniffingSwitch) {
  auto enabled = std::make_shared<SwitchSniffer>(true);
  auto disabled = std::make_shared<SwitchSniffer>(false);
  enum Op { kUpdate, kSet };
  struct Step {
    std::string name;
    Op op;
    std::shared_ptr<SwitchSniffer> dispatcher;  // kUpdate
    bool on;                                    // kSet
    bool want;
  };
  const std::vector<Step> steps = {
      {"no dispatcher: switching on does nothing", kSet, nullptr, true, false},
      {"a disabled dispatcher leaves it off", kUpdate, disabled, false, false},
      {"and cannot be switched on", kSet, nullptr, true, false},
      {"an enabled dispatcher turns it on", kUpdate, enabled, false, true},
      {"switched off", kSet, nullptr, false, false},
      {"a new apply turns it on again", kUpdate, enabled, false, true},
      {"switched off again", kSet, nullptr, false, false},
      {"and back on", kSet, nullptr, true, true},
      {"removing the dispatcher turns it off", kUpdate, nullptr, false, false},
      {"with none it stays off", kSet, nullptr, true, false},
  };
  World w;
  w.ss->dial = [](Context, MetadataPtr) -> network::awaitable<Result<constant::ConnPtr>> {
    co_return Errorf("dial: %w", resolver::ErrIPNotFound);  // not retried
  };
  for (const Step& s : steps) {
    if (s.op == kUpdate) {
      runtime::RunSync(w.t->UpdateSniffer(s.dispatcher));
      EXPECT_EQ(w.t->Sniffer(), s.dispatcher) << s.name;
    } else {
      runtime::RunSync(w.t->SetSniffing(s.on));
    }
    EXPECT_EQ(w.t->Sniffing(), s.want) << s.name;
    // A connection reaches the installed dispatcher only while the switch is on.
    const int before = enabled->calls + disabled->calls;
    (void)CaptureLog([&] {
      runtime::RunSync([&]() -> network::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [client, server] = co_await network::testing::TcpPair(ex);
        client->Close();
        co_await w.t->HandleTCPConn(server, Md("a.com"));
      });
    });
    // Both dispatchers are summed, so a call to the disabled one would fail the step just as a
    // call made while the switch is off would.
    EXPECT_EQ(enabled->calls + disabled->calls - before, s.want ? 1 : 0) << s.name;
  }
}


// A proxy provider with a fixed list.
class ListProvider final : public provider::ProxyProvider {
 public:
  ListProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  int64_t Count() const override { return static_cast<int64_t>(proxies_.size()); }
  awaitable<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  awaitable<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, uint32_t) override {}
  void Touch() override {}
  provider::ProviderType Type() const override { return provider::Proxy; }
  awaitable<Error> Update() override { co_return Error(); }
  provider::VehicleType VehicleType() const override { return provider::Inline; }
  uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
};

// The table's proxies, then every provider's in provider order: a later entry
// of the same name replaces an earlier one.
TEST(Tunnel, AllProxiesLaterEntriesReplaceEarlierOnes) {
  using testing::FakeProxy;
  // A bare tunnel without World's proxies, so the merged size can be checked exactly.
  auto t = std::make_shared<Tunnel>();
  auto tableA = std::make_shared<FakeProxy>("a", constant::Direct);
  auto tableB = std::make_shared<FakeProxy>("b", constant::Direct);
  auto firstA = std::make_shared<FakeProxy>("a", constant::Shadowsocks);
  auto firstC = std::make_shared<FakeProxy>("c", constant::Shadowsocks);
  auto secondC = std::make_shared<FakeProxy>("c", constant::Socks5);
  auto onlyD = std::make_shared<FakeProxy>("d", constant::Socks5);
  // The map is ordered by key, so p1 is merged before p2 whatever the order written here. p1
  // replaces the table's "a" and adds "c"; p2 then replaces "c" and adds "d". Two table entries
  // and four provider entries thus give four names.
  ProviderMap providers{
      {"p1", std::make_shared<ListProvider>("p1", std::vector<constant::ProxyPtr>{firstA, firstC})},
      {"p2", std::make_shared<ListProvider>("p2", std::vector<constant::ProxyPtr>{secondC, onlyD})},
  };
  runtime::RunSync(t->UpdateProxies({{"a", tableA}, {"b", tableB}}, providers));
  ProxyMap all = t->AllProxies();
  ASSERT_EQ(all.size(), 4u);
  // Pointers are compared, because the rival proxies share a name and only identity shows which
  // one won.
  EXPECT_EQ(all["a"], firstA);
  EXPECT_EQ(all["b"], tableB);
  EXPECT_EQ(all["c"], secondC);
  EXPECT_EQ(all["d"], onlyD);
  // The table itself is left as it was.
  EXPECT_EQ(t->Proxies()->at("a"), tableA);
  EXPECT_EQ(t->Proxies()->size(), 2u);
}

}  // namespace
}  // namespace core::tunnel
