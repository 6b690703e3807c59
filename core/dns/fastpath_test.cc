#include "core/dns/fastpath.h"

#include <gtest/gtest.h>

#include "core/common/clock/clock.h"
#include "core/dns/middleware.h"
#include "core/dns/resolver.h"
#include "core/log/log.h"

namespace core::dns::fastpath_test {
namespace rt = core::runtime;
using dnsmsg::Msg;

struct QueryForm {
  std::string name = "a.example.";
  uint16_t type = dnsmsg::TypeA;
  bool edns = false;
  uint16_t udpSize = 1232;
  bool cookie = false;  // an option in the EDNS record, as dig sends
  bool rd = true;
  bool cd = false;
  bool ad = true;  // dig and kdig set it
};

std::vector<uint8_t> Wire(const QueryForm& f, uint16_t id = 0x1234) {
  Msg q;
  q.SetQuestion(f.name, f.type);
  q.id = id;
  q.recursionDesired = f.rd;
  q.checkingDisabled = f.cd;
  q.authenticatedData = f.ad;
  if (f.edns) {
    q.SetEdns0(f.udpSize, false);
    if (f.cookie) {
      auto& opt = std::get<dnsmsg::RdataOPT>(q.extra.back().data);
      opt.options.push_back(dnsmsg::EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}});
    }
  }
  return *q.Pack();
}

// What the server sends for a datagram on the ordinary path (before any truncation).
std::vector<uint8_t> Ordinary(Service& svc, std::span<const uint8_t> wire) {
  auto q = Msg::Unpack(wire);
  EXPECT_TRUE(q.ok());
  auto reply = rt::RunSync(svc.ServeMsg(Background(), *q));
  EXPECT_TRUE(reply.ok()) << reply.error().Text();
  if (!reply.ok()) return {};
  reply->compress = true;
  return *reply->Pack();
}

// The fast path's bytes, or nothing when it leaves the query to the ordinary path.
std::optional<std::vector<uint8_t>> Fast(Service& svc, std::span<const uint8_t> wire) {
  FastQuery q;
  if (!ParseFastQuery(wire, q)) return std::nullopt;
  auto out = std::make_unique<FastReply>();
  if (!svc.ServeFast(q, *out)) return std::nullopt;
  return std::vector<uint8_t>(out->buf.begin(), out->buf.begin() + static_cast<std::ptrdiff_t>(out->len));
}

TEST(FastQueryParse, TakesPlainQueriesAndNamesThemAsTheParserDoes) {
  struct Case {
    QueryForm form;
    bool taken;
  };
  const Case cases[] = {
      {{.name = "a.example."}, true},
      {{.name = "Mixed-Case_1.Example."}, true},
      {{.name = "a.example.", .type = dnsmsg::TypeAAAA, .edns = true}, true},
      {{.name = "a.example.", .edns = true, .udpSize = 100, .cookie = true}, true},
      {{.name = "sp ace.example."}, false},
      {{.name = "dot\\.ted.example."}, false},
      {{.name = "."}, false},
  };
  for (const auto& c : cases) {
    auto wire = Wire(c.form);
    FastQuery q;
    ASSERT_EQ(ParseFastQuery(wire, q), c.taken) << c.form.name;
    if (!c.taken) continue;
    auto parsed = Msg::Unpack(wire);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(q.name, parsed->question[0].name);
    EXPECT_EQ(q.qtype, c.form.type);
    EXPECT_EQ(q.id, 0x1234);
    const size_t limit = c.form.edns ? std::max<size_t>(512, c.form.udpSize) : 512;
    EXPECT_EQ(q.udpLimit, limit);
  }
  // Responses, other opcodes, more records, trailing bytes, a cut datagram.
  auto base = Wire({});
  auto reply = base;
  reply[2] |= 0x80;
  auto notify = base;
  notify[2] |= 0x20;  // opcode 4
  auto twoQuestions = base;
  twoQuestions[5] = 2;
  auto trailing = base;
  trailing.push_back(0);
  auto cut = base;
  cut.pop_back();
  auto chaos = base;
  chaos[chaos.size() - 1] = 3;  // class CH
  for (const auto& bad : {reply, notify, twoQuestions, trailing, cut, chaos}) {
    FastQuery q;
    EXPECT_FALSE(ParseFastQuery(bad, q));
  }
  auto ednsV1 = Wire({.edns = true});
  ednsV1[ednsV1.size() - 5] = 1;  // version byte of the OPT record (no options)
  FastQuery q;
  EXPECT_FALSE(ParseFastQuery(ednsV1, q));
}

std::shared_ptr<fakeip::Pool> Pool(const std::string& prefix) {
  return *fakeip::Pool::New(*netip::ParsePrefix(prefix), 0, false);
}

struct Suffix final : constant::DomainMatcher {
  std::string suffix;
  explicit Suffix(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override {
    return d.size() >= suffix.size() && d.substr(d.size() - suffix.size()) == suffix;
  }
};

// Answers every question with addresses in three sections at different TTLs,
// counting calls.
class Upstream final : public dnsClient {
 public:
  std::atomic<int> calls{0};
  std::string Address() const override { return "upstream"; }
  void ResetConnection() override {}
  rt::awaitable<Result<Msg>> ExchangeContext(Context, Msg m) override {
    calls++;
    const auto& q = m.question.front();
    Msg r;
    r.SetReply(m);
    r.recursionAvailable = true;
    if (q.qtype == dnsmsg::TypeA) {
      r.answer.push_back(dnsmsg::NewA(q.name, 300, *netip::ParseAddr("192.0.2.1")));
      r.answer.push_back(dnsmsg::NewA(q.name, 60, *netip::ParseAddr("192.0.2.2")));
      r.ns.push_back(dnsmsg::NewName("example.", dnsmsg::TypeNS, 100, "ns.example."));
      r.extra.push_back(dnsmsg::NewA("ns.example.", 30, *netip::ParseAddr("192.0.2.53")));
      for (auto& rr : r.answer) rr.klass = dnsmsg::ClassINET;
      r.extra.back().klass = dnsmsg::ClassINET;
    } else if (q.name == "big.example.") {
      for (int i = 0; i < 60; ++i) {
        auto rr = dnsmsg::NewA(q.name, 300, *netip::ParseAddr("2001:db8::" + std::to_string(i + 1)));
        rr.klass = dnsmsg::ClassINET;
        r.answer.push_back(std::move(rr));
      }
    }
    co_return r;
  }
};

TEST(FastPathFakeIP, SameBytesAsTheOrdinaryPath) {
  EnhancerConfig c;
  c.IPv6 = true;
  c.EnhancedMode = DNSMode::FakeIP;
  c.FakeIPPool = Pool("198.18.0.0/16");
  c.FakeIPPool6 = Pool("fc00::/64");
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Host = {std::make_shared<Suffix>("real.example")};
  c.FakeIPSkipper = skipper;
  c.FakeIPTTL = 7;
  auto upstream = std::make_shared<Upstream>();
  auto svc = NewService(newHandler(NewResolverFromClient(upstream), *NewEnhancer(c)));
  const QueryForm forms[] = {
      {.name = "f.example."},
      {.name = "F.Example.", .rd = false, .ad = false},
      {.name = "g.example.", .type = dnsmsg::TypeAAAA},
      {.name = "f.example.", .edns = true},
      {.name = "f.example.", .edns = true, .cookie = true, .cd = true},
      {.name = "h.example.", .type = dnsmsg::TypeAAAA, .edns = true, .udpSize = 4096},
  };
  for (const auto& f : forms) {
    auto wire = Wire(f);
    auto fast = Fast(*svc, wire);
    ASSERT_TRUE(fast.has_value()) << f.name;
    EXPECT_EQ(*fast, Ordinary(*svc, wire)) << f.name;
    // The address is the pool's, the same each time.
    EXPECT_EQ(*Fast(*svc, wire), *fast);
  }
  // Skipped names, service records and other types are the ordinary path's (and
  // never reach the upstream here).
  EXPECT_FALSE(Fast(*svc, Wire({.name = "www.real.example."})).has_value());
  EXPECT_FALSE(Fast(*svc, Wire({.name = "f.example.", .type = dnsmsg::TypeHTTPS})).has_value());
  EXPECT_FALSE(Fast(*svc, Wire({.name = "f.example.", .type = dnsmsg::TypeMX})).has_value());
  EXPECT_EQ(upstream->calls.load(), 0);
}

// Static hosts answer before the fake-IP pool and the cache, in wire form with the
// ordinary path's bytes, and record their addresses as it does; aliases and CNAME
// questions stay the ordinary path's.
TEST(FastPathHosts, SameBytesAsTheOrdinaryPathInEveryMode) {
  auto ip = [](const char* s) { return *netip::ParseAddr(s); };
  auto table = std::make_shared<resolver::ExactHostsTable>();
  table->Insert("f.example", *resolver::NewHostValueByIPs({ip("192.0.2.77"), ip("2001:db8::77"), ip("192.0.2.78")}));
  table->Insert("six.example", *resolver::NewHostValueByIPs({ip("2001:db8::6")}));
  table->Insert("alias.example", *resolver::NewHostValueByDomain("f.example"));
  table->Insert("out.example", *resolver::NewHostValueByDomain("elsewhere.example"));
  auto prev = resolver::StaticHosts.Swap(std::make_shared<const resolver::Hosts>(table));
  for (DNSMode mode : {DNSMode::Normal, DNSMode::RedirHost, DNSMode::FakeIP}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EnhancerConfig c;
    c.EnhancedMode = mode;
    c.FakeIPPool = Pool("198.18.0.0/16");
    c.UseHosts = true;
    auto upstream = std::make_shared<Upstream>();
    auto enhancer = NewEnhancer(c);
    auto svc = NewService(newHandler(NewResolverFromClient(upstream), *enhancer));
    const QueryForm forms[] = {
        {.name = "f.example."},
        {.name = "f.example.", .type = dnsmsg::TypeAAAA},
        {.name = "f.example.", .edns = true, .cookie = true, .cd = true},
        {.name = "f.example.", .rd = false, .ad = false},
        {.name = "six.example."},  // no address of the family: an empty answer
        {.name = "six.example.", .type = dnsmsg::TypeAAAA, .edns = true},
        {.name = "alias.example."},  // an alias inside the table: its target's addresses
    };
    for (const auto& f : forms) {
      auto wire = Wire(f);
      if (enhancer->mapping()) enhancer->mapping()->Clear();
      auto fast = Fast(*svc, wire);
      ASSERT_TRUE(fast.has_value()) << f.name << " " << f.type;
      if (enhancer->mapping() && f.name == std::string("f.example.")) {
        EXPECT_EQ(enhancer->FindHostByIP(ip(f.type == dnsmsg::TypeA ? "192.0.2.78" : "2001:db8::77")), "f.example");
      }
      EXPECT_EQ(*fast, Ordinary(*svc, wire)) << f.name << " " << f.type;
    }
    EXPECT_FALSE(Fast(*svc, Wire({.name = "f.example.", .type = dnsmsg::TypeCNAME})).has_value());
    EXPECT_EQ(upstream->calls.load(), 0);
    // An alias that leaves the table is asked under its target: the ordinary path.
    EXPECT_FALSE(Fast(*svc, Wire({.name = "out.example."})).has_value());
  }
  resolver::StaticHosts.Store(prev);
}

TEST(FastPathCache, FreshHitsMatchTheOrdinaryPathAsTtlsCountDown) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto upstream = std::make_shared<Upstream>();
  auto svc = NewService(newHandler(NewResolverFromClient(upstream), *NewEnhancer(EnhancerConfig{})));
  const auto wire = Wire({.edns = true, .cookie = true});
  // A miss is the ordinary path's; it fills the cache.
  EXPECT_FALSE(Fast(*svc, wire).has_value());
  (void)Ordinary(*svc, wire);
  ASSERT_EQ(upstream->calls.load(), 1);
  for (int advance : {0, 1, 9, 10, 9}) {  // 0, 1, 10, 20, 29 s after the fill
    fake.Advance(std::chrono::seconds(advance));
    for (const auto& form : {QueryForm{.edns = true}, QueryForm{.rd = false, .cd = true}, QueryForm{}}) {
      auto w = Wire(form, static_cast<uint16_t>(advance * 7 + 1));
      auto fast = Fast(*svc, w);
      ASSERT_TRUE(fast.has_value()) << advance;
      EXPECT_EQ(*fast, Ordinary(*svc, w)) << advance;
    }
  }
  EXPECT_EQ(upstream->calls.load(), 1);
  // The same name in other letters is the ordinary path's (its question differs).
  EXPECT_FALSE(Fast(*svc, Wire({.name = "A.example."})).has_value());
  // While debug lines are wanted, hits are logged on the ordinary path.
  {
    auto sub = log::Subscribe();
    EXPECT_FALSE(Fast(*svc, wire).has_value());
    log::UnSubscribe(sub);
  }
  // Past the entry's expiry (30 s, the lowest TTL): stale, the ordinary path's.
  fake.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(Fast(*svc, wire).has_value());
}

TEST(FastPathCache, OverTheClientsSizeIsTheOrdinaryPathsToTruncate) {
  // On a stopped clock: both answers carry the same remaining TTLs, however
  // long the calls take (a second passing between them changed every TTL).
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto upstream = std::make_shared<Upstream>();
  EnhancerConfig v6;
  v6.IPv6 = true;
  auto svc = NewService(newHandler(NewResolverFromClient(upstream), *NewEnhancer(v6)));
  const auto plain = Wire({.name = "big.example.", .type = dnsmsg::TypeAAAA});
  (void)Ordinary(*svc, plain);
  EXPECT_FALSE(Fast(*svc, plain).has_value());  // 60 records: over 512 bytes
  const auto edns = Wire({.name = "big.example.", .type = dnsmsg::TypeAAAA, .edns = true, .udpSize = 4096});
  auto fast = Fast(*svc, edns);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, Ordinary(*svc, edns));
}

// In redir-host mode, and in fake-ip mode for the names that get real answers, a
// fresh hit is answered in wire form as well, and it records the answer's addresses
// in the host mapping as the ordinary path does (not those of other sections).
TEST(FastPathCache, MappingModesAnswerHitsAndRecordTheirAddresses) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  EnhancerConfig redir;
  redir.EnhancedMode = DNSMode::RedirHost;
  EnhancerConfig fakeip;
  fakeip.EnhancedMode = DNSMode::FakeIP;
  fakeip.FakeIPPool = Pool("198.18.0.0/16");
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Host = {std::make_shared<Suffix>("real.example")};
  fakeip.FakeIPSkipper = skipper;
  for (const auto& [mode, cfg] : {std::pair{"redir-host", redir}, std::pair{"fake-ip", fakeip}}) {
    SCOPED_TRACE(mode);
    auto upstream = std::make_shared<Upstream>();
    auto enhancer = NewEnhancer(cfg);
    auto svc = NewService(newHandler(NewResolverFromClient(upstream), *enhancer));
    const auto wire = Wire({.name = "www.real.example."});
    (void)Ordinary(*svc, wire);
    ASSERT_EQ(upstream->calls.load(), 1);
    enhancer->mapping()->Clear();
    auto fast = Fast(*svc, wire);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, Ordinary(*svc, wire));
    enhancer->mapping()->Clear();
    fast = Fast(*svc, Wire({.name = "www.real.example."}, 0x777));
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(enhancer->FindHostByIP(*netip::ParseAddr("192.0.2.1")), "www.real.example");
    EXPECT_EQ(enhancer->FindHostByIP(*netip::ParseAddr("192.0.2.2")), "www.real.example");
    EXPECT_FALSE(enhancer->FindHostByIP(*netip::ParseAddr("192.0.2.53")).has_value());  // additional section
    EXPECT_EQ(enhancer->mapping()->Len(), 2);
    // An address that another name took meanwhile goes back to this one, as on the
    // ordinary path.
    enhancer->InsertHostByIP(*netip::ParseAddr("192.0.2.1"), "other.example");
    ASSERT_TRUE(Fast(*svc, wire).has_value());
    EXPECT_EQ(enhancer->FindHostByIP(*netip::ParseAddr("192.0.2.1")), "www.real.example");
    EXPECT_EQ(upstream->calls.load(), 1);
  }
}

TEST(FastPathCache, ResolverOffForIPv6LeavesAAAA) {
  auto upstream = std::make_shared<Upstream>();
  EnhancerConfig noV6;
  noV6.IPv6 = false;
  auto svc6 = NewService(newHandler(NewResolverFromClient(upstream), *NewEnhancer(noV6)));
  EXPECT_FALSE(Fast(*svc6, Wire({.name = "big.example.", .type = dnsmsg::TypeAAAA, .edns = true})).has_value());
}

}  // namespace core::dns::fastpath_test
