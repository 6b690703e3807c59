/*
 * Exercises the cache, the TTL rules, the message readers, the wrapping clients and the batch
 * exchange without network traffic. FakeClient takes the place of an upstream: a test scripts its
 * reply, error or hang, hands it to a wrapper or to batchExchange, runs the coroutine with
 * RunSync, and then reads back what the fake received or whether it was cancelled. Tests that
 * compare expiry times install a FakeClock, so the times match exactly.
 */
#include "core/dns/util.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/runtime/sync.h"
#include "tests/support/dns_query.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;
using dnsmsg::Msg;
using testsupport::QueryMsg;
using dnsmsg::RR;

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }


// A client whose answer the test sets: a reply, an error, or a wait until its
// context ends.
class FakeClient final : public dnsClient {
 public:
  std::optional<Msg> reply;
  Error err;
  bool hang = false;
  std::atomic<int> calls{0};
  std::atomic<bool> sawCancel{false};
  std::optional<Msg> lastQuery;
  std::mutex mu;

  std::string Address() const override { return "fake://x"; }
  void ResetConnection() override {}
  // Precedence is hang, then err, then reply; with none set the fake returns an empty reply to the
  // query. The call is counted and the query kept before that, so a test can look at them even for
  // a failing client.
  rt::awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    ++calls;
    {
      std::lock_guard lk(mu);
      lastQuery = m;
    }
    if (hang) {
      co_await ctx.Done();
      sawCancel = true;
      co_return ctx.Err();
    }
    if (err) co_return err;
    Msg r = reply ? *reply : Msg{};
    r.SetReply(m);
    // SetReply writes the reply header, so the scripted rcode is put back after it; otherwise a
    // scripted SERVFAIL could pass for success.
    if (reply) r.rcode = reply->rcode;
    co_return r;
  }
};

// The smallest TTL over the sections is the 30 of the NS record, so the entry expires 30 seconds
// after storing. After 10 seconds 20 are left, and each section shifts by its own distance to 20:
// the answers by 40, from 300 and 60 to 260 and 20, and the NS record by 10.
TEST(Cache, StoresByTheSmallestTtlAndAgesOnRead) {
  clock::FakeClock clk;
  clock::ScopedClock scoped(&clk);
  auto cache = newCache(0, "");
  Msg r = QueryMsg("a.example.", dnsmsg::TypeA);
  r.answer = {dnsmsg::NewA("a.example.", 300, IP("192.0.2.1")), dnsmsg::NewA("a.example.", 60, IP("192.0.2.2"))};
  r.ns = {dnsmsg::NewName("example.", dnsmsg::TypeNS, 30, "ns.example.")};
  r.SetEdns0(1232, true);  // its TTL field holds flags and is never read as time
  putMsgToCache(*cache, r.question[0], r);
  auto hit = getMsgFromCache(*cache, r.question[0]);
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.expire, clk.Now() + std::chrono::seconds(30));
  EXPECT_EQ(hit.msg->IsEdns0(), nullptr);  // OPT removed on the way in

  clk.Advance(std::chrono::seconds(10));
  auto later = getMsgFromCache(*cache, r.question[0]);
  auto left = std::chrono::duration_cast<std::chrono::seconds>(later.expire - clk.Now()).count();
  updateMsgTTL(*later.msg, static_cast<uint32_t>(left));
  EXPECT_EQ(later.msg->answer[0].ttl, 260u);
  EXPECT_EQ(later.msg->answer[1].ttl, 20u);
  EXPECT_EQ(later.msg->ns[0].ttl, 20u);
  // The stored entry itself is not changed by what a reader does to its copy.
  EXPECT_EQ(getMsgFromCache(*cache, r.question[0]).msg->answer[0].ttl, 300u);
  // Past its expiry the entry is still served, with its expiry.
  clk.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(getMsgFromCache(*cache, r.question[0]).found);
}

TEST(Cache, WhatIsStoredAndForHowLong) {
  clock::FakeClock clk;
  clock::ScopedClock scoped(&clk);
  struct Case {
    const char* what;
    Msg reply;
    int64_t ttl;  // 0: not stored
  };
  Msg servfail = QueryMsg("s.example.", dnsmsg::TypeA);
  servfail.rcode = dnsmsg::RcodeServerFailure;
  Msg nx = QueryMsg("nx.example.", dnsmsg::TypeA);
  nx.rcode = dnsmsg::RcodeNameError;
  Msg nxSoa = nx;
  // 900 is the TTL of the SOA record itself and sets the expiry; the numbers inside the SOA data,
  // down to the last 5, play no part.
  nxSoa.ns = {dnsmsg::NewSOA("example.", 900, {"ns.example.", "h.example.", 1, 2, 3, 4, 5})};
  Msg acme = QueryMsg("_acme-challenge.example.org.", dnsmsg::TypeTXT);
  // A TTL of 300 would allow caching, so the expected miss has to come from the check on name and
  // type.
  acme.answer = {dnsmsg::NewTXT("_acme-challenge.example.org.", 300, {"token"})};
  Msg zero = QueryMsg("z.example.", dnsmsg::TypeA);
  zero.answer = {dnsmsg::NewA("z.example.", 0, IP("192.0.2.1")), dnsmsg::NewA("z.example.", 50, IP("192.0.2.2"))};
  Case cases[] = {
      {"SERVFAIL without records", servfail, 5},
      {"NXDOMAIN with SOA", nxSoa, 900},
      {"NXDOMAIN without records", nx, 0},
      {"acme challenge", acme, 0},
      {"a record with TTL 0", zero, 0},
  };
  for (auto& c : cases) {
    for (const char* algo : {"lru", "arc"}) {
      auto cache = newCache(16, algo);
      putMsgToCache(*cache, c.reply.question[0], c.reply);
      auto hit = getMsgFromCache(*cache, c.reply.question[0]);
      EXPECT_EQ(hit.found, c.ttl != 0) << c.what << " " << algo;
      if (hit.found) {
        EXPECT_EQ(hit.expire, clk.Now() + std::chrono::seconds(c.ttl)) << c.what;
      }
    }
  }
}

// The configured size bounds the cache; 0 and a negative size give the default bound
// (a negative one used to leave the cache unbounded).
TEST(Cache, SizeIsBoundedAndNegativeGivesTheDefault) {
  struct Case {
    int64_t configured;
    int64_t bound;
  };
  const Case cases[] = {{16, 16}, {0, kDefaultCacheSize}, {-1, kDefaultCacheSize}, {-100000, kDefaultCacheSize}};
  auto entry = std::make_shared<const CachedMsg>();
  const auto later = clock::Now() + std::chrono::hours(1);
  for (const auto& c : cases) {
    for (const char* algo : {"lru", "arc"}) {
      auto cache = newCache(c.configured, algo);
      // 8202 entries overfill even the default bound of 4096, so eviction has to happen in each
      // configuration. The expiry an hour ahead keeps age out of the result.
      const int64_t stored = 2 * kDefaultCacheSize + 10;
      for (int64_t i = 0; i < stored; ++i) cache->SetWithExpire("k" + std::to_string(i), entry, later);
      int64_t kept = 0;
      for (int64_t i = 0; i < stored; ++i) kept += std::get<2>(cache->GetWithExpire("k" + std::to_string(i))) ? 1 : 0;
      EXPECT_LE(kept, c.bound) << c.configured << " " << algo;
      // The lower limit of 8 catches a cache that keeps next to nothing, without fixing how many
      // entries a policy retains.
      EXPECT_GE(kept, std::min<int64_t>(c.bound, 8)) << c.configured << " " << algo;
    }
  }
}

TEST(TTL, UpdateNeverRaisesNorDropsBelowOne) {
  Msg m;
  m.answer = {dnsmsg::NewA("a.", 100, IP("192.0.2.1")), dnsmsg::NewA("a.", 5, IP("192.0.2.2"))};
  // The delta is 5 - 0 = 5, so 100 becomes 95, while 5 would become 0 and is lifted to 1.
  updateMsgTTL(m, 0);  // the smallest would reach 0: it stays at 1
  EXPECT_EQ(m.answer[0].ttl, 95u);
  EXPECT_EQ(m.answer[1].ttl, 1u);
  Msg grow;
  grow.answer = {dnsmsg::NewA("a.", 10, IP("192.0.2.1"))};
  updateMsgTTL(grow, 50);  // more time left than the record had: unchanged
  EXPECT_EQ(grow.answer[0].ttl, 10u);
  Msg s;
  s.answer = {dnsmsg::NewA("a.", 100, IP("192.0.2.1"))};
  s.SetEdns0(1232, true);
  setMsgTTL(s, 1);
  EXPECT_EQ(s.answer[0].ttl, 1u);
  // The DO flag lives in the OPT record's TTL field, so it would be lost if setMsgTTL wrote 1
  // there.
  EXPECT_TRUE(dnsmsg::OptDo(*s.IsEdns0()));
  EXPECT_EQ(minimalTTL({}), 0u);
}

TEST(Messages, AddressesAndLogTexts) {
  Msg m = QueryMsg("a.example.", dnsmsg::TypeAAAA);
  // The CNAME and the record without data have to be skipped, and the mapped address has to come
  // out as plain IPv4, with the addresses in message order.
  m.answer = {dnsmsg::NewName("a.example.", dnsmsg::TypeCNAME, 5, "b.example."),
              dnsmsg::NewA("b.example.", 5, IP("192.0.2.1")), dnsmsg::NewA("b.example.", 5, IP("::ffff:192.0.2.2")),
              dnsmsg::NewA("b.example.", 5, IP("2001:db8::1"))};
  RR empty;
  empty.type = dnsmsg::TypeA;  // empty data: skipped
  m.answer.push_back(empty);
  EXPECT_EQ(msgToIP(m), (std::vector<netip::Addr>{IP("192.0.2.1"), IP("192.0.2.2"), IP("2001:db8::1")}));
  EXPECT_EQ(msgToLogString(m), "[192.0.2.1 192.0.2.2 2001:db8::1] AAAA");

  Msg h = QueryMsg("s.example.", dnsmsg::TypeHTTPS);
  EXPECT_EQ(msgToLogString(h), "[] HTTPS");
  RR https;
  https.name = "s.example.";
  https.type = dnsmsg::TypeHTTPS;
  // The ECH value that fails to parse must not end the loop: the hint after it still has to reach
  // the text.
  https.data = dnsmsg::RdataSVCB{1, ".", {{dnsmsg::SVCBAlpn, dnsmsg::PackAlpn({"h2", "h3"})},
                                        {dnsmsg::SVCBECHConfig, {1, 2, 3}},  // does not parse: no public name
                                        {dnsmsg::SVCBIPv4Hint, dnsmsg::PackIPHint({IP("192.0.2.7")})}}};
  h.answer.push_back(https);
  EXPECT_EQ(msgToHTTPSRRInfo(h), "alpn:h2,h3;ipv4hint");
  EXPECT_EQ(msgToLogString(h), "[alpn:h2,h3;ipv4hint] HTTPS");
  EXPECT_TRUE(isIPRequest(QueryMsg("x.", dnsmsg::TypeCNAME).question[0]));
  EXPECT_FALSE(isIPRequest(QueryMsg("x.", dnsmsg::TypeMX).question[0]));
}

TEST(Subnet, AddsKeepsOrOverridesTheOption) {
  auto opts = [](const Msg& m) { return std::get<dnsmsg::RdataOPT>(m.IsEdns0()->data).options; };
  Msg q = QueryMsg("a.example.", dnsmsg::TypeA);
  EXPECT_TRUE(setEdns0Subnet(q, netip::Prefix::From(IP("192.0.2.1"), 32), false));
  ASSERT_NE(q.IsEdns0(), nullptr);
  EXPECT_EQ(q.IsEdns0()->name, ".");
  // Two octets of family, source length 32, scope 0, then the four address octets.
  EXPECT_EQ(opts(q)[0].data, (std::vector<uint8_t>{0, 1, 32, 0, 192, 0, 2, 1}));
  EXPECT_FALSE(setEdns0Subnet(q, netip::Prefix::From(IP("198.51.100.0"), 24), false));
  EXPECT_EQ(opts(q)[0].data.size(), 8u);
  EXPECT_TRUE(setEdns0Subnet(q, netip::Prefix::From(IP("2001:db8::"), 48), true));
  ASSERT_EQ(opts(q).size(), 1u);
  // A /48 needs six address octets, 48 / 8, after the four leading ones. The option is rewritten
  // in place, so there is still one.
  EXPECT_EQ(opts(q)[0].data, (std::vector<uint8_t>{0, 2, 48, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0}));
  // An existing OPT record gets the option appended.
  Msg e = QueryMsg("a.example.", dnsmsg::TypeA);
  e.SetEdns0(4096, false);
  std::get<dnsmsg::RdataOPT>(e.IsEdns0()->data).options.push_back({10, {1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_TRUE(setEdns0Subnet(e, netip::Prefix::From(IP("192.0.2.0"), 24), false));
  // The option joins the existing record, since a DNS message may carry one OPT at most, and the
  // UDP size of 4096 must survive.
  EXPECT_EQ(e.extra.size(), 1u);
  EXPECT_EQ(opts(e).size(), 2u);
  EXPECT_EQ(dnsmsg::OptUDPSize(*e.IsEdns0()), 4096);
}

// The wrapper edits its own copy: the caller's q stays without extra records while the inner
// client sees the option. A bare IPv4 address counts as a /32.
TEST(Wrappers, SubnetClientSendsTheOptionOnACopy) {
  auto inner = std::make_shared<FakeClient>();
  auto c = warpClientWithEdns0Subnet(inner, {{"ecs", "192.0.2.1"}});
  ASSERT_NE(c, inner);
  Msg q = QueryMsg("a.example.", dnsmsg::TypeA);
  ASSERT_TRUE(rt::RunSync(c->ExchangeContext(Background(), q)).ok());
  EXPECT_TRUE(q.extra.empty());
  auto sent = dnsmsg::ClientSubnet::Parse(std::get<dnsmsg::RdataOPT>(inner->lastQuery->IsEdns0()->data).options[0].data);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->family, 1);
  EXPECT_EQ(sent->sourcePrefix, 32);
  // A query with its own subnet keeps it unless override is on.
  Msg own = QueryMsg("a.example.", dnsmsg::TypeA);
  setEdns0Subnet(own, netip::Prefix::From(IP("198.51.100.0"), 24), false);
  ASSERT_TRUE(rt::RunSync(c->ExchangeContext(Background(), own)).ok());
  // Octet 2 of the option is the source prefix length, so 24 shows that the query's own subnet got
  // through, and 56 below shows the override.
  EXPECT_EQ(std::get<dnsmsg::RdataOPT>(inner->lastQuery->IsEdns0()->data).options[0].data[2], 24);
  auto over = warpClientWithEdns0Subnet(inner, {{"ecs", "2001:db8::/56"}, {"ecs-override", "true"}});
  ASSERT_TRUE(rt::RunSync(over->ExchangeContext(Background(), own)).ok());
  EXPECT_EQ(std::get<dnsmsg::RdataOPT>(inner->lastQuery->IsEdns0()->data).options[0].data[2], 56);

  // An empty value asks for nothing, and the other two parse neither as a prefix nor as an
  // address, since an IPv4 length ends at 32. Pointer equality shows that no wrapper was made.
  for (const char* bad : {"", "nonsense", "192.0.2.0/33"}) {
    EXPECT_EQ(warpClientWithEdns0Subnet(inner, {{"ecs", bad}}), inner) << bad;
  }
}

// The AAAA question is answered without reaching inner. The A question goes through, and AAAA
// records are removed from the answer, authority and additional sections alike.
TEST(Wrappers, DisabledTypes) {
  auto inner = std::make_shared<FakeClient>();
  Msg full;
  full.answer = {dnsmsg::NewA("a.example.", 5, IP("192.0.2.1")), dnsmsg::NewA("a.example.", 5, IP("2001:db8::1"))};
  full.ns = {dnsmsg::NewA("a.example.", 5, IP("2001:db8::2"))};
  full.extra = {dnsmsg::NewA("a.example.", 5, IP("2001:db8::3"))};
  inner->reply = full;
  auto c = warpClientWithDisableTypes(inner, {{"disable-ipv6", "true"}});
  auto aaaa = rt::RunSync(c->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeAAAA)));
  ASSERT_TRUE(aaaa.ok());
  EXPECT_EQ(inner->calls, 0);
  EXPECT_EQ(aaaa->rcode, dnsmsg::RcodeSuccess);
  EXPECT_TRUE(aaaa->answer.empty());
  EXPECT_TRUE(aaaa->authoritative && aaaa->recursionAvailable && aaaa->response);
  auto a = rt::RunSync(c->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->answer.size(), 1u);
  EXPECT_TRUE(a->ns.empty());
  EXPECT_TRUE(a->extra.empty());

  auto https = warpClientWithDisableTypes(inner, {{"disable-qtype-65", "true"}});
  ASSERT_NE(https, inner);
  EXPECT_TRUE(rt::RunSync(https->ExchangeContext(Background(), QueryMsg("a.example.", dnsmsg::TypeHTTPS))).ok());
  EXPECT_EQ(inner->calls, 1);  // only the A query above went upstream
  // Each entry leaves the type set empty, so the client comes back unwrapped: 70000 exceeds 16
  // bits, "x" and the empty suffix are not numbers, and "True" is not the exact text "true".
  for (Params p : std::vector<Params>{{{"disable-qtype-70000", "true"}},
                                      {{"disable-qtype-x", "true"}},
                                      {{"disable-qtype-11", "true"}},  // not a known type
                                      {{"disable-ipv6", "True"}},
                                      {{"disable-qtype-", "true"}}}) {
    EXPECT_EQ(warpClientWithDisableTypes(inner, p), inner) << p.begin()->first << "=" << p.begin()->second;
  }
}

TEST(RCode, AnswersWithACopyOfTheQuery) {
  auto c = newRCodeClient("refused");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Address(), "rcode://refused");
  Msg q = QueryMsg("a.example.", dnsmsg::TypeA);
  // ExchangeContext marks its message as a response, so comparing q with before shows that it
  // worked on a copy.
  Msg before = q;
  auto r = rt::RunSync((*c)->ExchangeContext(Background(), q));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->rcode, dnsmsg::RcodeRefused);
  EXPECT_EQ(r->id, q.id);
  EXPECT_EQ(q, before);
  EXPECT_EQ(newRCodeClient("teapot").error().Text(), "unsupported RCode type: teapot");
}

TEST(Batch, FirstSuccessWinsAndLosersAreCancelled) {
  auto slow = std::make_shared<FakeClient>();
  slow->hang = true;
  auto good = std::make_shared<FakeClient>();
  Msg ok;
  ok.answer = {dnsmsg::NewA("a.example.", 5, IP("192.0.2.1"))};
  good->reply = ok;
  auto r = rt::RunSync(batchExchange(Background(), {slow, good}, QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_TRUE(r.msg.ok()) << r.msg.error().Text();
  EXPECT_TRUE(r.cache);
  EXPECT_EQ(msgToIP(*r.msg), std::vector<netip::Addr>{IP("192.0.2.1")});
  // slow leaves its wait when its context ends, so the flag shows that the batch cancelled it. The
  // flag is read without waiting, so the task must have resumed before RunSync returns.
  EXPECT_TRUE(slow->sawCancel);
}

// Either error may be recorded first when two clients run at once, hence the two accepted texts; a
// single client makes the text certain, and an empty list has no first error to join.
TEST(Batch, FailuresJoinAndServfailCountsAsFailure) {
  auto bad = std::make_shared<FakeClient>();
  bad->err = Error::New("boom");
  auto servfail = std::make_shared<FakeClient>();
  Msg sf;
  sf.rcode = dnsmsg::RcodeServerFailure;
  servfail->reply = sf;
  auto r = rt::RunSync(batchExchange(Background(), {bad, servfail}, QueryMsg("a.example.", dnsmsg::TypeA)));
  ASSERT_FALSE(r.msg.ok());
  EXPECT_TRUE(Is(r.msg.error(), ErrAllFailed));
  std::string text(r.msg.error().Text());
  EXPECT_TRUE(text == "all DNS requests failed, first error: boom" ||
              text == "all DNS requests failed, first error: server failure: SERVFAIL")
      << text;
  auto only = rt::RunSync(batchExchange(Background(), {servfail}, QueryMsg("a.example.", dnsmsg::TypeA)));
  EXPECT_EQ(only.msg.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  EXPECT_EQ(rt::RunSync(batchExchange(Background(), {}, QueryMsg("a.example.", dnsmsg::TypeA))).msg.error().Text(),
            "all DNS requests failed");
}

// slow comes first and is already started when the fixed answer is reached. REFUSED is returned as
// a success here, unlike from an ordinary upstream, and cache is false so that the caller can
// leave it out of the cache.
TEST(Batch, FixedAnswerEndsTheCallAtOnce) {
  auto slow = std::make_shared<FakeClient>();
  slow->hang = true;
  auto refused = *newRCodeClient("refused");
  auto r = rt::RunSync(batchExchange(Background(), {slow, refused}, QueryMsg("a.example.", dnsmsg::TypeMX)));
  ASSERT_TRUE(r.msg.ok());
  EXPECT_EQ(r.msg->rcode, dnsmsg::RcodeRefused);
  EXPECT_FALSE(r.cache);
}

}  // namespace
}  // namespace core::dns
