/*
 * Exercises the four group kinds against fake members whose delay and alive state each test sets
 * by hand. A Fixture supplies the members, one provider holding them and the options, and the
 * tests then ask the group which member it would use through Now or Unwrap. The url-test cases
 * mostly run on a fake clock, because that kind reuses its choice for ten seconds. The last tests
 * dial through a group and check which failures are counted, including those that only show at the
 * first write of an early connection.
 */
#include <gtest/gtest.h>

#include "core/adapter/outboundgroup/groups.h"
#include "core/adapter/outboundgroup/testing.h"
#include "core/constant/testurl.h"
#include "tests/support/wait.h"

namespace core::outboundgroup::groups_test {

using testing::FakeMember;
using testing::FakeProvider;
using testing::Member;

// Delays and alive states are stored per URL, so tests must set them under the same URL that the
// group options carry.
const std::string kURL = "https://t.test/204";

// Keeps typed handles to the very members the provider hands out, so a test can change a member's
// state after the group has been built.
struct Fixture {
  std::vector<std::shared_ptr<FakeMember>> m;
  std::shared_ptr<FakeProvider> p;
  ProxyPtr fallback = Member("COMPATIBLE", constant::Compatible);
  explicit Fixture(const std::vector<std::string>& names) {
    std::vector<constant::ProxyPtr> list;
    for (const auto& n : names) {
      m.push_back(Member(n));
      list.push_back(m.back());
    }
    p = std::make_shared<FakeProvider>("f", list);
  }
  GroupCommonOption Opt(std::string type) const {
    GroupCommonOption o;
    o.Name = "G";
    o.Type = std::move(type);
    o.URL = kURL;
    o.ExpectedStatus = "*";
    return o;
  }
  std::vector<ProxyProviderPtr> Providers() const { return {p}; }
};

// The source address takes part in getKeyWithSrcAndDst, so it is fixed unless a test passes its
// own. It must be a valid address, as the parse result is dereferenced unchecked.
constant::Metadata To(std::string host, std::string src = "10.0.0.1") {
  constant::Metadata md;
  md.Host = std::move(host);
  md.DstPort = 443;
  md.SrcIP = *netip::ParseAddr(src);
  md.SrcPort = 5000;
  return md;
}

// Select.

TEST(Selector, ChoiceRules) {
  Fixture f({"A", "B", "C"});
  auto s = *NewSelector(f.Opt("select"), f.fallback, f.Providers());
  EXPECT_EQ(s->Now(), "A");  // COMPATIBLE is no member
  // Names are compared with case, so "b" is not member B, and the failed Set leaves the earlier
  // choice in place.
  EXPECT_EQ(runtime::RunSync(s->Set("b")).Text(), "proxy not exist");
  EXPECT_EQ(s->Now(), "A");
  EXPECT_TRUE(runtime::RunSync(s->Set("B")).IsNil());
  EXPECT_EQ(s->Now(), "B");
  // ForceSet stores the name without looking it up. While D is no member the group uses its first
  // one, and as soon as the provider supplies D the stored choice takes effect.
  s->ForceSet("D");
  EXPECT_EQ(s->Now(), "A");
  f.p->Replace({f.m[0], Member("D")});
  EXPECT_EQ(s->Now(), "D");
  s->ForceSet("");
  EXPECT_EQ(s->Now(), "A");
}

// A new select group starts with the name of its empty fallback as the choice. Usually that is no
// member and the first one is used, but here DIRECT is in the list and wins over A.
TEST(Selector, EmptyFallbackMemberStartsChosen) {
  Fixture f({"A"});
  auto direct = Member("DIRECT", constant::Direct);
  f.p->Replace({f.m[0], direct});
  auto s = *NewSelector(f.Opt("select"), direct, f.Providers());
  EXPECT_EQ(s->Now(), "DIRECT");
}

TEST(Selector, DisableUDPAndJSON) {
  Fixture f({"A"});
  auto o = f.Opt("select");
  o.DisableUDP = true;
  // The default test URL is written as an empty testUrl in the JSON form below.
  o.URL = constant::DefaultTestURL();
  auto s = *NewSelector(o, f.fallback, f.Providers());
  EXPECT_FALSE(s->SupportUDP());
  EXPECT_EQ(*s->MarshalJSON(),
            R"({"all":["A"],"emptyFallback":"COMPATIBLE","hidden":false,"icon":"","now":"A","testUrl":"","type":"Selector"})");
  auto r = runtime::RunSync(s->ListenPacketContext(Background(), std::make_shared<constant::Metadata>()));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(f.m[0]->listens.load(), 1);  // still passed to the member
}

// URL-test.

TEST(URLTest, ToleranceAndChoice) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"B", "A"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 50);
  // With no earlier choice the lowest delay wins outright: A at 120 over B at 130, although B
  // comes first.
  f.m[0]->SetDelay(kURL, 130);
  f.m[1]->SetDelay(kURL, 120);
  EXPECT_EQ(u->Now(), "A");
  f.m[0]->SetDelay(kURL, 100);
  // Moves past the ten seconds for which a choice is reused. Without this step Now would return
  // the kept member and never compare the new delays.
  fake.Advance(std::chrono::seconds(11));
  EXPECT_EQ(u->Now(), "A");  // 120 is within 100 + 50
  // Now 60 + 50 = 110 lies below A's 120, so the tolerance no longer protects A.
  f.m[0]->SetDelay(kURL, 60);
  fake.Advance(std::chrono::seconds(11));
  EXPECT_EQ(u->Now(), "B");
}

TEST(URLTest, CurrentFirstMemberIsNotSeen) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"A", "B"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 50);
  EXPECT_EQ(u->Now(), "A");  // nothing tested: all 65535, the first
  // By tolerance alone A would stay, as 120 is within 100 + 50. But a current member in first
  // position is not recognised as the current one, so the tolerance does not apply and the lowest
  // delay wins.
  f.m[0]->SetDelay(kURL, 120);
  f.m[1]->SetDelay(kURL, 100);
  fake.Advance(std::chrono::seconds(11));
  EXPECT_EQ(u->Now(), "B");
}

TEST(URLTest, DeadCurrentAndTies) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"A", "B", "C", "D"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 500);
  f.m[0]->SetDelay(kURL, 300);
  f.m[1]->SetDelay(kURL, 90);
  f.m[2]->SetDelay(kURL, 90);
  f.m[3]->SetDelay(kURL, 80);
  // D has the lowest delay but is dead, so it is passed over and the choice falls to B and C at
  // 90.
  f.m[3]->SetAlive(kURL, false);
  EXPECT_EQ(u->Now(), "B");  // equal delays: the earlier
  // The tolerance of 500 would cover any gap here, but it only protects a living current member.
  // With B dead the lowest delay among the living wins, which is C at 90 over A at 300.
  f.m[1]->SetAlive(kURL, false);
  fake.Advance(std::chrono::seconds(11));
  EXPECT_EQ(u->Now(), "C");  // whatever the tolerance
}

TEST(URLTest, ToleranceSumSaturates) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"F", "CUR", "FAST"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 65000);
  // The dead member in front keeps CUR out of first position, where the current member would not
  // be recognised and the tolerance would not be used at all.
  f.m[0]->SetAlive(kURL, false);
  f.m[1]->SetDelay(kURL, 3000);
  EXPECT_EQ(u->Now(), "CUR");
  f.m[2]->SetDelay(kURL, 600);
  fake.Advance(std::chrono::seconds(11));
  // 600 + 65000 stays 65535 rather than wrapping to 64: no switch.
  EXPECT_EQ(u->Now(), "CUR");
}

TEST(URLTest, FixedChoiceWhileAlive) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"A", "B"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 0);
  f.m[0]->SetDelay(kURL, 10);
  f.m[1]->SetDelay(kURL, 500);
  // The fixed choice beats the delays, 500 against 10, for as long as its member is alive.
  EXPECT_TRUE(runtime::RunSync(u->Set("B")).IsNil());
  EXPECT_EQ(u->Now(), "B");
  f.m[1]->SetAlive(kURL, false);
  // The clock stands still in this test, so the reused choice would hide the change of state.
  // ForceSet discards it, and the next Now computes afresh.
  u->ForceSet("B");
  EXPECT_EQ(u->Now(), "A");
  // The fixed name survives its member's death. The group falls back to the fastest living member
  // and returns to B once it is alive and the choice is computed again.
  EXPECT_EQ(u->Selected(), "B");
  f.m[1]->SetAlive(kURL, true);
  u->ForceSet("B");
  EXPECT_EQ(u->Now(), "B");
  EXPECT_EQ(runtime::RunSync(u->Set("nope")).Text(), "proxy not exist");
}

TEST(URLTest, ChoiceIsReusedForTenSeconds) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Fixture f({"A", "B"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 0);
  EXPECT_EQ(u->Unwrap({}, true)->Name(), "A");
  // B is now far faster than the untested A, but only 3 s have passed and the kept choice stands.
  // After 8 more, 11 s in all, the choice is computed again and B wins.
  f.m[1]->SetDelay(kURL, 5);
  fake.Advance(std::chrono::seconds(3));
  EXPECT_EQ(u->Unwrap({}, true)->Name(), "A");
  EXPECT_EQ(f.p->touches.load(), 2);  // the reused result still touches
  fake.Advance(std::chrono::seconds(8));
  EXPECT_EQ(u->Unwrap({}, true)->Name(), "B");
}

TEST(URLTest, DelayTestUsesTheGroupURL) {
  Fixture f({"A"});
  std::string seen;
  f.m[0]->test = [&seen](Context, std::string url) -> runtime::awaitable<Result<uint16_t>> {
    seen = url;
    co_return uint16_t{1};
  };
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 0);
  // The URL of the request is ignored: members are tested with the group's own, because its choice
  // reads the delays stored under that one.
  auto r = runtime::RunSync(u->URLTest(Background(), "http://other", {}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(seen, kURL);
}

TEST(URLTest, PacketFailuresCountFallbackOnesDoNot) {
  // A has no packet function set, so both packet dials below fail at the member. Only url-test
  // passes such a failure on to the counting, which runs in a task of its own, hence the wait
  // before the counts are read.
  Fixture f({"A"});
  auto u = *NewURLTest(f.Opt("url-test"), f.fallback, f.Providers(), 0);
  auto fb = *NewFallback(f.Opt("fallback"), f.fallback, f.Providers());
  auto md = std::make_shared<constant::Metadata>();
  (void)runtime::RunSync(u->ListenPacketContext(Background(), md));
  (void)runtime::RunSync(fb->ListenPacketContext(Background(), md));
  ::core::testsupport::WaitUntil([&]() -> bool { return u->Base()->FailedTimes() != 0; },
                                 std::chrono::milliseconds(2000), std::chrono::milliseconds(2));
  EXPECT_EQ(u->Base()->FailedTimes(), 1);
  EXPECT_EQ(fb->Base()->FailedTimes(), 0);
}

// Fallback.

TEST(Fallback, ChoiceRules) {
  Fixture f({"A", "B", "C"});
  auto g = *NewFallback(f.Opt("fallback"), f.fallback, f.Providers());
  f.m[0]->SetAlive(kURL, false);
  EXPECT_EQ(g->Now(), "B");
  // A living fixed member goes before the first living one, so C is used although B is alive and
  // comes earlier.
  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "C");
  // Finding the fixed member dead erases the choice, unlike in url-test, where the name is kept.
  // With A and B both dead the search then ends at C.
  g->ForceSet("B");
  f.m[1]->SetAlive(kURL, false);
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(g->Selected(), "");  // dropped for good
  f.m[1]->SetAlive(kURL, true);
  EXPECT_EQ(g->Now(), "B");
  // A name that matches no member is not erased. It also skips the search for a living member: A
  // is dead and B alive, yet A is returned.
  g->ForceSet("nobody");
  EXPECT_EQ(g->Now(), "A");  // the first, dead or alive
  EXPECT_EQ(g->Selected(), "nobody");
  g->ForceSet("");
  for (auto& m : f.m) m->SetAlive(kURL, false);
  EXPECT_EQ(g->Now(), "A");
}

TEST(Fallback, SetOnADeadMemberTestsIt) {
  Fixture f({"A", "B"});
  f.m[1]->SetAlive(kURL, false);
  FakeMember* m = f.m[1].get();  // the member outlives its own test function
  f.m[1]->test = [m](Context, std::string url) -> runtime::awaitable<Result<uint16_t>> {
    m->SetAlive(url, true);
    co_return uint16_t{30};
  };
  auto g = *NewFallback(f.Opt("fallback"), f.fallback, f.Providers());
  // Set runs a delay test on a dead member before it returns. Here the test brings B back to life,
  // so the choice holds. Had B stayed dead, the next Now would have erased the choice and returned
  // A.
  EXPECT_TRUE(runtime::RunSync(g->Set("B")).IsNil());
  EXPECT_EQ(f.m[1]->tests.load(), 1);
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["A","B"],"emptyFallback":"COMPATIBLE","expectedStatus":"*","fixed":"B","hidden":false,"icon":"","now":"B","testUrl":"https://t.test/204","type":"Fallback"})");
}

// Load-balance.

TEST(LoadBalance, JumpHashVectors) {
  // Bucket counts of 0 and -1 give index 0, just as a single bucket does. For larger counts the
  // result stays below the count, as with key 42 over 10 buckets, which gives 2.
  struct V {
    uint64_t key;
    int32_t buckets;
    int32_t want;
  };
  // Computed by an independent implementation of the published algorithm.
  for (V v : std::vector<V>{{0, 1, 0},
                            {0, 0, 0},
                            {1, 1, 0},
                            {10, -1, 0},
                            {0, 10, 0},
                            {1, 10, 6},
                            {42, 10, 2},
                            {0xdeadbeef, 100, 87},
                            {123456789, 1000, 294},
                            {0xffffffffffffffffULL, 7, 2},
                            {1ULL << 40, 65536, 42246}}) {
    EXPECT_EQ(jumpHash(v.key, v.buckets), v.want) << v.key << " " << v.buckets;
  }
}

TEST(LoadBalance, Keys) {
  // The suffix co.uk counts as one public suffix, so the registrable domain keeps three labels and
  // only the leading "a" is dropped.
  auto a = To("a.example.co.uk");
  EXPECT_EQ(getKey(&a), "example.co.uk");
  auto ip = To("192.0.2.7");
  EXPECT_EQ(getKey(&ip), "192.0.2.7");
  // Without a host the destination address becomes the key.
  constant::Metadata none;
  none.DstIP = *netip::ParseAddr("198.51.100.1");
  EXPECT_EQ(getKey(&none), "198.51.100.1");
  EXPECT_EQ(getKey(nullptr), "");
  // The source address and the destination key are joined without a separator, and neither port
  // takes part.
  EXPECT_EQ(getKeyWithSrcAndDst(&a), "10.0.0.1example.co.uk");
}

TEST(LoadBalance, ConsistentHashing) {
  Fixture f({"A", "B", "C", "D", "E"});
  auto lb = *NewLoadBalance(f.Opt("load-balance"), f.fallback, f.Providers(), "consistent-hashing");
  // All these hosts share the registrable domain example.com, hence one key and one member.
  for (const char* sub : {"www", "api", "cdn", "x.y"}) {
    EXPECT_EQ(lb->Unwrap(To(std::string(sub) + ".example.com"), true)->Name(),
              lb->Unwrap(To("example.com"), true)->Name());
  }
  // The hashed member dead: another alive one.
  std::string first = lb->Unwrap(To("example.com"), true)->Name();
  // The hash is seeded per process, so the chosen member differs between runs. The test looks it
  // up by name instead of expecting a fixed one.
  for (auto& m : f.m) {
    if (m->Name() == first) m->SetAlive(kURL, false);
  }
  std::string next = lb->Unwrap(To("example.com"), true)->Name();
  EXPECT_NE(next, first);
  // With every member dead the strategy gives the first one instead of nothing.
  for (auto& m : f.m) m->SetAlive(kURL, false);
  EXPECT_EQ(lb->Unwrap(To("example.com"), true)->Name(), "A");
}

TEST(LoadBalance, RoundRobin) {
  Fixture f({"A", "B", "C"});
  auto lb = *NewLoadBalance(f.Opt("load-balance"), f.fallback, f.Providers(), "round-robin");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    // Only calls with touch set move the turn. The IsL3Protocol query after each one looks up a
    // member too, yet the sequence stays A, B, C, A.
    got.push_back(lb->Unwrap(To("x"), true)->Name());
    (void)lb->IsL3Protocol(To("x"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  // The turn stands at B. B is dead and is skipped, so C answers, then A, and the next round skips
  // B again.
  f.m[1]->SetAlive(kURL, false);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(lb->Unwrap(To("x"), true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"C", "A", "C", "A"}));
  // A is returned here only because no member is alive. The turn stays at B, which the last line
  // shows once all are alive again.
  for (auto& m : f.m) m->SetAlive(kURL, false);
  EXPECT_EQ(lb->Unwrap(To("x"), true)->Name(), "A");
  for (auto& m : f.m) m->SetAlive(kURL, true);
  EXPECT_EQ(lb->Unwrap(To("x"), true)->Name(), "B");  // the start did not move
}

TEST(LoadBalance, StickySessions) {
  Fixture f({"A", "B", "C", "D", "E", "F", "G", "H"});
  auto lb = *NewLoadBalance(f.Opt("load-balance"), f.fallback, f.Providers(), "sticky-sessions");
  std::string first;
  {
    // The session is used every 20 s for 400 s in all and keeps its member throughout. The fake
    // clock ends with this block, so what follows runs on the real time.
    clock::FakeClock fake;
    clock::ScopedClock use(&fake);
    first = lb->Unwrap(To("example.com"), true)->Name();
    for (int i = 0; i < 20; ++i) {
      fake.Advance(std::chrono::seconds(20));
      EXPECT_EQ(lb->Unwrap(To("example.com"), true)->Name(), first);
    }
  }
  // The stored member dies: new members are drawn from the (real) time and the
  // one used is kept.
  for (auto& m : f.m) {
    if (m->Name() == first) m->SetAlive(kURL, false);
  }
  std::string moved = lb->Unwrap(To("example.com"), true)->Name();
  EXPECT_NE(moved, first);
  // The replacement is stored for the session, so a second request gets the same member and no new
  // draw.
  EXPECT_EQ(lb->Unwrap(To("example.com"), true)->Name(), moved);
  for (auto& m : f.m) m->SetAlive(kURL, false);
  EXPECT_EQ(lb->Unwrap(To("example.com"), true)->Name(), "A");
}

TEST(LoadBalance, StrategyAndUDP) {
  Fixture f({"A"});
  // Strategy names are matched with case, so this spelling is unknown although "round-robin" is
  // accepted below.
  auto bad = NewLoadBalance(f.Opt("load-balance"), f.fallback, f.Providers(), "Round-Robin");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unsupported strategy: Round-Robin");
  auto o = f.Opt("load-balance");
  auto lb = *NewLoadBalance(o, f.fallback, f.Providers(), "round-robin");
  EXPECT_TRUE(lb->SupportUDP());
  o.DisableUDP = true;
  EXPECT_FALSE((*NewLoadBalance(o, f.fallback, f.Providers(), "round-robin"))->SupportUDP());
  EXPECT_EQ(lb->Now(), "");
}

}  // namespace core::outboundgroup::groups_test

namespace core::outboundgroup::groups_test {

// An early connection: it needs its handshake until the first write, whose
// result is set by the test.
class EarlyConn final : public constant::Conn {
 public:
  explicit EarlyConn(Error writeErr) : writeErr_(std::move(writeErr)) {}
  // Records just the adapter's name, which lets a test see what the group added to the chain.
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return constant::Chain(chain_.size(), ""); }
  std::string RemoteDestination() const override { return ""; }
  network::awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{0, writeErr_}; }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    // Set before the result is known, so even a failed write ends the need for a handshake.
    written_ = true;
    co_return network::IOResult{writeErr_ ? 0 : p.size(), writeErr_};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  network::AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  bool NeedHandshake() const override { return !written_; }

 private:
  Error writeErr_;
  bool written_ = false;
  constant::Chain chain_;
};

TEST(CountedDial, FirstWriteDecidesForEarlyConnections) {
  Fixture f({"A"});
  // Shared with the dial function, so the test can change the outcome for later dials. Each
  // connection copies the error when it is made.
  auto writeErr = std::make_shared<Error>(Error::New("reset by peer"));
  f.m[0]->dial = [writeErr](Context, constant::MetadataPtr) -> runtime::awaitable<Result<constant::ConnPtr>> {
    co_return constant::ConnPtr(std::make_shared<EarlyConn>(*writeErr));
  };
  auto g = *NewFallback(f.Opt("fallback"), f.fallback, f.Providers());
  auto md = std::make_shared<constant::Metadata>();
  // Counting runs in its own task, so the count may be read only once nothing is pending.
  auto wait = [&] {
    while (g->Base()->PendingCounts() != 0) std::this_thread::yield();
  };
  const uint8_t byte = 'x';
  for (int i = 0; i < 2; ++i) {
    // The dial succeeds while the handshake is still open, which must not count as a success yet.
    // Otherwise the second dial would clear the first failure and the count would end at 1 instead
    // of 2.
    auto c = runtime::RunSync(g->DialContext(Background(), md));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"G"}));
    (void)runtime::RunSync((*c)->Write(std::span<const uint8_t>(&byte, 1)));
    wait();
  }
  EXPECT_EQ(g->Base()->FailedTimes(), 2);  // each failed first write counted
  *writeErr = Error();
  auto c = runtime::RunSync(g->DialContext(Background(), md));
  (void)runtime::RunSync((*c)->Write(std::span<const uint8_t>(&byte, 1)));
  // Read without waiting, because a good first write clears the count within the write itself.
  EXPECT_EQ(g->Base()->FailedTimes(), 0);  // a good first write closes the window

  // A failed dial is returned unchanged and counted.
  f.m[0]->dial = nullptr;
  // Without a dial function the member's dial fails. The count was 0 after the good write, so this
  // failure makes it 1.
  auto failed = runtime::RunSync(g->DialContext(Background(), md));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "dial failed");
  wait();
  EXPECT_EQ(g->Base()->FailedTimes(), 1);
}

TEST(CountedDial, SelectCountsNothingAndKeepsItsChoice) {
  Fixture f({"A", "B"});
  auto s = *NewSelector(f.Opt("select"), f.fallback, f.Providers());
  (void)runtime::RunSync(s->Set("B"));
  // B has no dial function, so this fails. The group tries only the chosen member, does not move
  // on to A and hands nothing to the counting.
  auto r = runtime::RunSync(s->DialContext(Background(), std::make_shared<constant::Metadata>()));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(s->Base()->PendingCounts(), 0);
  EXPECT_EQ(s->Now(), "B");
  EXPECT_EQ(f.m[1]->dials.load(), 1);
}

}  // namespace core::outboundgroup::groups_test
