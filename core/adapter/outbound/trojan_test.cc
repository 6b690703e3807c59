// The Trojan outbound: its options as the configuration reaches them, and our
// two halves against each other over TLS (streams, UDP, the Shadowsocks layer).
#include "core/adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/adapter/parser.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/structure/value.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_openssl.h"
#include "core/listener/trojan/server.h"
#include "tests/listener/fake_tunnel.h"
#include "tests/support/shell.h"

namespace core::outbound {
namespace {

namespace lt = network::testing;

// Hands the concrete Trojan from the registered builder to Parse, so that tests can reach Option()
// and NewTrojan's own result type.
std::shared_ptr<Trojan> lastBuilt;

// Runs an entry through the real configuration path: YAML, the type registry, the option decoder,
// then NewTrojan. The extra text is spliced into a flow map, so it must be empty or begin with a
// comma; ", sni: other.test" ends up as one more key after the password.
Result<std::shared_ptr<Trojan>> Parse(const std::string& entry) {
  static std::once_flag once;
  // The registration is shared by the whole process, so it is done on the first call and not
  // repeated.
  std::call_once(once, [] {
    adapter::RegisterProxyType("trojan", [](const structure::Value& m, const structure::Decoder& d, const BasicOption& b) {
      return adapter::DecodeAndBuild<TrojanOption>(m, d, b, [](const TrojanOption& o) {
        auto t = NewTrojan(o);
        if (!t) return Result<constant::ProxyAdapterPtr>(t.error());
        lastBuilt = *t;
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*t));
      });
    });
  });
  auto v = structure::ParseYAML("{name: t, type: trojan, server: srv.test, port: 443, password: pw" + entry + "}");
  if (!v) return v.error();
  // Clears the previous result, so an earlier test's outbound cannot be returned for this entry.
  lastBuilt.reset();
  auto p = adapter::ParseProxy(*v);
  if (!p) return p.error();
  return lastBuilt;
}

TEST(TrojanOutbound, Options) {
  // An err of "*" accepts whatever error comes back; other non-empty texts must match exactly.
  struct Case {
    std::string entry;
    std::string err;  // "" = builds
  } cases[] = {
      {"", ""},
      {", ss-opts: {enabled: true}", "empty password"},
      {", ss-opts: {enabled: true, password: x, method: no-such}", "cipher not supported"},
      {", ss-opts: {enabled: false, method: no-such}", ""},
      {", network: ws, ws-opts: {path: '/ray?ed=2048', headers: {host: h.test}}", ""},
      {", network: grpc, grpc-opts: {grpc-service-name: my/svc}", ""},
      {", reality-opts: {public-key: '!!'}", "*"},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.entry);
    if (c.err.empty()) {
      ASSERT_TRUE(t) << c.entry << ": " << t.error().Text();
      // None of the cases sets sni, so those that build must show the server name copied into it.
      EXPECT_EQ((*t)->Option().SNI, "srv.test") << c.entry;
    } else if (c.err == "*") {
      EXPECT_FALSE(t) << c.entry;
    } else {
      ASSERT_FALSE(t) << c.entry;
      EXPECT_EQ(t.error().Text(), c.err) << c.entry;
    }
  }
  // An explicit sni wins over the server name.
  EXPECT_EQ((*Parse(", sni: other.test"))->Option().SNI, "other.test");
  EXPECT_EQ((*Parse(", ss-opts: {enabled: true, password: x}"))->Option().SSOpts.Method, "AES-128-GCM");
  EXPECT_TRUE((*Parse(""))->SupportUOT());
  EXPECT_EQ((*Parse(""))->Type(), constant::Trojan);
  GrpcOptions g;
  EXPECT_EQ(g.ServicePath(), "/GunService/Tun");
  g.GrpcServiceName = "my/svc";
  EXPECT_EQ(g.ServicePath(), "/my/svc/Tun");
  g.GrpcServiceName = "/custom/path";
  EXPECT_EQ(g.ServicePath(), "/custom/path");
}

// Our outbound against our server on loopback, over TLS and over the gRPC
// tunnel in TLS, with and without the Shadowsocks layer (only its password
// given: AES-128-GCM on both sides), and with a browser profile's TLS
// ("client-fingerprint") over TLS, the WebSocket and the gRPC tunnel.
TEST(TrojanOutbound, AgainstOurServer) {
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  // Cases that stop early take the member defaults: {false, false, "chrome"} has ws false and so
  // means a browser hello over direct TLS. The structured binding in the loop follows the member
  // order, so the two must change together.
  struct Case {
    bool ss;
    bool grpc;
    std::string fingerprint = "";
    bool ws = false;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}, {false, false, "chrome", true},
               {true, false, "firefox", true}, {false, false, "chrome"}, {false, true, "safari"}};
  // Each case gets a new tunnel, port and server, so the stream checked at the end belongs to that
  // case.
  for (const auto& [ss, grpc, fingerprint, ws] : cases) {
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
    tunnel->echo = true;
    const uint16_t port = lt::FreeLoopbackPort();
    listener::config::TrojanServer record;
    record.Listen = "127.0.0.1:" + std::to_string(port);
    record.Users = std::vector<listener::config::TrojanUser>{{"u", "pw"}};
    record.Certificate = leaf.CertPEM();
    record.PrivateKey = leaf.KeyPEM();
    if (ss) record.TrojanSSOption = {true, "", "layer"};
    if (grpc) record.GrpcServiceName = "my/svc";
    if (ws) record.WsPath = "/ws";
    auto server = listener::trojan::Listener::New(record, tunnel);
    ASSERT_TRUE(server) << server.error().Text();
    auto t = Parse(", sni: example.test, skip-cert-verify: true, udp: true" +
                   std::string(ss ? ", ss-opts: {enabled: true, password: layer}" : "") +
                   std::string(grpc ? ", network: grpc, grpc-opts: {grpc-service-name: my/svc}" : "") +
                   std::string(ws ? ", network: ws, ws-opts: {path: /ws}" : "") +
                   std::string(fingerprint.empty() ? "" : ", client-fingerprint: " + fingerprint));
    ASSERT_TRUE(t);
    // Parse fixes the server as srv.test:443, so the parsed options are copied, pointed at the
    // loopback listener and built again. The SNI was set to example.test in the entry and stays
    // that way when Server changes.
    TrojanOption o = (*t)->Option();
    o.Server = "127.0.0.1";
    o.Port = port;
    auto out = NewTrojan(o);
    ASSERT_TRUE(out);
    // The coroutine takes the outbound as a parameter and captures nothing, since parameters are
    // copied into the coroutine frame while captures stay in the lambda object.
    std::string got = runtime::RunSync([](std::shared_ptr<Trojan> out) -> network::awaitable<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.test";
      m->DstPort = 443;
      auto c = co_await out->DialContext(Background(), m);
      // Failures are returned as text, so the comparison below prints the reason.
      if (!c) co_return std::string(c.error().Text());
      std::string s;
      std::vector<uint8_t> buf(1024);
      // Reads until the stream ends or fails. The bytes are appended before the error is looked
      // at, so data arriving together with the end is kept.
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        s.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
        if (r.err) break;
      }
      (*c)->Close();
      // UDP: command 3, the datagram's own destination, the echo back.
      auto u = std::make_shared<constant::Metadata>();
      u->NetWork = constant::UDP;
      u->DstIP = *netip::ParseAddr("10.0.0.9");
      u->DstPort = 53;
      auto pc = co_await out->ListenPacketContext(Background(), u);
      if (!pc) co_return s + " udp: " + std::string(pc.error().Text());
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      co_await (*pc)->WriteTo(ping, netip::NewUDPAddr(*netip::ParseAddr("10.0.0.9"), 53));
      auto r = co_await (*pc)->ReadFrom(buf);
      // The space separates the TCP part from the UDP part; an error's text is appended and so
      // breaks the match.
      s += " " + std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)) + (r.err ? std::string(r.err.Text()) : "");
      (*pc)->Close();
      co_return s;
    }(*out));
    // "ok" is what the stream delivered and "ping" is the datagram echoed back; the case's flags
    // are printed on a mismatch.
    EXPECT_EQ(got, "ok ping") << ss << grpc << fingerprint << ws;
    auto streams = tunnel->Streams(1);
    ASSERT_EQ(streams.size(), 1u);
    // Host and user as seen on the server's side show that the request header carried the
    // destination and that the password "pw" was matched to user "u".
    EXPECT_EQ(streams[0]->Host, "a.test");
    EXPECT_EQ(streams[0]->InUser, "u");
    // An Error converts to true when it holds a failure, so false here means a successful close.
    EXPECT_FALSE((*out)->Close());
    (*server)->Close();
  }
}

// gRPC over TLS: twenty tunnels open at once (UDP associations, which the
// server holds) ride one HTTP/2 connection, as ss counts it at the server.
TEST(TrojanOutbound, GrpcTunnelsShareOneConnection) {
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
  tunnel->echo = true;
  const uint16_t port = lt::FreeLoopbackPort();
  listener::config::TrojanServer record;
  record.Listen = "127.0.0.1:" + std::to_string(port);
  record.Users = std::vector<listener::config::TrojanUser>{{"u", "pw"}};
  record.Certificate = leaf.CertPEM();
  record.PrivateKey = leaf.KeyPEM();
  record.GrpcServiceName = "svc";
  auto server = listener::trojan::Listener::New(record, tunnel);
  ASSERT_TRUE(server) << server.error().Text();
  auto t = Parse(", sni: example.test, skip-cert-verify: true, udp: true, network: grpc, "
                 "grpc-opts: {grpc-service-name: svc}");
  ASSERT_TRUE(t);
  TrojanOption o = (*t)->Option();
  o.Server = "127.0.0.1";
  o.Port = port;
  auto out = NewTrojan(o);
  ASSERT_TRUE(out);
  constexpr int kTunnels = 20;
  // Lives outside the coroutine so that the associations are still open when the connections are
  // counted below.
  std::vector<constant::PacketConnPtr> held;
  std::string failure;
  const int answered = runtime::RunSync([](std::shared_ptr<Trojan> out, std::vector<constant::PacketConnPtr>* held,
                                           std::string* failure) -> network::awaitable<int> {
    int n = 0;
    std::vector<uint8_t> buf(1024);
    for (int i = 0; i < kTunnels; i++) {
      auto u = std::make_shared<constant::Metadata>();
      u->NetWork = constant::UDP;
      u->DstIP = *netip::ParseAddr("10.0.0.9");
      // Ports 1000 to 1019 give each tunnel a destination of its own.
      u->DstPort = static_cast<uint16_t>(1000 + i);
      auto pc = co_await out->ListenPacketContext(Background(), u);
      if (!pc) {
        *failure = pc.error().Text();
        co_return n;
      }
      const uint8_t ping[] = {'p'};
      auto to = netip::NewUDPAddr(*netip::ParseAddr("10.0.0.9"), static_cast<uint16_t>(1000 + i));
      co_await (*pc)->WriteTo(ping, to);
      auto r = co_await (*pc)->ReadFrom(buf);
      // Counts a tunnel when its one-byte echo returns without error; failure keeps the text of
      // the latest error for the assertion message.
      if (!r.err && r.n == 1) n++;
      if (r.err) *failure = r.err.Text();
      held->push_back(*pc);
    }
    co_return n;
  }(*out, &held, &failure));
  EXPECT_EQ(answered, kTunnels) << failure;
  EXPECT_EQ(tunnel->Packets(kTunnels).size(), static_cast<size_t>(kTunnels));
  // The filter matches the local port, so on loopback it picks the server's end of a connection
  // and leaves out the client's end, where that number is the remote port. With -H there is no
  // header line, so the line count equals the connection count.
  const std::string conns = testsupport::ShOut("ss -Htn state established '( sport = :" + std::to_string(port) +
                                               " )' | wc -l");
  EXPECT_EQ(std::stoi(conns), 1) << conns;
  // Closing has to wait until after the count, which needs the tunnels open.
  for (auto& pc : held) pc->Close();
  EXPECT_FALSE((*out)->Close());
  (*server)->Close();
}

// The WebSocket carrier's TLS record is the outbound's, for every dial: one
// OpenSSL client context however many connections are open (a record per
// dial built a context, and a full handshake, for each).
TEST(TrojanOutbound, WebsocketDialsShareOneTLSContext) {
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  listener::config::TrojanServer record;
  record.Listen = "127.0.0.1:" + std::to_string(port);
  record.Users = std::vector<listener::config::TrojanUser>{{"u", "pw"}};
  record.Certificate = leaf.CertPEM();
  record.PrivateKey = leaf.KeyPEM();
  record.WsPath = "/ws";
  auto server = listener::trojan::Listener::New(record, tunnel);
  ASSERT_TRUE(server) << server.error().Text();
  auto t = Parse(", sni: example.test, skip-cert-verify: true, network: ws, ws-opts: {path: /ws}");
  ASSERT_TRUE(t);
  TrojanOption o = (*t)->Option();
  o.Server = "127.0.0.1";
  o.Port = port;
  auto out = NewTrojan(o);
  ASSERT_TRUE(out);
  std::vector<size_t> counts;
  const std::string got = runtime::RunSync([](std::shared_ptr<Trojan> out,
                                              std::vector<size_t>* counts) -> network::awaitable<std::string> {
    // Holds the connections open across the loop, so each count is taken while the earlier dials
    // are still in use.
    std::vector<constant::ConnPtr> open;
    std::string s;
    for (int i = 0; i < 4; i++) {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.test";
      m->DstPort = 443;
      auto c = co_await out->DialContext(Background(), m);
      if (!c) co_return std::string(c.error().Text());
      std::vector<uint8_t> buf(16);
      auto r = co_await (*c)->Read(buf);
      s.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
      open.push_back(*c);
      // Sampled after a finished handshake and read, once per dial, giving four values in dial
      // order.
      counts->push_back(ca::ClientContextCount());
    }
    for (auto& c : open) (void)c->Close();
    co_return s;
  }(*out, &counts));
  // One "ok" from each of the four streams; a failed dial returns its error text instead.
  EXPECT_EQ(got, "okokokok");
  // Stops the test before the indexing below if a dial failed and fewer counts were taken.
  ASSERT_EQ(counts.size(), 4u);
  // The first dial's count is the baseline, so the test checks for growth over the next three
  // dials and does not depend on the absolute number.
  EXPECT_EQ(counts[3], counts[0]);
  (*server)->Close();
}

// The gRPC carrier's dial never fails by itself: a refused connection is the
// error of the request's write, wrapped as every connect failure is.
TEST(TrojanOutbound, GrpcDialFailureSurfacesAtTheRequest) {
  auto t = Parse(", network: grpc");
  ASSERT_TRUE(t);
  // The SNI was filled from srv.test in the first build, so it stays that name although the server
  // is now an address.
  TrojanOption o = (*t)->Option();
  o.Server = "127.0.0.1";
  // No listener is started on this port, which is what makes the connection fail.
  o.Port = lt::FreeLoopbackPort();
  auto out = NewTrojan(o);
  ASSERT_TRUE(out);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.test";
  m->DstPort = 80;
  auto c = runtime::RunSync((*out)->DialContext(Background(), m));
  ASSERT_FALSE(c);
  // Just the prefix is compared, because the rest of the text comes from the failed connection. It
  // shows that DialContext added the address once the header write failed.
  const std::string want = "127.0.0.1:" + std::to_string(o.Port) + " connect error: ";
  EXPECT_EQ(std::string(c.error().Text()).substr(0, want.size()), want) << c.error().Text();
  (*out)->Close();
}

}  // namespace
}  // namespace core::outbound
