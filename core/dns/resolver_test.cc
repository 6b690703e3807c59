/*
 * Drives the resolver end to end against fake upstream clients, so policy order, fallback choice,
 * caching, shared exchanges and cancellation are checked by who was asked and how often. A test
 * fills a configuration, lets the fixture turn nameserver addresses into counting fakes, runs a
 * coroutine to its end or spawns it as a future, then compares addresses and call counters. Answer
 * tables are keyed by names with a trailing dot, while the lookup calls mostly pass the name
 * without it. Timing tests hold a reply at a gate or install a fake clock, and work that goes on
 * behind the caller is awaited by polling in real time.
 */
#include "core/dns/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/runtime/sync.h"
#include "tests/support/dns_query.h"
#include "tests/support/wait.h"

namespace core::dns::resolver_test {
namespace rt = core::runtime;
using dnsmsg::Msg;
using testsupport::QueryMsg;


// Answers from a table (name -> addresses, TTL 60), counting every call; an empty
// list answers with no record, a name missing from the table fails. A gated client
// holds every answer until Release.
class CountingClient final : public dnsClient {
 public:
  explicit CountingClient(std::string name) : name_(std::move(name)) {}
  std::map<std::string, std::vector<std::string>> answers;
  // Applies to the address records built from the table; records in extraAnswer keep the TTL they
  // were given.
  uint32_t ttl = 60;
  std::vector<dnsmsg::RR> extraAnswer;  // appended to every reply
  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  // Counts exchanges that have ended, whatever their result, so a test can wait until none is
  // still running.
  std::atomic<int> finished{0};
  // Null means that replies are given at once. It has to be set before the exchange starts,
  // because each exchange looks at it once, right after being counted.
  std::shared_ptr<rt::Event> gate;

  std::string Address() const override { return name_; }
  void ResetConnection() override { resets++; }
  rt::awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    // Counted before the gate, so WaitCalls(1) returns while the reply is still held; the
    // concurrency and cancellation tests depend on this.
    calls++;
    // A destructor does the counting so that the early error returns, the normal reply and a
    // destroyed coroutine frame all raise finished.
    struct Done {
      std::atomic<int>& n;
      ~Done() { n++; }
    } done{finished};
    if (gate) {
      // The local copy keeps this event alive across the suspension, even when a test puts a new
      // gate in the member for later exchanges.
      auto g = gate;
      // An error from the wait, such as a canceled context, becomes the result of the exchange,
      // and the table is not consulted.
      Error e = co_await g->Wait(ctx);
      if (e) co_return e;
    }
    const auto& q = m.question.front();
    auto it = answers.find(q.name);
    if (it == answers.end()) co_return Errorf("%s: no answer for %s", name_, q.name);
    Msg r;
    r.SetReply(m);
    for (const auto& text : it->second) {
      // The parse result is dereferenced unchecked, so table entries must be valid address
      // literals.
      auto ip = *netip::ParseAddr(text);
      if ((q.qtype == dnsmsg::TypeA) == ip.Is4()) r.answer.push_back(dnsmsg::NewA(q.name, ttl, ip));
    }
    for (const auto& rr : extraAnswer) r.answer.push_back(rr);
    co_return r;
  }
  // Waits (bounded, in real time) until the client was asked n times in all.
  bool WaitCalls(int n) { return WaitFor(calls, n); }
  bool WaitFinished(int n) { return WaitFor(finished, n); }
  // Polls every millisecond for up to five seconds and then reads the counter again, so a timeout
  // shows up as false. The test is >=, so a caller that needs an exact count must check it
  // separately.
  static bool WaitFor(std::atomic<int>& v, int n) {
    ::core::testsupport::WaitUntil([&]() -> bool { return v.load() >= n; },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
    return v.load() >= n;
  }

 private:
  std::string name_;
};
using Counting = std::shared_ptr<CountingClient>;

Counting Make(const std::string& name) { return std::make_shared<CountingClient>(name); }

struct SuffixMatcher final : constant::DomainMatcher {
  std::string suffix;
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  // Compares plain characters, not labels: "m.example" would match "xm.example" too. The name has
  // to arrive without its final dot, since "c.m.example." does not end in "m.example".
  bool MatchDomain(std::string_view d) const override {
    return d.size() >= suffix.size() && d.substr(d.size() - suffix.size()) == suffix;
  }
};
struct PrefixIpMatcher final : constant::IpMatcher {
  netip::Prefix p;
  // Dereferences the parse result, so the text must be a valid prefix.
  explicit PrefixIpMatcher(std::string s) : p(*netip::ParsePrefix(s)) {}
  bool MatchIp(const netip::Addr& ip) const override { return p.Contains(ip); }
};

// A failed result gives an empty list, so a comparison with expected addresses fails as an
// ordinary expectation instead of reading a value that is not there.
std::vector<std::string> IPs(const Result<resolver::AddrList>& r) {
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& a : *r) out.push_back(a.String());
  }
  return out;
}

std::vector<std::string> IPs(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& a : msgToIP(m)) out.push_back(a.String());
  return out;
}

// Builds a resolver from a configuration whose nameserver addresses name the fake
// clients; counts how often each nameserver was turned into a client.
struct Fixture {
  std::map<std::string, Counting> clients;
  std::map<std::string, int> made;
  // Creates the fake on first use and returns the same one afterwards, so a test may reach it by
  // name before or after Build.
  Counting Get(const std::string& n) {
    auto& c = clients[n];
    if (!c) c = Make(n);
    return c;
  }
  Resolvers Build(const Config& cfg) {
    // The callback holds a pointer to the fixture, which therefore has to outlive every use of it.
    return NewResolverWith(cfg, [this](const std::vector<NameServer>& s, resolver::ResolverPtr) {
      std::vector<ClientPtr> out;
      for (const auto& ns : s) {
        // Counts each nameserver handed to the callback, not each distinct fake: Get returns the
        // same object for a repeated address, so only this counter shows whether the resolver
        // asked for a client twice.
        made[ns.Addr]++;
        out.push_back(Get(ns.Addr));
      }
      return out;
    });
  }
};

NameServer NS(const std::string& addr) { return NameServer{"", addr, "", {}, false, nullptr}; }

TEST(ResolverPolicy, RunsOfDomainsAndMatchersKeepTheirOrder) {
  Fixture f;
  Config cfg;
  cfg.Main = {NS("main")};
  cfg.Policy = {
      {"a.example", nullptr, {NS("pa")}},
      {"+.b.example", nullptr, {NS("pb")}},
      {"", std::make_shared<SuffixMatcher>("m.example"), {NS("pm")}},
      {"c.m.example", nullptr, {NS("pc")}},  // after the matcher, so the matcher wins
      {"d.example", nullptr, {NS("pd")}},
  };
  auto rs = f.Build(cfg);
  // Neighbouring domain entries are merged into one part and a matcher stands alone: a and +.b,
  // then the matcher, then c.m and d, which makes three parts from five entries.
  EXPECT_EQ(rs.Main->parts().policy.size(), 3u);
  // The plain entry a.example covers that exact name only, so x.a.example goes to main, while
  // +.b.example covers b.example itself as well as x.b.example.
  struct Case {
    std::string name;
    std::string client;
  } cases[] = {
      {"a.example.", "pa"},   {"x.b.example.", "pb"}, {"b.example.", "pb"}, {"c.m.example.", "pm"},
      {"d.example.", "pd"},   {"e.example.", "main"}, {"x.a.example.", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& [n, cl] : f.clients) {
      // The counters start again for each name, so the check below sees the calls of this case
      // alone.
      cl->calls = 0;
      cl->answers[c.name] = {"192.0.2.1"};
    }
    // MX is not an address question: it goes by policy, else to the main list.
    auto r = rt::RunSync(rs.Main->ExchangeContext(Background(), QueryMsg(c.name, dnsmsg::TypeMX)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Checks every fake, so a question that also reached a second server fails the case even when
    // the right one answered.
    for (auto& [n, cl] : f.clients) EXPECT_EQ(cl->calls.load(), n == c.client ? 1 : 0) << n;
  }
}

TEST(ResolverPolicy, EqualNameServersShareOneClientButDefaultsHaveTheirOwn) {
  Fixture f;
  Config cfg;
  cfg.Default = {NS("shared")};
  cfg.Main = {NS("shared"), NS("other")};
  cfg.Fallback = {NS("shared")};
  cfg.Policy = {{"a.example", nullptr, {NS("shared")}}};
  cfg.ProxyServer = {NS("other")};
  cfg.DirectServer = {NS("direct")};
  cfg.DirectFollowPolicy = true;
  auto rs = f.Build(cfg);
  EXPECT_EQ(f.made["shared"], 2);  // once as a default server, once for the rest
  // This server is listed for both the main and the proxy resolver, yet is built once.
  EXPECT_EQ(f.made["other"], 1);
  ASSERT_TRUE(rs.ProxyResolver && rs.DirectResolver);
  // These compare pointers: equal settings must lead to the very same client object, not to two
  // alike.
  EXPECT_EQ(rs.Main->parts().main[0], rs.Main->parts().fallback[0]);
  EXPECT_EQ(rs.Main->parts().main[1], rs.ProxyResolver->parts().main[0]);
  // The direct resolver follows the policy by holding the same parts as the main one, because
  // DirectFollowPolicy is set.
  EXPECT_EQ(rs.DirectResolver->parts().policy, rs.Main->parts().policy);
  // Invalid() is expected to be true here, with servers configured, and false below for an empty
  // configuration.
  EXPECT_TRUE(rs.Invalid());
  rs.ResetConnection();
  // shared: main, fallback and the default resolver's client (the same fake).
  EXPECT_EQ(f.clients["shared"]->resets.load(), 3);

  Config none;
  auto empty = f.Build(none);
  EXPECT_FALSE(empty.Invalid());
  EXPECT_FALSE(empty.ProxyResolver);
  EXPECT_FALSE(empty.DirectResolver);
}

TEST(ResolverFallback, IpFilterEmptyAnswerAndFailureAskTheFallback) {
  struct Case {
    const char* label;
    std::vector<std::string> mainAnswer;  // nullopt-like: "fail" fails
    bool mainFails;
    std::string want;
    int fallbackCalls;
  } cases[] = {
      {"filtered address", {"198.51.100.7"}, false, "203.0.113.99", 1},
      {"clean address", {"203.0.113.5"}, false, "203.0.113.5", 0},
      {"no address", {}, false, "203.0.113.99", 1},
      {"main fails", {}, true, "203.0.113.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    Config cfg;
    cfg.Main = {NS("main")};
    cfg.Fallback = {NS("fb")};
    cfg.FallbackIPFilter = {std::make_shared<PrefixIpMatcher>("198.51.100.0/24")};
    auto rs = f.Build(cfg);
    // Leaving the name out of the table makes the fake fail, whereas an empty list makes it answer
    // without records. The two cases reach the fallback by different ways.
    if (!c.mainFails) f.clients["main"]->answers["x.example."] = c.mainAnswer;
    f.clients["fb"]->answers["x.example."] = {"203.0.113.99"};
    auto r = rt::RunSync(rs.LookupIPv4(Background(), "x.example"));
    EXPECT_EQ(IPs(r), std::vector<std::string>{c.want});
    EXPECT_EQ(f.clients["fb"]->calls.load(), c.fallbackCalls);
    // Only a lower bound, since a failed exchange may be run once more in the background.
    EXPECT_GE(f.clients["main"]->calls.load(), 1);
  }
}

TEST(ResolverFallback, DomainFilterAsksOnlyTheFallback) {
  Fixture f;
  Config cfg;
  cfg.Main = {NS("main")};
  cfg.Fallback = {NS("fb")};
  cfg.FallbackDomainFilter = {std::make_shared<SuffixMatcher>("blocked.example")};
  auto rs = f.Build(cfg);
  f.clients["main"]->answers["www.blocked.example."] = {"192.0.2.1"};
  f.clients["fb"]->answers["www.blocked.example."] = {"192.0.2.2"};
  f.clients["main"]->answers["open.example."] = {"192.0.2.3"};
  EXPECT_EQ(IPs(rt::RunSync(rs.LookupIPv4(Background(), "www.blocked.example"))), std::vector<std::string>{"192.0.2.2"});
  // Has to be checked before the next lookup, which does ask main.
  EXPECT_EQ(f.clients["main"]->calls.load(), 0);
  EXPECT_EQ(IPs(rt::RunSync(rs.LookupIPv4(Background(), "open.example"))), std::vector<std::string>{"192.0.2.3"});
  // Still the single call from the blocked name: the open name was answered by main with an
  // acceptable address, so the fallback's count stayed at one.
  EXPECT_EQ(f.clients["fb"]->calls.load(), 1);
  // Without fallback servers the filters are not kept.
  Config noFb;
  noFb.Main = {NS("main")};
  noFb.FallbackDomainFilter = cfg.FallbackDomainFilter;
  EXPECT_TRUE(f.Build(noFb).Main->parts().fallbackDomainFilters.empty());
}

TEST(ResolverCache, ConcurrentQuestionsShareOneUpstreamExchange) {
  auto c = Make("main");
  c->answers["a.example."] = {"192.0.2.1"};
  // The closed gate keeps the first exchange in flight, which gives the second identical question
  // something to join.
  c->gate = std::make_shared<rt::Event>();
  auto r = NewResolverFromClient(c);
  auto f1 = rt::SpawnFuture(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  auto f2 = rt::SpawnFuture(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(c->WaitCalls(1));
  // Give the second caller time to join; one exchange either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c->gate->Set();
  auto a = f1.get();
  auto b = f2.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(IPs(*a), IPs(*b));
  EXPECT_EQ(c->calls.load(), 1);
}

TEST(ResolverCache, FreshHitLowersTtlStaleHitAnswersTtlOneAndRefreshesOnce) {
  clock::FakeClock fake;
  // Installed before the resolver exists, so cache times are taken from the fake clock. Being
  // declared after the clock, it is destroyed first and never refers to a dead one.
  clock::ScopedClock scoped(&fake);
  auto c = Make("main");
  c->answers["a.example."] = {"192.0.2.1"};
  auto r = NewResolverFromClient(c);
  auto first = rt::RunSync(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->answer.at(0).ttl, 60u);

  // Ten of the 60 seconds have passed, so the cached record must report 50 without a new exchange.
  fake.Advance(std::chrono::seconds(10));
  auto fresh = rt::RunSync(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->answer.at(0).ttl, 50u);
  EXPECT_EQ(c->calls.load(), 1);

  // The total is now 61 seconds, one past the TTL, so the entry is stale but still usable.
  fake.Advance(std::chrono::seconds(51));
  // Changed before the stale query, so the old address in its reply proves that it came from the
  // cache, while the refresh picks up the new one.
  c->answers["a.example."] = {"192.0.2.9"};
  auto stale = rt::RunSync(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(IPs(*stale), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(stale->answer.at(0).ttl, 1u);
  ASSERT_TRUE(c->WaitCalls(2));
  // The refresh refilled the cache: the next answer is the new one, fresh.
  Result<Msg> next = Error();
  // WaitCalls only shows that the refresh has started, so the cache is polled until the new
  // address appears. The polls may get stale answers meanwhile, but must not start further
  // exchanges, which the final count of two confirms.
  for (int i = 0; i < 5000; ++i) {
    next = rt::RunSync(r->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
    if (next.ok() && IPs(*next) == std::vector<std::string>{"192.0.2.9"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(IPs(*next), std::vector<std::string>{"192.0.2.9"});
  // The fake clock stood still since the refresh, so the full TTL is reported.
  EXPECT_EQ(next->answer.at(0).ttl, 60u);
  EXPECT_EQ(c->calls.load(), 2);
}

TEST(ResolverErrors, NoQuestionAllFailedAndOneBackgroundRerun) {
  auto c = Make("main");  // knows no name: every exchange fails
  auto r = NewResolverFromClient(c);
  Msg empty;
  auto none = rt::RunSync(r->ExchangeContext(Background(), empty));
  EXPECT_TRUE(Is(none.error(), ErrNoQuestion));
  EXPECT_EQ(none.error().Text(), "should have one question at least");
  // A message without a question is refused before any client sees it; the fake itself relies on
  // this, as it reads the first question unchecked.
  EXPECT_EQ(c->calls.load(), 0);

  auto failed = rt::RunSync(r->ExchangeContext(Background(), QueryMsg("x.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrAllFailed));
  EXPECT_EQ(failed.error().Text(), "all DNS requests failed, first error: main: no answer for x.example.");
  // Nobody shared the failed run: it runs once more behind the caller, and only once.
  ASSERT_TRUE(c->WaitCalls(2));
  // The pause gives an unwanted second rerun time to show up before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c->calls.load(), 2);
  // Nothing was cached: the next call asks again.
  (void)rt::RunSync(r->ExchangeContext(Background(), QueryMsg("x.example.", dnsmsg::TypeA)));
  // This failure may start a background rerun of its own, so the count can be three or already
  // four.
  EXPECT_GE(c->calls.load(), 3);
}

TEST(ResolverErrors, CallerContextEndReturnsItsErrorAndTheExchangeFillsTheCache) {
  auto c = Make("main");
  c->answers["slow.example."] = {"192.0.2.7"};
  c->gate = std::make_shared<rt::Event>();
  auto r = NewResolverFromClient(c);
  auto [ctx, cancel] = WithCancel(Background());
  auto fut = rt::SpawnFuture(r->ExchangeContext(ctx, QueryMsg("slow.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(c->WaitCalls(1));
  cancel();
  auto res = fut.get();
  // The caller gets its result while the gate is still closed, so cancellation alone ended its
  // wait.
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  c->gate->Set();
  // The exchange went on; its answer (and the refresh's) lands in the cache.
  for (int i = 0; i < 5000; ++i) {
    // Reads the cache directly, because asking the resolver could start an exchange that fills the
    // cache and would hide whether the canceled one did.
    auto hit = getMsgFromCache(*r->parts().cache, QueryMsg("slow.example.", dnsmsg::TypeA).question[0]);
    if (hit.found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto got = rt::RunSync(r->LookupIPv4(Background(), "slow.example"));
  EXPECT_EQ(IPs(got), std::vector<std::string>{"192.0.2.7"});
  // Waits until every exchange counted so far has ended, so that none is still running when the
  // test returns.
  ASSERT_TRUE(c->WaitFinished(c->calls.load()));
}

// The fake's table is empty, so a literal sent upstream would fail as well as raise the counter.
// An IPv4-mapped literal counts as IPv4: the IPv6 lookup rejects it and the IPv4 lookup returns it
// unmapped as 192.0.2.1.
TEST(ResolverLookup, LiteralsNeverAsk) {
  auto c = Make("main");
  auto r = NewResolverFromClient(c);
  struct Case {
    std::string host;
    bool v6;
    std::string want;  // empty: "ip version error"
  } cases[] = {
      {"192.0.2.1", false, "192.0.2.1"},
      {"192.0.2.1", true, ""},
      {"::ffff:192.0.2.1", true, ""},
      {"::ffff:192.0.2.1", false, "192.0.2.1"},
      {"2001:db8::1", true, "2001:db8::1"},
      {"2001:db8::1", false, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.host);
    auto got = rt::RunSync(cs.v6 ? r->LookupIPv6(Background(), cs.host) : r->LookupIPv4(Background(), cs.host));
    if (cs.want.empty()) {
      EXPECT_TRUE(Is(got.error(), resolver::ErrIPVersion));
    } else {
      EXPECT_EQ(IPs(got), std::vector<std::string>{cs.want});
    }
  }
  EXPECT_EQ(c->calls.load(), 0);
}

// An A client and an AAAA client behind a policy-less resolver: the AAAA one may be gated.
struct DualFixture {
  Counting c4 = Make("v4");
  Counting c6 = Make("v6");
  ResolverPtr r;
  DualFixture() {
    struct Split final : dnsClient {
      Counting a, aaaa;
      std::string Address() const override { return "split"; }
      void ResetConnection() override {}
      rt::awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
        // The question type is read before the message is moved into the call. Everything but AAAA
        // goes to the IPv4 fake, and the local pointer keeps the chosen one alive while the
        // coroutine waits.
        Counting c = m.question.front().qtype == dnsmsg::TypeAAAA ? aaaa : a;
        co_return co_await c->ExchangeContext(ctx, std::move(m));
      }
    };
    auto s = std::make_shared<Split>();
    s->a = c4;
    s->aaaa = c6;
    r = NewResolverFromClient(s);
  }
};

TEST(ResolverLookup, LookupIPJoinsFamiliesAndHandlesFailures) {
  struct Case {
    const char* label;
    std::vector<std::string> a, aaaa;  // "-" fails
    std::vector<std::string> want;
    bool notFound;
  } cases[] = {
      {"both answer", {"192.0.2.1"}, {"2001:db8::1"}, {"192.0.2.1", "2001:db8::1"}, false},
      {"A fails, AAAA answers", {"-"}, {"2001:db8::1"}, {"2001:db8::1"}, false},
      {"both fail", {"-"}, {"-"}, {}, true},
      {"AAAA fails", {"192.0.2.1"}, {"-"}, {"192.0.2.1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DualFixture f;
    // A "-" entry leaves the name out of that family's table, which makes its exchange fail.
    if (c.a != std::vector<std::string>{"-"}) f.c4->answers["h.example."] = c.a;
    if (c.aaaa != std::vector<std::string>{"-"}) f.c6->answers["h.example."] = c.aaaa;
    auto got = rt::RunSync(f.r->LookupIP(Background(), "h.example"));
    if (c.notFound) {
      // When both families fail the caller gets the not-found error, not the upstream failure; one
      // working family is enough for success.
      EXPECT_TRUE(Is(got.error(), resolver::ErrIPNotFound));
    } else {
      // The order matters: IPv4 addresses are expected before IPv6 ones.
      EXPECT_EQ(IPs(got), c.want);
    }
  }
}

TEST(ResolverLookup, SlowAaaaIsDroppedAfterTheWait) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  DualFixture f;
  f.c4->answers["h.example."] = {"192.0.2.1"};
  f.c6->answers["h.example."] = {"2001:db8::1"};
  f.c6->gate = std::make_shared<rt::Event>();
  auto fut = rt::SpawnFuture(f.r->LookupIP(Background(), "h.example"));
  ASSERT_TRUE(f.c6->WaitCalls(1));
  // Wait until the 100 ms AAAA wait is armed, then let it run out.
  bool armed = false;
  for (int i = 0; i < 5000 && !armed; ++i) {
    auto next = fake.NextTimer();
    // Advancing before the timer is armed would leave it 100 ms ahead of the new time, and the
    // future would never complete. The timer must therefore be due within the coming step, and the
    // A question must already have been asked.
    armed = next && *next <= fake.Mono() + std::chrono::milliseconds(100) && f.c4->calls.load() == 1;
    if (!armed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(armed);
  // With the A answer available but the clock not yet moved, the lookup must still be waiting for
  // AAAA.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(IPs(fut.get()), std::vector<std::string>{"192.0.2.1"});
  f.c6->gate->Set();
  // Primary IPv4: a successful A answer is returned without waiting for AAAA.
  f.c6->gate = std::make_shared<rt::Event>();
  f.c4->answers["p.example."] = {"192.0.2.2"};
  f.c6->answers["p.example."] = {"2001:db8::2"};
  EXPECT_EQ(IPs(rt::RunSync(f.r->LookupIPPrimaryIPv4(Background(), "p.example"))),
            std::vector<std::string>{"192.0.2.2"});
  f.c6->gate->Set();
  // Both AAAA exchanges, one from each lookup, outlive the answers their callers got, so they are
  // awaited before the fixture goes away.
  ASSERT_TRUE(f.c6->WaitFinished(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the tasks' last steps after the answer
}

TEST(ResolverLookup, EchConfigFromTheHttpsRecord) {
  auto c = Make("main");
  dnsmsg::RR https;
  https.name = "e.example.";
  https.type = dnsmsg::TypeHTTPS;
  https.ttl = 60;
  https.data = dnsmsg::RdataSVCB{1, ".", {{dnsmsg::SVCBAlpn, dnsmsg::PackAlpn({"h2"})}, {dnsmsg::SVCBECHConfig, {1, 2, 3}}}};
  // An empty list makes the name known without any address, so the exchange succeeds and the reply
  // carries just what extraAnswer adds.
  c->answers["e.example."] = {};
  c->answers["n.example."] = {};
  auto r = NewResolverFromClient(c);
  c->extraAnswer = {https};
  auto ech = rt::RunSync(r->ResolveECH(Background(), "e.example"));
  ASSERT_TRUE(ech.ok()) << ech.error().Text();
  EXPECT_EQ(*ech, (std::vector<uint8_t>{1, 2, 3}));
  c->extraAnswer = {};
  // Uses a second name because the reply for the first, with its record, may still be cached. The
  // final dot is accepted here too.
  auto none = rt::RunSync(r->ResolveECH(Background(), "n.example."));
  EXPECT_TRUE(Is(none.error(), ErrNoECHConfig));
}

}  // namespace core::dns::resolver_test

namespace core::dns::resolver_test {

TEST(ResolverCache, ClearCacheOfAllThreeResolvers) {
  Fixture f;
  Config cfg;
  cfg.Main = {NS("main")};
  cfg.ProxyServer = {NS("proxy")};
  auto rs = f.Build(cfg);
  // Each resolver has its own fake with its own address and counter, so a cache shared or left
  // uncleared by mistake would show in the counts.
  f.Get("main")->answers["a.example."] = {"192.0.2.1"};
  f.Get("proxy")->answers["a.example."] = {"192.0.2.2"};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(rt::RunSync(rs.ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA))).ok());
      ASSERT_TRUE(rt::RunSync(rs.ProxyResolver->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA))).ok());
    }
    // Asked once per round: the second query of a round is a cache hit.
    EXPECT_EQ(f.Get("main")->calls.load(), round);
    EXPECT_EQ(f.Get("proxy")->calls.load(), round);
    // Clears through the set, not through each resolver, and both must ask again: the counts go
    // from one in the first round to two in the second.
    rs.ClearCache();
  }
}

}  // namespace core::dns::resolver_test
