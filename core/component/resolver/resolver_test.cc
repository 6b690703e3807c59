#include "core/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/network/conn_testing.h"
#include "core/component/resolver/hosts/hosts.h"
#include "core/component/trie/trie.h"

#include <future>

namespace core::resolver {
namespace {
namespace rt = core::runtime;

// Dereferences the parse result unchecked, so the text has to be a valid address literal.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A resolver that answers every name with fixed lists and counts its lookups.
class FakeResolver final : public Resolver {
 public:
  // Read again on every lookup, so a test can change the lists between two calls.
  AddrList v4, v6;
  // Counts the three address lookups; ExchangeContext and ResolveECH leave it alone.
  std::atomic<int> calls{0};
  void ClearCache() override {}
  rt::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg m) override { co_return m; }
  // Usable() takes true to mean the resolver can be asked, despite the method's name.
  bool Invalid() const override { return true; }
  // Puts IPv6 first, so a test that gets an IPv4 address back has seen a choice by family and not
  // just the head of the list.
  rt::awaitable<Result<AddrList>> LookupIP(Context, std::string) override {
    ++calls;
    AddrList all = v6;
    all.insert(all.end(), v4.begin(), v4.end());
    co_return all;
  }
  rt::awaitable<Result<AddrList>> LookupIPv4(Context, std::string) override {
    ++calls;
    co_return v4;
  }
  rt::awaitable<Result<AddrList>> LookupIPv6(Context, std::string) override {
    ++calls;
    co_return v6;
  }
  void ResetConnection() override {}
  rt::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return std::vector<uint8_t>{}; }
};

// Like Alias below, dereferences the builder's result, so it is only for input that the builder
// accepts.
HostValue Addrs(std::vector<std::string> ips) { return *NewHostValue(ips); }
HostValue Alias(std::string d) { return *NewHostValueByDomain(d); }

// Each test gets a fresh table and fake resolver, with IPv4 answers only unless it fills v6
// itself.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<ExactHostsTable>();
    // One hop: a.example leads to b.example, whose entry holds the address.
    table->Insert("a.example", Alias("b.example"));
    table->Insert("b.example", Addrs({"192.0.2.9"}));
    table->Insert("c.example", Addrs({"2001:db8::1"}));
    // A cycle of three names. The last target is written with a final dot, which the builder
    // strips; the table never matches a dotted name, so the cycle closes only because of that.
    table->Insert("loop1.example", Alias("loop2.example"));
    table->Insert("loop2.example", Alias("loop3.example"));
    table->Insert("loop3.example", Alias("loop1.example."));
    table->Insert("self.example", Alias("self.example"));
    // No entry exists for gone.example, so this chain leaves the table.
    table->Insert("out.example", Alias("gone.example"));
    oldHosts_ = StaticHosts.Swap(std::make_shared<const Hosts>(table));
    dns_ = std::make_shared<FakeResolver>();
    dns_->v4 = {IP("198.51.100.1")};
  }
  // Runs even when an ASSERT ends a test early, so the switches cannot leak into the next one.
  // SystemFallbackResolver is not covered here; a test that replaces it restores it itself.
  void TearDown() override {
    StaticHosts.Store(oldHosts_);
    SetIPv6Disabled(false);
    SetUseSystemHosts(false);
    CoreDNSService.Store(nullptr);
  }
  // RunSync blocks until the coroutine is done, which lets the tests read as plain calls.
  Result<AddrList> V4(std::string h) { return rt::RunSync(LookupIPv4WithResolver(Background(), h, dns_)); }
  Result<AddrList> V6(std::string h) { return rt::RunSync(LookupIPv6WithResolver(Background(), h, dns_)); }
  Result<AddrList> All(std::string h) { return rt::RunSync(LookupIPWithResolver(Background(), h, dns_)); }

  std::shared_ptr<const Hosts> oldHosts_;
  std::shared_ptr<FakeResolver> dns_;
};

TEST_F(Front, AliasChainAnswersWithoutDns) {
  EXPECT_EQ(*V4("a.example"), AddrList{IP("192.0.2.9")});
  // No lookup was counted, so the address came from the table and not from the resolver.
  EXPECT_EQ(dns_->calls, 0);
  auto [alias, found] = StaticHosts.Load()->Search("a.example", true);
  ASSERT_TRUE(found);
  EXPECT_EQ(alias->Domain, "b.example");
  // With the alias flag on, an entry that holds addresses counts as not found.
  EXPECT_FALSE(StaticHosts.Load()->Search("b.example", true).second);
  // A chain that leaves the table: its last alias, not found.
  auto [last, lastFound] = StaticHosts.Load()->Search("out.example", false);
  EXPECT_FALSE(lastFound);
  EXPECT_EQ(last->Domain, "gone.example");
}

TEST_F(Front, AliasCycleIsNotFoundAndGoesToDns) {
  // Enters the three-name cycle at two different points and also tries a name that is its own
  // alias.
  for (const char* name : {"loop1.example", "loop2.example", "self.example"}) {
    auto [value, found] = StaticHosts.Load()->Search(name, false);
    EXPECT_FALSE(found) << name;
    EXPECT_FALSE(value.has_value()) << name;
  }
  // A cycle gives no static answer, so the lookup goes on to the resolver and asks it exactly
  // once.
  EXPECT_EQ(*V4("loop1.example"), AddrList{IP("198.51.100.1")});
  EXPECT_EQ(dns_->calls, 1);
}

TEST_F(Front, FamiliesLiteralsAndIPv6Switch) {
  EXPECT_EQ(*V4("c.example"), AddrList{IP("198.51.100.1")});  // no IPv4 entry: DNS
  SetIPv6Disabled(true);
  // The IPv6 switch does not filter a static entry in the lookup for both families, while the
  // IPv6-only lookup below refuses the same name.
  EXPECT_EQ(*All("c.example"), AddrList{IP("2001:db8::1")});
  EXPECT_TRUE(Is(V6("c.example").error(), ErrIPv6Disabled));
  EXPECT_TRUE(Is(V6("2001:db8::5").error(), ErrIPv6Disabled));
  SetIPv6Disabled(false);
  // An IPv4-mapped literal counts as IPv4: the IPv4 lookup returns it unmapped, and the IPv6
  // lookup below rejects it.
  EXPECT_EQ(*V4("::ffff:192.0.2.1"), AddrList{IP("192.0.2.1")});
  EXPECT_TRUE(Is(V4("2001:db8::2").error(), ErrIPVersion));
  EXPECT_TRUE(Is(V6("192.0.2.1").error(), ErrIPVersion));
  EXPECT_TRUE(Is(V6("::ffff:192.0.2.1").error(), ErrIPVersion));
  EXPECT_EQ(*V6("2001:db8::5"), AddrList{IP("2001:db8::5")});
}

TEST_F(Front, UnusableResolverFallsBackToTheSystemResolver) {
  // Emptied first, so that the null resolver below has nothing to fall back to.
  auto old = SystemFallbackResolver.Swap(nullptr);
  EXPECT_TRUE(Is(rt::RunSync(LookupIPv4WithResolver(Background(), "x.example", nullptr)).error(), ErrIPNotFound));
  SystemFallbackResolver.Store(dns_);
  EXPECT_EQ(*rt::RunSync(LookupIPv4WithResolver(Background(), "x.example", nullptr)), AddrList{IP("198.51.100.1")});
  EXPECT_EQ(*rt::RunSync(LookupIPWithResolver(Background(), "x.example", nullptr)), AddrList{IP("198.51.100.1")});
  // One call from the IPv4 lookup and one from the lookup for both families.
  EXPECT_EQ(dns_->calls, 2);
  // Put back by hand, since TearDown does not touch this value.
  SystemFallbackResolver.Store(old);
}

TEST_F(Front, ResolvePicksTheFamilyAndWrapsNotFound) {
  dns_->v4 = {IP("192.0.2.3")};
  dns_->v6 = {IP("2001:db8::3")};
  // The fake lists IPv6 first, so this result shows that IPv4 is preferred when both exist.
  EXPECT_EQ(*rt::RunSync(ResolveIPWithResolver(Background(), "x.example", dns_)), IP("192.0.2.3"));
  EXPECT_EQ(*rt::RunSync(ResolveIPPrefer6WithResolver(Background(), "x.example", dns_)), IP("2001:db8::3"));
  // With the preferred family gone, the other one is used instead of failing.
  dns_->v4.clear();
  EXPECT_EQ(*rt::RunSync(ResolveIPWithResolver(Background(), "x.example", dns_)), IP("2001:db8::3"));
  dns_->v6.clear();
  auto err = rt::RunSync(ResolveIPWithResolver(Background(), "x.example", dns_)).error();
  EXPECT_TRUE(Is(err, ErrIPNotFound));
  // The wrapped error still matches ErrIPNotFound by identity, while its text gains the host name.
  EXPECT_EQ(err.Text(), "couldn't find ip: x.example");
}

TEST_F(Front, SystemHostsFileAnswersOnlyWhenSwitchedOn) {
  // The process id keeps test runs that overlap on one machine out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("resolver_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it. The mixed-case name is searched in lower case below, so the
  // match must ignore case.
  std::ofstream(dir / "hosts") << "192.0.2.7 Host.Example alias # comment\n";
  std::string old = hosts::Path();
  hosts::SetPath((dir / "hosts").string());
  EXPECT_FALSE(StaticHosts.Load()->Search("host.example", false).second);
  SetUseSystemHosts(true);
  auto [v, found] = StaticHosts.Load()->Search("host.example", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(v->IPs, AddrList{IP("192.0.2.7")});
  // The second name on the hosts line leads to the same address, this time through a full lookup.
  EXPECT_EQ(*V4("alias"), AddrList{IP("192.0.2.7")});
  // The table comes first; the alias flag never reads the file.
  EXPECT_FALSE(StaticHosts.Load()->Search("alias", true).second);
  hosts::SetPath(old);
  std::filesystem::remove_all(dir);
}

TEST(HostValues, BuildersCheckTheirInput) {
  EXPECT_EQ(NewHostValue({}).error().Text(), "value is empty");
  // The domain store's own "invalid domain", not a copy of its text.
  EXPECT_TRUE(Is(NewHostValue({"localhost"}).error(), trie::ErrInvalidDomain));
  EXPECT_EQ(NewHostValueByIPs({}).error().Text(), "ip list is empty");
  // One bad text fails the whole list; the valid address before it is not kept.
  EXPECT_FALSE(NewHostValue({"192.0.2.1", "nope"}).ok());
  // Leading and trailing dots are both stripped from an alias target.
  EXPECT_EQ(NewHostValue({"..x.example."})->Domain, "x.example");
  EXPECT_EQ(NewHostValue({"::ffff:192.0.2.1"})->IPs, AddrList{IP("192.0.2.1")});
  EXPECT_EQ(Alias("x.example").RandIP().error().Text(), "value type is error");
  EXPECT_EQ(*Addrs({"192.0.2.1"}).RandIP(), IP("192.0.2.1"));
}

// A service that answers every question with many A records.
class BigService final : public Service {
 public:
  rt::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
    dnsmsg::Msg r;
    // Done before the id and rcode are set, so that those two assignments are the last word.
    r.SetReply(q);
    r.id = 1;  // the relay puts the query's id back
    r.rcode = dnsmsg::RcodeNameError;
    // A compressed A record takes 16 bytes, so 300 of them need at least 4800 bytes, well above
    // the relay's default limit of 2048.
    for (int i = 0; i < 300; ++i) {
      // The last octet wraps after 255, so some addresses repeat; the test counts records and does
      // not compare addresses.
      r.answer.push_back(dnsmsg::NewA(q.question[0].name, 60, netip::Addr::From4({10, 0, 1, static_cast<uint8_t>(i)})));
    }
    co_return r;
  }
};

TEST_F(Front, RelayDnsPacketTruncatesAndAnswersServfailWithoutService) {
  dnsmsg::Msg q;
  q.SetQuestion("big.example.", dnsmsg::TypeA);
  auto wire = *q.Pack();
  // The fixture installs no service, so this reaches the failure path. The result is still a
  // success holding a SERVFAIL packet, not an error.
  auto fail = rt::RunSync(RelayDnsPacket(Background(), wire));
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(dnsmsg::Msg::Unpack(*fail)->rcode, dnsmsg::RcodeServerFailure);

  CoreDNSService.Store(std::make_shared<BigService>());
  auto out = rt::RunSync(RelayDnsPacket(Background(), wire));
  ASSERT_TRUE(out.ok());
  EXPECT_LE(out->size(), 2048u);
  auto r = *dnsmsg::Msg::Unpack(*out);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.id, q.id);
  // A code other than success shows that the service's rcode survives the relay.
  EXPECT_EQ(r.rcode, dnsmsg::RcodeNameError);
  // After the 12-byte header and the 17-byte question, up to 126 compressed records fit in 2048
  // bytes, so more than 50 shows that truncation keeps a good part of the answers.
  EXPECT_GT(r.answer.size(), 50u);
  // Three bytes are shorter than a DNS header, so the query cannot be parsed and an error comes
  // back instead of a packet.
  EXPECT_FALSE(rt::RunSync(RelayDnsPacket(Background(), {1, 2, 3})).ok());
}

TEST_F(Front, RelayDnsPacketLeavesResponsesUnanswered) {
  CoreDNSService.Store(std::make_shared<BigService>());
  dnsmsg::Msg q;
  q.SetQuestion("big.example.", dnsmsg::TypeA);
  auto reply = rt::RunSync(RelayDnsPacket(Background(), *q.Pack()));
  ASSERT_TRUE(reply.ok());
  // The reply fed back in, as a second relay or a forged source would.
  auto again = rt::RunSync(RelayDnsPacket(Background(), *reply));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "dns message is a response, not a query");
  CoreDNSService.Store(nullptr);
  EXPECT_FALSE(rt::RunSync(RelayDnsPacket(Background(), *reply)).ok());  // not even a SERVFAIL
}

TEST(IP4P, ConvertsOnlyThePrefixWhenOn) {
  SetIP4PEnable(true);
  auto [a, p] = LookupIP4P(IP("2001:0:0:0:0:1f90:c000:0207"), "1");
  EXPECT_EQ(a, IP("192.0.2.7"));
  EXPECT_EQ(p, "8080");
  EXPECT_EQ(LookupIP4P(IP("32.1.0.0"), "5").first, IP("32.1.0.0"));
  EXPECT_EQ(LookupIP4P(IP("2001:db8::1"), "5").second, "5");
  SetIP4PEnable(false);
  EXPECT_EQ(LookupIP4P(IP("2001:0:0:0:0:1f90:c000:0207"), "1").second, "1");
}

TEST(Blacklist, AddTestRemove) {
  AddSystemDnsBlacklist({"192.0.2.53", "192.0.2.54"});
  // One listed address among several is enough.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"198.51.100.1", "192.0.2.54"}));
  RemoveSystemDnsBlacklist({"192.0.2.53", "192.0.2.54"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"192.0.2.53"}));
}

}  // namespace
}  // namespace core::resolver

namespace core::resolver {
namespace {

// A service that echoes the question with one address.
class EchoService final : public Service {
 public:
  rt::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
    dnsmsg::Msg r;
    r.SetReply(q);
    // Repeats the question's name in the answer, so the client can tell which query was answered.
    r.answer.push_back(dnsmsg::NewA(q.question[0].name, 60, IP("192.0.2.1")));
    co_return r;
  }
};

// Puts the two-byte big-endian length in front. The low byte goes in first, which makes w one
// longer, hence the minus one for the high byte: 300 bytes give 0x2C, then (301 - 1) >> 8 = 1, so
// the frame starts 01 2C.
std::vector<uint8_t> Framed(const dnsmsg::Msg& m) {
  auto w = *m.Pack();
  w.insert(w.begin(), static_cast<uint8_t>(w.size()));
  w.insert(w.begin(), static_cast<uint8_t>((w.size() - 1) >> 8));
  return w;
}

TEST(RelayDnsConn, AnswersQueriesInTurnAndStopsOnAnOversizedLength) {
  CoreDNSService.Store(std::make_shared<EchoService>());
  auto [client, server] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  // The relay runs until the peer stops, so it needs a thread of its own while this one plays the
  // client.
  auto relay = std::async(std::launch::async, [s = server] {
    return rt::RunSync(RelayDnsConn(Background(), s, std::chrono::seconds(0)));
  });
  auto answers = rt::RunSync([](network::ConnPtr c) -> rt::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const char* name : {"one.example.", "two.example."}) {
      dnsmsg::Msg q;
      q.SetQuestion(name, dnsmsg::TypeA);
      auto f = Framed(q);
      co_await c->Write(f);
      uint8_t len[2];
      // Reads the length one byte at a time, because a stream read may return less than was asked
      // for.
      co_await c->Read(std::span(len, 1));
      co_await c->Read(std::span(len + 1, 1));
      std::vector<uint8_t> body((len[0] << 8) | len[1]);
      // The body may arrive in pieces, so reading goes on from where the last piece ended.
      size_t got = 0;
      while (got < body.size()) got += (co_await c->Read(std::span(body).subspan(got))).n;
      auto r = dnsmsg::Msg::Unpack(body);
      out.push_back(r.ok() && r->id == q.id ? r->answer[0].name : "bad");
    }
    // Above the 16384 limit. No body follows, so the length alone has to end the relay.
    const uint8_t huge[] = {0x4E, 0x20};  // 20000
    co_await c->Write(huge);
    uint8_t b[1];
    // Nothing more is due from the relay, so an error here means it has closed the connection.
    auto end = co_await c->Read(b);
    out.push_back(end.err ? "closed" : "open");
    co_return out;
  }(client));
  EXPECT_EQ(answers, (std::vector<std::string>{"one.example.", "two.example.", "closed"}));
  // Waits for the relay to finish and checks that an oversized length is not reported as an error.
  // The service is removed only after that.
  EXPECT_FALSE(relay.get());
  CoreDNSService.Store(nullptr);
}

}  // namespace
}  // namespace core::resolver
