/*
 * Runs the handler chain against a resolver that is a table in memory, and checks the replies, the
 * type noted for each query, the questions that went upstream and the names tied to addresses.
 * Chain builds the enhancer, the handlers and the service from one config, and its Ask sends a
 * query down the ordinary Serve route and waits for the result. The hosts table and the general
 * IPv6 switch are shared by the whole process, so the tests that change them put them back. The
 * last test works on enhancers alone, without a chain.
 */
#include "core/dns/middleware.h"

#include <gtest/gtest.h>

#include "core/dns/util.h"
#include "tests/support/dns_query.h"

namespace core::dns::middleware_test {
namespace rt = core::runtime;
using dnsmsg::Msg;
using testsupport::QueryMsg;


// A resolver that answers A questions from a table (TTL 300) and records every
// question it was asked; a name missing from the table fails.
class FakeResolver final : public resolver::Resolver {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  void ResetConnection() override {}
  rt::awaitable<Result<Msg>> ExchangeContext(Context, Msg m) override {
    const auto& q = m.question.front();
    // Recorded before the table is searched, so failed questions are listed too. An entry reads
    // like "mx.example. MX".
    asked.push_back(q.name + " " + dnsmsg::TypeToString(q.qtype));
    auto it = answers.find(q.name);
    if (it == answers.end()) co_return Error::New("upstream failed");
    Msg r;
    r.SetReply(m);
    r.id = 4242;  // the handler must give the reply the query's id
    // The table has no record types: a known name gets its addresses whatever was asked. That is
    // why an MX question can succeed in the first test.
    for (const auto& t : it->second) r.answer.push_back(dnsmsg::NewA(q.name, 300, *netip::ParseAddr(t)));
    co_return r;
  }
  // The chain calls only ExchangeContext; these lookups fill out the interface and fail.
  rt::awaitable<Result<resolver::AddrList>> LookupIP(Context, std::string) override { co_return resolver::ErrIPNotFound; }
  rt::awaitable<Result<resolver::AddrList>> LookupIPv4(Context, std::string) override { co_return resolver::ErrIPNotFound; }
  rt::awaitable<Result<resolver::AddrList>> LookupIPv6(Context, std::string) override { co_return resolver::ErrIPNotFound; }
  rt::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return ErrNoECH(); }
  static Error ErrNoECH() { return Error::New("none"); }
};

struct SuffixMatcher final : constant::DomainMatcher {
  std::string suffix;
  explicit SuffixMatcher(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override {
    return d.size() >= suffix.size() && d.substr(d.size() - suffix.size()) == suffix;
  }
};

// The enhancer has to exist before newHandler reads it. r and e stay reachable, so a test can fill
// the answers first and look at the questions and mappings afterwards.
struct Chain {
  std::shared_ptr<FakeResolver> r = std::make_shared<FakeResolver>();
  std::shared_ptr<ResolverEnhancer> e;
  std::shared_ptr<Service> svc;
  explicit Chain(EnhancerConfig cfg) {
    e = NewEnhancer(cfg);
    svc = NewService(newHandler(r, *e));
  }
  // Returns the reply along with the type the chain noted. The checks on id and AD bit run for
  // each successful query, so every test that uses Ask covers them.
  std::pair<Result<Msg>, std::string> Ask(const std::string& name, uint16_t type) {
    auto ctx = std::make_shared<context::DNSContext>(context::NewDNSContext(Background()));
    Msg q = QueryMsg(name, type);
    q.authenticatedData = true;  // as dig and kdig send it
    // q is passed as a copy, so its id is still there to compare with the reply.
    auto reply = rt::RunSync(svc->ServeMsgWith(ctx, q));
    if (reply.ok()) {
      EXPECT_EQ(reply->id, q.id);
      EXPECT_FALSE(reply->authenticatedData);
    }
    return {std::move(reply), ctx->Type()};
  }
};

// The prefix must be valid, as both results are used unchecked.
std::shared_ptr<fakeip::Pool> Pool(const std::string& prefix) {
  return *fakeip::Pool::New(*netip::ParsePrefix(prefix), 0, false);
}

// Both pools are set in either case; the ipv6 flag decides whether the second is used. With false
// an AAAA question gets an empty reply, with true an address from fc00::/64.
EnhancerConfig FakeIPConfig(int ttl, bool ipv6) {
  EnhancerConfig c;
  c.IPv6 = ipv6;
  c.EnhancedMode = DNSMode::FakeIP;
  c.FakeIPPool = Pool("198.18.0.0/16");
  c.FakeIPPool6 = Pool("fc00::/64");
  auto skipper = std::make_shared<fakeip::Skipper>();
  // The skipper keeps its default mode, in which a listed name is skipped and gets its real
  // answer.
  skipper->Host = {std::make_shared<SuffixMatcher>("real.example")};
  c.FakeIPSkipper = skipper;
  c.FakeIPTTL = ttl;
  return c;
}

TEST(FakeIPChain, AnswersByTypeWithTheConfiguredTtl) {
  Chain ch(FakeIPConfig(7, false));
  // Only the names that should reach the resolver are in its table. f.example. is left out, so a
  // query for it that slipped through would fail.
  ch.r->answers["mx.example."] = {"192.0.2.1"};
  ch.r->answers["www.real.example."] = {"192.0.2.2"};

  auto [a, type] = ch.Ask("f.example.", dnsmsg::TypeA);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_EQ(a->answer.size(), 1u);
  EXPECT_EQ(a->answer[0].ttl, 7u);
  EXPECT_EQ(a->answer[0].name, "f.example.");
  netip::Addr fake = std::get<dnsmsg::RdataAddr>(a->answer[0].data).addr;
  EXPECT_TRUE(ch.e->IsFakeIP(fake));
  EXPECT_TRUE(ch.e->IsExistFakeIP(fake));
  // The name comes back without its final dot, because HostOf strips it before the pool sees it.
  EXPECT_EQ(ch.e->FindHostByIP(fake), std::optional<std::string>("f.example"));
  EXPECT_TRUE(a->authoritative && a->recursionAvailable && a->response);
  EXPECT_EQ(a->rcode, dnsmsg::RcodeSuccess);
  EXPECT_EQ(type, "fakeip");
  // The same name keeps its address.
  auto again = ch.Ask("f.example.", dnsmsg::TypeA);
  EXPECT_EQ(std::get<dnsmsg::RdataAddr>(again.first->answer.at(0).data).addr, fake);

  // AAAA is empty because this config has IPv6 off; HTTPS and SVCB are emptied whatever that
  // setting is.
  for (uint16_t t : {dnsmsg::TypeAAAA, dnsmsg::TypeHTTPS, dnsmsg::TypeSVCB}) {
    SCOPED_TRACE(dnsmsg::TypeToString(t));
    auto [r, _] = ch.Ask("f.example.", t);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->answer.empty());
    EXPECT_EQ(r->rcode, dnsmsg::RcodeSuccess);
    EXPECT_TRUE(r->authoritative);
  }
  // Five queries for f.example. so far, and none went upstream.
  EXPECT_TRUE(ch.r->asked.empty());

  // Other types and skipped names reach the resolver.
  auto [mx, mxType] = ch.Ask("mx.example.", dnsmsg::TypeMX);
  ASSERT_TRUE(mx.ok());
  EXPECT_EQ(mxType, "raw");
  auto [real, realType] = ch.Ask("www.real.example.", dnsmsg::TypeA);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(msgToIP(*real).at(0).String(), "192.0.2.2");
  // The whole list is compared, which also shows that each of the two names was asked just once.
  EXPECT_EQ(ch.r->asked, (std::vector<std::string>{"mx.example. MX", "www.real.example. A"}));
  // The real answer of a skipped name was recorded.
  EXPECT_EQ(ch.e->FindHostByIP(*netip::ParseAddr("192.0.2.2")), std::optional<std::string>("www.real.example"));
}

TEST(FakeIPChain, TtlZeroBecomesOneAndIPv6PoolAnswersAaaa) {
  Chain ch(FakeIPConfig(0, true));
  auto [a, _] = ch.Ask("z.example.", dnsmsg::TypeA);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->answer.at(0).ttl, 1u);
  // The same name as above: each family has its own pool, so one name can hold an address in both.
  auto [aaaa, type] = ch.Ask("z.example.", dnsmsg::TypeAAAA);
  ASSERT_TRUE(aaaa.ok());
  ASSERT_EQ(aaaa->answer.size(), 1u);
  EXPECT_EQ(aaaa->answer[0].type, dnsmsg::TypeAAAA);
  EXPECT_TRUE(ch.e->IsFakeIP(std::get<dnsmsg::RdataAddr>(aaaa->answer[0].data).addr));
}

TEST(MappingChain, RedirHostRecordsOnlyGlobalUnicastAnswers) {
  EnhancerConfig cfg;
  cfg.EnhancedMode = DNSMode::RedirHost;
  Chain ch(cfg);
  // One address of each kind: public, loopback, link-local and private.
  ch.r->answers["d.example."] = {"203.0.113.10", "127.0.0.1", "169.254.1.1", "10.1.2.3"};
  auto [r, type] = ch.Ask("d.example.", dnsmsg::TypeA);
  ASSERT_TRUE(r.ok());
  // All four stay in the reply, since the filter affects only what is recorded.
  EXPECT_EQ(r->answer.size(), 4u);
  // 300 is the resolver's own TTL; real answers keep it, unlike the 10 of a hosts entry.
  EXPECT_EQ(r->answer[0].ttl, 300u);
  EXPECT_TRUE(r->authoritative);
  EXPECT_EQ(type, "raw");
  EXPECT_EQ(ch.e->FindHostByIP(*netip::ParseAddr("203.0.113.10")), std::optional<std::string>("d.example"));
  // A private address counts as global unicast and is recorded; loopback and link-local addresses
  // are not.
  EXPECT_EQ(ch.e->FindHostByIP(*netip::ParseAddr("10.1.2.3")), std::optional<std::string>("d.example"));
  EXPECT_FALSE(ch.e->FindHostByIP(*netip::ParseAddr("127.0.0.1")));
  EXPECT_FALSE(ch.e->FindHostByIP(*netip::ParseAddr("169.254.1.1")));
  EXPECT_FALSE(ch.e->FakeIPEnabled());
  EXPECT_TRUE(ch.e->MappingEnabled());
  // A failing resolver is an error, not an answer.
  auto [bad, _] = ch.Ask("nx.example.", dnsmsg::TypeA);
  EXPECT_FALSE(bad.ok());
}

// Puts a small table into the process-wide StaticHosts for each test and restores the earlier one
// afterwards, so later tests do not see these names.
class HostsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<resolver::ExactHostsTable>();
    // The entries cover three situations: a name with both families, an alias whose target is not
    // in the table, and a name with IPv6 only.
    table->Insert("a.example", *resolver::NewHostValue({"192.0.2.5", "2001:db8::5"}));
    table->Insert("b.example", *resolver::NewHostValueByDomain("c.example"));
    table->Insert("v6only.example", *resolver::NewHostValue({"2001:db8::6"}));
    prev_ = resolver::StaticHosts.Swap(std::make_shared<const resolver::Hosts>(table));
  }
  void TearDown() override { resolver::StaticHosts.Store(prev_); }
  std::shared_ptr<const resolver::Hosts> prev_;
};

TEST_F(HostsChain, AddressesAliasesAndWhatGoesOn) {
  EnhancerConfig cfg;
  cfg.UseHosts = true;
  cfg.IPv6 = true;
  cfg.EnhancedMode = DNSMode::RedirHost;
  Chain ch(cfg);
  ch.r->answers["c.example."] = {"192.0.2.77"};

  // In the last case the table knows the name but has no IPv4 address for it. The reply is empty
  // yet still of type "host", and the question does not go upstream.
  struct Case {
    std::string name;
    uint16_t type;
    std::vector<std::string> want;
  } cases[] = {
      {"a.example.", dnsmsg::TypeA, {"192.0.2.5"}},
      {"a.example.", dnsmsg::TypeAAAA, {"2001:db8::5"}},
      {"v6only.example.", dnsmsg::TypeA, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + dnsmsg::TypeToString(c.type));
    auto [r, type] = ch.Ask(c.name, c.type);
    ASSERT_TRUE(r.ok());
    std::vector<std::string> got;
    for (const auto& ip : msgToIP(*r)) got.push_back(ip.String());
    EXPECT_EQ(got, c.want);
    for (const auto& rr : r->answer) EXPECT_EQ(rr.ttl, 10u);
    EXPECT_EQ(type, "host");
    EXPECT_TRUE(r->authoritative && r->recursionAvailable);
  }
  // hostsHandler made this mapping itself, as its reply does not pass through the mapping stage.
  EXPECT_EQ(ch.e->FindHostByIP(*netip::ParseAddr("192.0.2.5")), std::optional<std::string>("a.example"));
  EXPECT_TRUE(ch.r->asked.empty());

  // An alias that leaves the hosts is asked for its target; the CNAME goes in front.
  auto [alias, _] = ch.Ask("b.example.", dnsmsg::TypeA);
  ASSERT_TRUE(alias.ok());
  // One alias record from the hosts table and one address that the resolver gave for c.example.
  ASSERT_EQ(alias->answer.size(), 2u);
  EXPECT_EQ(alias->answer[0].type, dnsmsg::TypeCNAME);
  EXPECT_EQ(alias->answer[0].name, "b.example.");
  EXPECT_EQ(alias->answer[0].ttl, 10u);
  EXPECT_EQ(std::get<dnsmsg::RdataName>(alias->answer[0].data).name, "c.example.");
  // The chain asked upstream for c.example., but the client must see its own question again.
  EXPECT_EQ(alias->question.at(0).name, "b.example.");
  EXPECT_EQ(ch.r->asked, std::vector<std::string>{"c.example. A"});

  // A CNAME query for the alias is the CNAME alone; for an address entry it goes on.
  auto [cname, ctype] = ch.Ask("b.example.", dnsmsg::TypeCNAME);
  ASSERT_TRUE(cname.ok());
  ASSERT_EQ(cname->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::RdataName>(cname->answer[0].data).name, "c.example.");
  EXPECT_EQ(ctype, "host");
  auto [cnameA, _2] = ch.Ask("a.example.", dnsmsg::TypeCNAME);
  EXPECT_FALSE(cnameA.ok());  // the fake resolver does not know it
  EXPECT_EQ(ch.r->asked.back(), "a.example. CNAME");
}

TEST(ResolverChain, IPv6OffAnswersAaaaEmptyWithoutUpstream) {
  EnhancerConfig cfg;  // normal mode, IPv6 off
  Chain ch(cfg);
  auto [r, _] = ch.Ask("x.example.", dnsmsg::TypeAAAA);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->answer.empty());
  EXPECT_TRUE(r->authoritative);
  EXPECT_EQ(r->rcode, dnsmsg::RcodeSuccess);
  // An empty success reply could also come from upstream; the empty list shows that the resolver
  // was not asked.
  EXPECT_TRUE(ch.r->asked.empty());
  EXPECT_FALSE(ch.e->FindHostByIP(*netip::ParseAddr("192.0.2.1")));  // no mapping in normal mode

  // A message without a question has to be refused before a handler reads the first one.
  Msg empty;
  auto none = rt::RunSync(ch.svc->ServeMsg(Background(), empty));
  EXPECT_EQ(none.error().Text(), "at least one question is required");
}

// The general switch turned off after the chain was built (by the application, with
// no reload) stops AAAA answers too.
TEST(ResolverChain, GeneralIPv6OffAtRunTimeAnswersAaaaEmpty) {
  EnhancerConfig cfg;
  cfg.IPv6 = true;
  Chain ch(cfg);
  (void)ch.Ask("x.example.", dnsmsg::TypeAAAA);
  // Only the count matters here. The name is not in the table, so the query fails, but the
  // question did get through while IPv6 was on.
  EXPECT_EQ(ch.r->asked.size(), 1u);
  // Turned back on right after the query and before the first ASSERT, which could leave the test
  // early and keep IPv6 off for the tests after it.
  resolver::SetIPv6Disabled(true);
  auto [r, _] = ch.Ask("y.example.", dnsmsg::TypeAAAA);
  resolver::SetIPv6Disabled(false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->answer.empty());
  EXPECT_EQ(r->rcode, dnsmsg::RcodeSuccess);
  // Still one, so the second AAAA question stopped inside the chain.
  EXPECT_EQ(ch.r->asked.size(), 1u);
}

TEST(Enhancer, PatchFromKeepsFakeAddressesAndMappingsAcrossAReload) {
  auto oldE = NewEnhancer(FakeIPConfig(1, false));
  // Taken straight from the old pool, with no query involved; this ties the name to an address
  // there.
  netip::Addr fake = oldE->fakeIPPool()->Lookup("kept.example");
  oldE->InsertHostByIP(*netip::ParseAddr("203.0.113.1"), "mapped.example");
  auto newE = NewEnhancer(FakeIPConfig(1, false));  // a fresh pool of the same range
  // The new pool starts without the old name and address, so what the checks below find was
  // carried over here.
  newE->PatchFrom(*oldE);
  EXPECT_EQ(newE->FindHostByIP(fake), std::optional<std::string>("kept.example"));
  // The name must lead to the same address as well: a client may still hold the old answer after
  // the reload.
  EXPECT_EQ(newE->fakeIPPool()->Lookup("kept.example"), fake);
  EXPECT_EQ(newE->FindHostByIP(*netip::ParseAddr("203.0.113.1")), std::optional<std::string>("mapped.example"));
  EXPECT_TRUE(newE->IsFakeBroadcastIP(*netip::ParseAddr("198.18.255.255")));
  EXPECT_FALSE(newE->IsFakeIP(*netip::ParseAddr("198.18.255.255")));
  EXPECT_FALSE(newE->IsFakeIP(newE->fakeIPPool()->Gateway()));
  EXPECT_FALSE(newE->FlushFakeIP());
  // The flush also drops an entry that was carried over from the old enhancer.
  EXPECT_FALSE(newE->IsExistFakeIP(fake));
}

}  // namespace core::dns::middleware_test
