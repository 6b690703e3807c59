/*
 * Runs the dispatcher against in-memory pipes, with a background task playing the client, and
 * checks the metadata record, the failure count and the state of the connection afterwards. Most
 * cases build a Config, turn it into a dispatcher with Make, describe the destination with Dest
 * and call Sniff, which blocks until the attempt is over. The timeout case uses a fake clock
 * instead, so it has to start the sniff in the background and move time itself. UDP is covered by
 * comparing the sender handed in with the one that comes back.
 */
#include "core/component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/component/sniffer/quic.h"
#include "core/component/sniffer/testing.h"
#include "core/component/sniffer/testing_sender.h"

namespace core::sniffer {
namespace {

using testing::BuildClientHello;
using testing::Record;

// Compares bytes exactly, case included, so a match on a mixed-case name proves that the
// dispatcher folded it first.
class ExactDomain final : public constant::DomainMatcher {
 public:
  explicit ExactDomain(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};
class ExactIp final : public constant::IpMatcher {
 public:
  explicit ExactIp(std::string ip) : ip_(netip::ParseAddr(ip).value()) {}
  bool MatchIp(const netip::Addr& ip) const override { return ip == ip_; }

 private:
  netip::Addr ip_;
};

std::vector<uint8_t> TLSBytes(const std::string& sni) { return Record(BuildClientHello({.sni = sni})); }
std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

// Builds a record in mapping mode, so that a change to DNSNormal is visible and ForceDnsMapping
// has something to act on. Without a host it is the pure-IP case.
constant::MetadataPtr Dest(const std::string& ip, uint16_t port, const std::string& host = "") {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::TCP;
  m->SrcIP = netip::ParseAddr("192.168.1.2").value();
  m->SrcPort = 50000;
  m->DstIP = netip::ParseAddr(ip).value();
  m->DstPort = port;
  m->Host = host;
  m->DNSMode = constant::DNSMapping;
  return m;
}

// ParsePureIp lets records without a host through, and the empty port lists select the defaults,
// 443 for TLS and 80 for HTTP.
Config BaseConfig(bool overrideDest = true) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[TLS] = SnifferConfig{overrideDest, {}};
  c.Sniffers[HTTP] = SnifferConfig{overrideDest, {}};
  return c;
}

DispatcherPtr Make(const Config& c) {
  auto [d, err] = NewDispatcher(c);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  return d;
}

// A client connection: the server side as a BufferedConn, and a task that
// writes the client's chunks, one write each.
struct Client {
  std::shared_ptr<net::BufferedConn> server;
  std::shared_ptr<deadline::PipeEnd> client;
  // With no chunks no writer is started, which gives a client that stays connected but silent. The
  // task holds its own reference to the client end, so that end outlives this object if the task
  // does.
  explicit Client(std::vector<std::vector<uint8_t>> chunks = {}) {
    auto [a, b] = deadline::Pipe();
    server = net::NewBufferedConn(a);
    client = b;
    if (chunks.empty()) return;
    runtime::Spawn([c = client, chunks]() -> network::awaitable<void> {
      for (const auto& chunk : chunks) {
        auto r = co_await c->Write(chunk);
        if (r.err) co_return;
      }
    });
  }
  ~Client() {
    (void)client->Close();
    (void)server->Close();
  }
  // Everything the server side reads, up to n bytes.
  std::vector<uint8_t> ReadAll(size_t n) {
    return runtime::RunSync([s = server, n]() -> network::awaitable<std::vector<uint8_t>> {
      std::vector<uint8_t> out(n);
      size_t got = 0;
      while (got < n) {
        auto r = co_await s->Read(std::span(out).subspan(got));
        // Bytes are added before the error is looked at, so data delivered together with an error
        // still counts. The buffer is then cut to what really arrived.
        got += r.n;
        if (r.err) break;
      }
      out.resize(got);
      co_return out;
    });
  }
};

// Blocks until the sniff has finished and drops the Closed flag. Under a fake clock a silent
// client would leave it waiting, as nobody could advance the time.
bool Sniff(const DispatcherPtr& d, Client& c, const constant::MetadataPtr& m) {
  return runtime::RunSync(d->TCPSniff(c.server, m)).Replaced;
}

TEST(Dispatcher, PureIpTLSWithOverride) {
  auto d = Make(BaseConfig(true));
  const auto hello = TLSBytes("sni.example");
  Client c({hello});
  auto m = Dest("1.2.3.4", 443);
  ASSERT_TRUE(Sniff(d, c, m));
  EXPECT_EQ(m->Host, "sni.example");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->SniffHost, "sni.example");
  EXPECT_EQ(m->DNSMode, constant::DNSNormal);
  // The peeked bytes are still there for the relay.
  EXPECT_EQ(c.ReadAll(hello.size()), hello);
}

// The destination stays an IP with an empty Host, yet RuleHost gives the sniffed name, so rules
// can match on it.
TEST(Dispatcher, WithoutOverrideOnlyTheSniffedHostIsSet) {
  auto d = Make(BaseConfig(false));
  Client c({TLSBytes("sni.example")});
  auto m = Dest("1.2.3.4", 443);
  ASSERT_TRUE(Sniff(d, c, m));
  EXPECT_EQ(m->SniffHost, "sni.example");
  EXPECT_TRUE(m->Host.empty());
  EXPECT_EQ(m->DstIP.String(), "1.2.3.4");
  EXPECT_EQ(m->RuleHost(), "sni.example");
}

TEST(Dispatcher, RecordArrivingInTwoWritesIsWaitedFor) {
  auto d = Make(BaseConfig(true));
  const auto hello = TLSBytes("slow.example");
  // The cut at 20 bytes lies beyond the 5-byte TLS record header, so the record's length is known
  // while its body is incomplete. That leads to the longer second peek in SniffDomain.
  Client c({std::vector<uint8_t>(hello.begin(), hello.begin() + 20), std::vector<uint8_t>(hello.begin() + 20, hello.end())});
  auto m = Dest("1.2.3.4", 443);
  ASSERT_TRUE(Sniff(d, c, m));
  EXPECT_EQ(m->Host, "slow.example");
}

TEST(Dispatcher, HTTPHostHeader) {
  auto d = Make(BaseConfig(true));
  // The port in the Host header must not end up in the name.
  Client c({Text("GET / HTTP/1.1\r\nHost: web.example:8080\r\n\r\n")});
  auto m = Dest("10.1.1.1", 80);
  ASSERT_TRUE(Sniff(d, c, m));
  EXPECT_EQ(m->Host, "web.example");
}

TEST(Dispatcher, SniffedNamesAreFoldedToLowerCase) {
  Config c = BaseConfig(false);
  c.SkipDomain.push_back(std::make_shared<ExactDomain>("skipped.example"));
  auto d = Make(c);
  {
    Client cl({Text("GET / HTTP/1.1\r\nHost: WEB.Example:8080\r\n\r\n")});
    auto m = Dest("10.1.1.1", 80);
    ASSERT_TRUE(Sniff(d, cl, m));
    EXPECT_EQ(m->SniffHost, "web.example");
  }
  {  // The skip list compares the folded name too.
    Client cl({Text("GET / HTTP/1.1\r\nHost: SKIPPED.example\r\n\r\n")});
    auto m = Dest("10.1.1.1", 80);
    EXPECT_FALSE(Sniff(d, cl, m));
    EXPECT_EQ(m->SniffHost, "");
  }
}

// Each block exercises one way through ShouldOverride: a host without a reason, a forced host, the
// two skip lists, and forced mapping.
TEST(Dispatcher, WhoIsSniffed) {
  Config c = BaseConfig(true);
  c.ForceDomain.push_back(std::make_shared<ExactDomain>("forced.example"));
  c.SkipDstAddress.push_back(std::make_shared<ExactIp>("9.9.9.9"));
  c.SkipSrcAddress.push_back(std::make_shared<ExactIp>("192.168.1.99"));
  auto d = Make(c);
  {  // A record with a host that no force matcher names: left alone.
    Client cl({TLSBytes("other.example")});
    auto m = Dest("1.2.3.4", 443, "given.example");
    EXPECT_FALSE(Sniff(d, cl, m));
    EXPECT_EQ(m->Host, "given.example");
  }
  {  // Named by a force matcher: sniffed and replaced.
    Client cl({TLSBytes("real.example")});
    auto m = Dest("1.2.3.4", 443, "forced.example");
    EXPECT_TRUE(Sniff(d, cl, m));
    EXPECT_EQ(m->Host, "real.example");
  }
  {  // Skipped destination and source.
    // One client serves both checks because a skipped record returns before the connection is
    // touched.
    Client cl({TLSBytes("a.example")});
    auto m = Dest("9.9.9.9", 443);
    EXPECT_FALSE(Sniff(d, cl, m));
    auto m2 = Dest("1.2.3.4", 443);
    m2->SrcIP = netip::ParseAddr("192.168.1.99").value();
    EXPECT_FALSE(Sniff(d, cl, m2));
    EXPECT_EQ(m2->SniffHost, "");
  }
  {  // Mapping mode with force-dns-mapping, host present.
    Config fm = BaseConfig(true);
    // With pure-IP parsing off and no force matcher, the mapping rule is the only one that can let
    // this record through.
    fm.ParsePureIp = false;
    fm.ForceDnsMapping = true;
    auto d2 = Make(fm);
    Client cl({TLSBytes("mapped.example")});
    auto m = Dest("1.2.3.4", 443, "fake.example");
    EXPECT_TRUE(Sniff(d2, cl, m));
    EXPECT_EQ(m->Host, "mapped.example");
  }
}

TEST(Dispatcher, PortListsChooseTheSniffer) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[HTTP] = SnifferConfig{true, Ports{utils::Range<uint16_t>::New(80, 80)}};
  auto d = Make(c);
  Client cl({Text("GET / HTTP/1.1\r\nHost: web.example\r\n\r\n")});
  // Port 8080 lies outside the single range 80-80, so TCPSniff finds no entry and returns before
  // any peek.
  auto m = Dest("1.2.3.4", 8080);
  EXPECT_FALSE(Sniff(d, cl, m));
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(d->FailureCount(m->AddrPort()), 0);  // not tried, not counted
}

// Separates two kinds of refusal. The IP literal is dropped inside SniffDomain, which then reports
// that all sniffers failed, and that is counted. The other two names are sniffed successfully and
// refused afterwards by syntax or matcher, which leaves the count alone.
TEST(Dispatcher, NamesThatMayNotBeUsed) {
  Config c = BaseConfig(true);
  c.SkipDomain.push_back(std::make_shared<ExactDomain>("skipped.example"));
  auto d = Make(c);
  struct Case {
    const char* name;
    std::string sni;
    bool counted;  // the attempt failed (rather than a name being refused)
  };
  const std::vector<Case> cases = {
      {"ip literal is not an answer", "1.1.1.1", true},
      {"ends with a hyphen", "bad-.example-", false},
      {"skipped by a matcher", "skipped.example", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client cl({TLSBytes(tc.sni)});
    auto m = Dest("5.6.7.8", 443);
    EXPECT_FALSE(Sniff(d, cl, m));
    EXPECT_TRUE(m->Host.empty());
    EXPECT_EQ(m->SniffHost, "");
    EXPECT_EQ(m->DstIP.String(), "5.6.7.8");
    EXPECT_EQ(d->FailureCount(m->AddrPort()) > 0, tc.counted);
    // The next case starts from a clean count.
    auto [fresh, err] = NewDispatcher(c);
    d = fresh;
  }
}

// Follows one destination from its first silent client to the point where it is skipped, and then
// to the forced success that clears its count.
TEST(Dispatcher, SilentClientsAreClosedAndThenSkipped) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  Config c = BaseConfig(true);
  c.ForceDomain.push_back(std::make_shared<ExactDomain>("forced.example"));
  auto d = Make(c);
  const auto key = Dest("7.7.7.7", 443)->AddrPort();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    Client cl;  // writes nothing
    auto m = Dest("7.7.7.7", 443);
    // Started in the background because this thread has to advance the fake clock while the sniff
    // is waiting.
    auto done = runtime::SpawnFuture(runtime::GetExecutor(), d->TCPSniff(cl.server, m));
    // The read deadline must be armed before time moves. If the clock advanced first, the deadline
    // would be set from the later time and would not expire.
    ASSERT_TRUE(fake.WaitForTimers(1));
    fake.Advance(std::chrono::seconds(1));
    const SniffResult sniffed = done.get();
    EXPECT_FALSE(sniffed.Replaced);
    EXPECT_TRUE(sniffed.Closed);
    // Each silent connection counts twice, once in SniffDomain and once in TCPSniff, giving 2, 4
    // and 6. The cap of 6 is also the first value that makes TCPSniff skip.
    EXPECT_EQ(d->FailureCount(key), std::min(2 * i, 6));
    // The sniffer closed the connection.
    std::array<uint8_t, 1> one{};
    auto r = runtime::RunSync(cl.server->Read(one));
    // The pipe may report the close in either of two ways; both show that the server end is shut.
    EXPECT_TRUE(Is(r.err, ErrNetClosing) || Is(r.err, ErrClosedPipe)) << r.err.Text();
  }
  {  // The fourth goes through at once, unsniffed, with no wait armed.
    Client cl({TLSBytes("late.example")});
    auto m = Dest("7.7.7.7", 443);
    EXPECT_FALSE(Sniff(d, cl, m));
    EXPECT_EQ(m->SniffHost, "");
  }
  {  // Unless a force matcher names its host.
    Client cl({TLSBytes("late.example")});
    // The count is still 6 here, so it is the force matcher alone that gets this connection
    // sniffed.
    auto m = Dest("7.7.7.7", 443, "forced.example");
    EXPECT_TRUE(Sniff(d, cl, m));
    EXPECT_EQ(m->Host, "late.example");
    EXPECT_EQ(d->FailureCount(key), 0);  // a success clears the count
  }
}

TEST(Dispatcher, ConstructionAndDefaults) {
  Config bad = BaseConfig();
  // An unknown kind among valid ones must spoil the whole build: the dispatcher returned has no
  // TLS sniffer either, as the failed sniff below shows.
  bad.Sniffers[Type{7}] = {};
  auto [d, err] = NewDispatcher(bad);
  EXPECT_TRUE(Is(err, ErrUnsupported));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->Enable());
  Client cl({TLSBytes("x.example")});
  EXPECT_FALSE(Sniff(d, cl, Dest("1.2.3.4", 443)));  // no sniffers

  struct Case {
    Type kind;
    uint16_t yes, no;
    constant::NetWork net;
    std::string protocol;
  };
  for (const Case& k : {Case{TLS, 443, 80, constant::TCP, "tls"}, Case{HTTP, 80, 443, constant::TCP, "http1"},
                        Case{QUIC, 443, 80, constant::UDP, "quic"}}) {
    SCOPED_TRACE(k.protocol);
    auto s = NewSniffer(k.kind, false, {});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Protocol(), k.protocol);
    EXPECT_EQ((*s)->SupportNetwork(), k.net);
    EXPECT_TRUE((*s)->SupportPort(k.yes));
    EXPECT_FALSE((*s)->SupportPort(k.no));
    // An explicit range replaces the default instead of adding to it: 1500 is served, while the
    // usual 80 or 443 no longer is.
    auto custom = NewSniffer(k.kind, false, Ports{utils::Range<uint16_t>::New(1000, 2000)});
    EXPECT_TRUE((*custom)->SupportPort(1500));
    EXPECT_FALSE((*custom)->SupportPort(k.yes));
  }
  EXPECT_TRUE(Make(BaseConfig())->Enable());
}

// The pairs sit on both sides of each limit: labels of 63 and 64 bytes, "123" without a letter
// against "1a" with one, and a trailing dot against a lone one.
TEST(Dispatcher, DomainNameSyntax) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},   {"a_b.example", true},  {"example.com.", true}, {"x", true},
      {"1.1.1.1", false},      {".", false},           {"", false},            {"a..b", false},
      {"-a.example", false},   {"a-.example", false},  {"a b.example", false}, {std::string(64, 'a'), false},
      {std::string(63, 'a'), true}, {"123", false}, {"1a", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsDomainName(name), ok) << name;
  // Fifty times "abcd." makes 250 bytes, and five more make 255. The labels are all short and
  // valid, so it is the total length that fails.
  std::string longName;
  while (longName.size() < 250) longName += "abcd.";
  EXPECT_FALSE(IsDomainName(longName + "abcde"));  // 255 bytes
}

TEST(Dispatcher, UDPFlowsGetTheQuicWrapper) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.SkipDomain.push_back(std::make_shared<ExactDomain>("skipped.example"));
  c.Sniffers[QUIC] = SnifferConfig{true, {}};
  auto d = Make(c);
  auto inner = std::make_shared<testing::FakeSender>();
  auto md = Dest("8.8.4.4", 443);
  md->NetWork = constant::UDP;
  auto first = testing::Datagram({1, 2, 3}, md);
  // The payload is no real QUIC packet. The wrapper is handed out on address and port alone,
  // before any datagram is parsed.
  auto wrapped = d->UDPSniff(first, inner);
  ASSERT_NE(wrapped, inner);
  ASSERT_NE(std::dynamic_pointer_cast<quicPacketSender>(wrapped), nullptr);
  // Not to be sniffed (a host and no force matcher), or another port: unchanged.
  auto named = Dest("8.8.4.4", 443, "named.example");
  // Dest sets mapping mode, but ForceDnsMapping is off in this config, so a record with a host has
  // no reason to be sniffed.
  EXPECT_EQ(d->UDPSniff(testing::Datagram({1}, named), inner), inner);
  // This record passes ShouldOverride and is turned away by the port, since the QUIC sniffer
  // defaults to 443.
  EXPECT_EQ(d->UDPSniff(testing::Datagram({1}, Dest("8.8.4.4", 53)), inner), inner);
}

}  // namespace
}  // namespace core::sniffer
