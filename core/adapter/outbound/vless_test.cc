// The VLESS outbound: its options as the configuration reaches them (the
// flow rule, the UDP choice, the refusals of what is not built yet, the
// carriers' names), the destination it asks for, the WebSocket request
// without TLS, and our two halves against each other on loopback (a stream
// and every UDP encoding, over plain TCP, WebSocket and the gRPC tunnel).
#include "core/adapter/outbound/vless.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "core/adapter/parser.h"
#include "core/common/netip/net_addr.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/structure/value.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/utils.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/listener/sing_vless/server.h"
#include "core/listener/sing_vmess/server.h"
#include "core/transport/vless/encryption/handshake.h"
#include "tests/listener/fake_tunnel.h"

namespace core::outbound {
namespace {

namespace lt = network::testing;

// The client entries and the users of the test servers share this id, so the server can match the
// request to user "u".
constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The parser hands back a general proxy; the registered builder leaves the concrete outbound here
// so that tests can reach Option() and Client().
std::shared_ptr<Vless> lastBuilt;

// A listening loopback socket on a free port.
uint16_t ListenLoopback(int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the system choose a free one, and getsockname then reads it
  // back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(*fd, 4);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ParseEntry calls this each time; the once flag keeps the type from being registered twice.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    adapter::RegisterProxyType("vless", [](const structure::Value& m, const structure::Decoder& d, const BasicOption& b) {
      return adapter::DecodeAndBuild<VlessOption>(m, d, b, [](const VlessOption& o) {
        auto t = NewVless(o);
        if (!t) return Result<constant::ProxyAdapterPtr>(t.error());
        lastBuilt = *t;
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*t));
      });
    });
  });
}

// The entry is pasted behind the uuid inside a YAML flow mapping, so it must be empty or start
// with a comma. ", network: ws" gives "{name: v, type: vless, ..., uuid: ..., network: ws}". The
// real parser and decoder run, so option names and tags are tested too.
Result<std::shared_ptr<Vless>> ParseEntry(const std::string& server, int port, const std::string& entry) {
  Register();
  auto v = structure::ParseYAML("{name: v, type: vless, server: " + server + ", port: " + std::to_string(port) +
                                ", uuid: " + std::string(kUUID) + entry + "}");
  if (!v) return v.error();
  // Cleared before parsing, so that an outbound from an earlier case cannot pass for this one.
  lastBuilt.reset();
  auto p = adapter::ParseProxy(*v);
  if (!p) return p.error();
  return lastBuilt;
}

// For tests that only look at the built outbound: they do not dial, so the server name need not
// resolve.
Result<std::shared_ptr<Vless>> Parse(const std::string& entry) { return ParseEntry("srv.test", 443, entry); }

// Covers the 16-character flow rule from both sides: "none" and the 15-character value are
// ignored, the alphabet is cut to its first 16 letters before it is quoted in the error, and
// "-udp443" is cut off, leaving the Vision flow.
TEST(VlessOutbound, FlowAndRefusals) {
  struct Case {
    std::string entry;
    std::string err;  // empty: built
    // What the client's stream gives over no carrier: Vision refuses it.
    std::string stream = "";
  } cases[] = {
      {"", ""},
      {", flow: none", ""},
      {", flow: xtls-rprx-visio", ""},  // 15 characters: ignored
      {", flow: xtls-rprx-vision-udp443", "", "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {", flow: xtls-rprx-vision", "", "failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty"},
      {", flow: xtls-rprx-direct", "unsupported xtls flow type: xtls-rprx-direct"},
      {", flow: abcdefghijklmnopqrstuvwxyz", "unsupported xtls flow type: abcdefghijklmnop"},
      {", encryption: none", ""},
      {", encryption: ''", ""},
      {", encryption: mlkem768x25519plus.native.0rtt.x", "failed to use encryption: empty nfsPKeysBytes"},
      {", encryption: mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {", network: xhttp", "xhttp network is not built yet"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.entry);
    if (c.err.empty()) {
      ASSERT_TRUE(v) << c.entry << ": " << v.error().Text();
      // StreamConn gets a null connection and an empty address. Without a flow it still succeeds,
      // since nothing is sent yet, and the error text is empty. With Vision it fails at once,
      // which shows that the flow reached the client's addons.
      EXPECT_EQ((*v)->Client().StreamConn(nullptr, {}).error().Text(), c.stream) << c.entry;
    } else {
      ASSERT_FALSE(v) << c.entry;
      EXPECT_EQ(v.error().Text(), c.err) << c.entry;
    }
  }
}

// Follows the precedence in NewVless. With both flags set XUDP wins, but an explicit packetaddr
// encoding turns XUDP off even when it was asked for. An unknown encoding such as "other" counts
// as absent, so packet-addr decides.
TEST(VlessOutbound, UDPChoice) {
  struct Case {
    std::string entry;
    bool xudp, packetAddr;
  } cases[] = {
      {"", true, false},
      {", xudp: true", true, false},
      {", packet-addr: true", false, true},
      {", xudp: true, packet-addr: true", true, false},
      {", packet-encoding: xudp", true, false},
      {", packet-encoding: packet", false, true},
      {", packet-encoding: packetaddr", false, true},
      {", packet-encoding: packetaddr, xudp: true", false, true},
      {", packet-encoding: other, packet-addr: true", false, true},
  };
  for (const auto& c : cases) {
    auto v = Parse(", udp: true" + c.entry);
    ASSERT_TRUE(v) << c.entry << ": " << v.error().Text();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.entry;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr) << c.entry;
    // ProxyInfo is checked apart from Option because the base gets its own copy of the XUDP
    // choice.
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.entry;
  }
  // The loop adds udp: true to each entry; without it UDP support is off, while UOT support does
  // not depend on the options.
  EXPECT_FALSE((*Parse(""))->SupportUDP());
  EXPECT_TRUE((*Parse(""))->SupportUOT());
  EXPECT_EQ((*Parse(""))->Type(), constant::Vless);
}

TEST(VlessOutbound, Destination) {
  struct Case {
    std::string what;
    // An empty ip leaves DstIP invalid, which is the "no IP" state the encoder tests for.
    std::string host, ip;
    bool udp, mux;
    // As the rows show, 1 is an IPv4 address, 2 a name and 3 an IPv6 address.
    uint8_t type;
    std::vector<uint8_t> addr;
    // True only when both udp and mux are set: the IPv4-mapped row has both, and the plain IPv6
    // row asks for mux on TCP and is denied it.
    bool wantMux;
  } cases[] = {
      {"a name", "example.com", "", false, false, 2, {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, false},
      {"a name beside its IP", "a.b", "192.0.2.1", false, false, 2, {3, 'a', '.', 'b'}, false},
      {"no host, no IP", "", "", false, false, 2, {0}, false},
      {"IPv4", "", "192.0.2.1", true, false, 1, {192, 0, 2, 1}, false},
      {"IPv4-mapped IPv6", "", "::ffff:192.0.2.1", true, true, 3,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, true},
      {"IPv6", "", "2001:db8::1", false, true, 3, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = *netip::ParseAddr(c.ip);
    m.DstPort = 53;
    m.NetWork = c.udp ? constant::UDP : constant::TCP;
    vless::DstAddr d = ParseVlessAddr(m, c.mux);
    EXPECT_EQ(d.AddrType, c.type) << c.what;
    EXPECT_EQ(d.Addr, c.addr) << c.what;
    EXPECT_EQ(d.UDP, c.udp) << c.what;
    EXPECT_EQ(d.Mux, c.wantMux) << c.what;
    EXPECT_EQ(d.Port, 53) << c.what;
  }
}

// The TLS name falls back to the server name, and either servername or a WebSocket host header
// replaces it. The gRPC authority is the server with its port, unless TLS is on with a servername,
// which is then used without a port.
TEST(VlessOutbound, CarrierNames) {
  struct Case {
    std::string entry;
    std::string tlsName, grpcAuthority;
    std::vector<std::string> h2Hosts;
  } cases[] = {
      {", network: grpc", "srv.test", "srv.test:443", {}},
      {", network: grpc, tls: true, servername: name.test", "name.test", "name.test", {}},
      {", network: h2, tls: true", "srv.test", "srv.test:443", {std::string(kH2PlaceholderHost)}},
      {", network: ws, tls: true, ws-opts: {headers: {host: from-header.test}}", "from-header.test", "srv.test:443", {}},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.entry);
    ASSERT_TRUE(v) << c.entry << ": " << v.error().Text();
    EXPECT_EQ((*v)->TLSServerName(), c.tlsName) << c.entry;
    EXPECT_EQ((*v)->GrpcAuthority(), c.grpcAuthority) << c.entry;
    // Only the h2 entry gets the placeholder host, because it configures none; the other networks
    // leave the list empty.
    EXPECT_EQ((*v)->Option().HTTP2Opts.Host, c.h2Hosts) << c.entry;
  }
}

// The WebSocket request without TLS: a random host and a browser agent when
// no "Host" is configured, the configured agent when there is one.
TEST(VlessOutbound, WebsocketRequestWithoutTLS) {
  struct Case {
    std::string entry;
    bool randomHost;
    std::string agent;  // empty: any browser's
  } cases[] = {
      {"{path: /p}", true, ""},
      {"{path: /p, headers: {User-Agent: probe/1}}", true, "probe/1"},
      {"{path: /p, headers: {Host: fixed.test}}", false, "-"},
  };
  for (const auto& c : cases) {
    int lfd = -1;
    // The kernel queues connections from listen on, so the dial may start before the peer thread
    // reaches accept.
    const uint16_t port = ListenLoopback(&lfd);
    auto v = ParseEntry("127.0.0.1", port, ", network: ws, ws-opts: " + c.entry);
    ASSERT_TRUE(v) << v.error().Text();
    std::string request;
    // The peer reads up to the blank line that ends the HTTP headers and then closes without
    // answering the upgrade. The dial therefore cannot succeed and its result is discarded; only
    // the request text matters.
    std::thread peer([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      char buf[4096];
      // A request may arrive in several pieces, so they are gathered until the end mark is found;
      // end of stream or an error stops the loop as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstPort = 80;
    (void)runtime::RunSync((*v)->DialContext(Background(), m));
    // The peer thread writes request, so it must be joined before the string is read here.
    peer.join();
    ::close(lfd);
    // The key starts with a line break, so it matches only at the start of a header line:
    // "\r\nHost: fixed.test\r\n" gives "fixed.test". A header that is absent gives "-". The match
    // is case-sensitive.
    auto header = [&](std::string_view name) {
      const std::string key = "\r\n" + std::string(name) + ": ";
      const size_t at = request.find(key);
      if (at == std::string::npos) return std::string("-");
      const size_t from = at + key.size();
      return request.substr(from, request.find("\r\n", from) - from);
    };
    const std::string host = header("Host");
    // A random host is checked by what it is not: neither the dialed address nor missing.
    if (c.randomHost) {
      EXPECT_NE(host, "127.0.0.1:" + std::to_string(port)) << c.entry;
      EXPECT_NE(host, "-") << c.entry;
    } else {
      EXPECT_EQ(host, "fixed.test") << c.entry;
    }
    // The agent "-" in the table means that the agent is not checked in that case.
    if (c.agent.empty()) {
      EXPECT_NE(header("User-Agent").find("Mozilla/5.0"), std::string::npos) << request;
    } else if (c.agent != "-") {
      EXPECT_EQ(header("User-Agent"), c.agent) << c.entry;
    }
  }
}

// Runs one TCP exchange and then one UDP flow through the outbound. It returns what the stream
// delivered, with error text in its place or added to it on failure, so a caller comparing with
// "ok" sees the cause in the test output. Each datagram's answer goes into replies.
std::string Drain(std::shared_ptr<Vless> out, std::vector<std::string>* replies) {
  // The lambda takes its inputs as parameters, which are copied into the coroutine frame; captures
  // would live in the lambda object instead and have to outlive each suspension.
  return runtime::RunSync([](std::shared_ptr<Vless> out, std::vector<std::string>* replies)
                              -> network::awaitable<std::string> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstPort = 443;
    auto c = co_await out->DialContext(Background(), m);
    if (!c) co_return std::string(c.error().Text());
    // A zero-byte first write sends the request alone.
    co_await (*c)->Write({});
    std::string s;
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      // The bytes are taken before the error is looked at, so data that comes together with the
      // end of the stream is kept.
      s.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
      if (r.err) break;
    }
    (*c)->Close();
    // The flow has an IP and no host, so its destination reaches the request as it stands here.
    auto u = std::make_shared<constant::Metadata>();
    u->NetWork = constant::UDP;
    u->DstIP = *netip::ParseAddr("10.0.0.9");
    u->DstPort = 53;
    u->SrcIP = *netip::ParseAddr("127.0.0.1");
    u->SrcPort = 40000;
    auto pc = co_await out->ListenPacketContext(Background(), u);
    if (!pc) co_return s + " udp: " + std::string(pc.error().Text());
    // Two destinations through one flow: only the XUDP and packet-address
    // encodings carry the second one's address.
    for (std::string to : {"10.0.0.9:53", "10.0.0.10:54"}) {
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      auto w = co_await (*pc)->WriteTo(ping, netip::NewUDPAddr(netip::ParseAddrPort(to)->GetAddr(), netip::ParseAddrPort(to)->Port()));
      if (w.err) co_return s + " write: " + std::string(w.err.Text());
      // One reply is read for each datagram sent, which keeps the replies in the order of the
      // destinations.
      auto r = co_await (*pc)->ReadFrom(buf);
      std::string got(buf.begin(), buf.begin() + static_cast<long>(r.n));
      if (r.err) got += r.err.Text();
      if (r.addr) got += " from " + r.addr->String();
      replies->push_back(got);
    }
    (*pc)->Close();
    co_return s;
  }(std::move(out), replies));
}

TEST(VlessOutbound, AgainstOurServer) {
  struct Case {
    std::string entry;
    std::string secondFrom;  // where the second reply comes from
  } cases[] = {
      {"", "10.0.0.10:54"},
      {", packet-encoding: packetaddr", "10.0.0.10:54"},
      {", network: ws, ws-opts: {path: /vl}", "10.0.0.10:54"},
      {", network: grpc, grpc-opts: {grpc-service-name: vl}", "10.0.0.10:54"},
      {", network: grpc, grpc-opts: {grpc-service-name: vl}, packet-encoding: packet", "10.0.0.10:54"},
  };
  listener::sing_vmess::InstallBridgeHooks();  // the packet-address codec
  for (const auto& c : cases) {
    // Each case has its own tunnel, so the streams counted below belong to that case alone.
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
    tunnel->echo = true;
    // The port is picked first because both the server record and the client entry need it.
    const uint16_t port = lt::FreeLoopbackPort();
    listener::config::VlessServer record;
    record.Listen = "127.0.0.1:" + std::to_string(port);
    // These servers have neither a certificate nor a decryption string, unlike those of the tests
    // below, which leave this flag unset.
    record.AllowInsecure = true;
    record.Users = std::vector<listener::config::VlessUser>{{"u", std::string(kUUID), ""}};
    // A case with any network gets both the gRPC and the WebSocket settings, so the client's
    // choice alone decides which carrier is used. The packet-encoding entry on plain TCP does not
    // contain the word and leaves both off.
    if (c.entry.find("network") != std::string::npos) {
      record.GrpcServiceName = "vl";
      record.WsPath = "/vl";
    }
    auto server = listener::sing_vless::Listener::New(record, tunnel);
    ASSERT_TRUE(server) << server.error().Text();
    auto out = ParseEntry("127.0.0.1", port, ", udp: true" + c.entry);
    ASSERT_TRUE(out) << c.entry << ": " << out.error().Text();
    std::vector<std::string> replies;
    EXPECT_EQ(Drain(*out, &replies), "ok") << c.entry;
    ASSERT_EQ(replies.size(), 2u) << c.entry;
    EXPECT_EQ(replies[0], "ping from 10.0.0.9:53") << c.entry;
    // The second destination differs from the one the flow was opened for, so this shows that the
    // encoding carries an address with each datagram.
    EXPECT_EQ(replies[1], "ping from " + c.secondFrom) << c.entry;
    // Only the TCP dial counts as a stream; the UDP flow must not appear here, whichever encoding
    // carried it.
    auto streams = tunnel->Streams(1);
    ASSERT_EQ(streams.size(), 1u) << c.entry;
    // The host arrives as a name, so it was sent to the server and not resolved by the client.
    EXPECT_EQ(streams[0]->Host, "a.test");
    EXPECT_EQ(streams[0]->InUser, "u");
    // An Error converts to true when it is set, so this expects a clean close, which for the gRPC
    // cases goes through the shared client.
    EXPECT_FALSE((*out)->Close());
    (*server)->Close();
  }
}

// Without padding, and in an alphabet that has no dot, so that keys can be joined by dots in the
// encryption strings.
std::string B64URL(const std::vector<uint8_t>& b) {
  return core::utils::EncodeRawURLBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

// The encryption layer between our outbound and our server, in each mode and key
// kind, with the Vision flow over it: Drain's second dial (the UDP flow) goes 0-RTT
// on the ticket of the first.
TEST(VlessOutbound, EncryptedAgainstOurServer) {
  // Fresh keys for each run: 32 bytes for the X25519 private key and 64 for the ML-KEM seed.
  std::vector<uint8_t> priv(32), seed(64);
  RAND_bytes(priv.data(), 32);
  RAND_bytes(seed.data(), 64);
  auto x = vless::encryption::X25519Key::FromPrivate(priv);
  ASSERT_TRUE(x);
  // The server is configured with the private key or seed, and the client only with the public key
  // derived from it.
  const std::string xPub = B64URL(std::vector<uint8_t>(x->Public().begin(), x->Public().end()));
  const auto dk = tls::engine::mlkem::DecapsulationKey::FromSeed(seed);
  const std::string mPub = B64URL(std::vector<uint8_t>(dk.EncapsulationKey().begin(), dk.EncapsulationKey().end()));
  struct Case {
    // decryption is the server's half and encryption the client's; both get the same prefix below.
    // Mode and key order must agree: the chain case lists X25519 before ML-KEM on both sides.
    std::string what, decryption, encryption, flow;
  } cases[] = {
      {"x25519 native", "native.600." + B64URL(priv), "native.0rtt." + xPub, ""},
      {"mlkem768 xorpub", "xorpub.600." + B64URL(seed), "xorpub.0rtt." + mPub, ""},
      {"chain random 1rtt", "random.0." + B64URL(priv) + "." + B64URL(seed), "random.1rtt." + xPub + "." + mPub, ""},
      {"vision over random", "random.600-900s." + B64URL(priv), "random.0rtt." + xPub, "xtls-rprx-vision"},
  };
  listener::sing_vmess::InstallBridgeHooks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
    tunnel->echo = true;
    const uint16_t port = lt::FreeLoopbackPort();
    listener::config::VlessServer record;
    record.Listen = "127.0.0.1:" + std::to_string(port);
    record.Decryption = "mlkem768x25519plus." + c.decryption;
    // The user's flow is the same as the client's: empty in the first three cases, Vision in the
    // last.
    record.Users = std::vector<listener::config::VlessUser>{{"u", std::string(kUUID), c.flow}};
    auto server = listener::sing_vless::Listener::New(record, tunnel);
    ASSERT_TRUE(server) << server.error().Text();
    std::string entry = ", udp: true, encryption: mlkem768x25519plus." + c.encryption;
    // The flow key is left out when it is empty, which would otherwise put an empty value into the
    // YAML.
    if (!c.flow.empty()) entry += ", flow: " + c.flow;
    auto out = ParseEntry("127.0.0.1", port, entry);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::string> replies;
    // The same exchange as without encryption, so the layer must be invisible to both the stream
    // and the datagrams.
    EXPECT_EQ(Drain(*out, &replies), "ok");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "ping from 10.0.0.9:53");
    EXPECT_EQ(replies[1], "ping from 10.0.0.10:54");
    auto streams = tunnel->Streams(1);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]->InUser, "u");
    EXPECT_FALSE((*out)->Close());
    (*server)->Close();
  }
}

// Dials over TLS, and over WebSocket in TLS, share one OpenSSL client context
// (and its resumable sessions): a record built per dial made a context per
// open connection.
TEST(VlessOutbound, TLSDialsShareOneClientContext) {
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  // The empty carrier is VLESS directly in TLS; the second puts WebSocket between the two.
  for (const std::string carrier : {"", ", network: ws, ws-opts: {path: /vl}"}) {
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
    const uint16_t port = lt::FreeLoopbackPort();
    listener::config::VlessServer record;
    record.Listen = "127.0.0.1:" + std::to_string(port);
    record.Users = std::vector<listener::config::VlessUser>{{"u", std::string(kUUID), ""}};
    record.Certificate = leaf.CertPEM();
    record.PrivateKey = leaf.KeyPEM();
    if (!carrier.empty()) record.WsPath = "/vl";
    auto server = listener::sing_vless::Listener::New(record, tunnel);
    ASSERT_TRUE(server) << server.error().Text();
    // The test certificate is not in any trust store, so verification is turned off.
    auto out = ParseEntry("127.0.0.1", port, ", tls: true, servername: example.test, skip-cert-verify: true" + carrier);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<size_t> counts;
    const std::string got = runtime::RunSync([](std::shared_ptr<Vless> out,
                                                std::vector<size_t>* counts) -> network::awaitable<std::string> {
      // The connections stay open until all four dials are done. A context owned by a single
      // connection would otherwise be freed between dials and go unnoticed in the count.
      std::vector<constant::ConnPtr> open;
      std::string s;
      for (int i = 0; i < 4; i++) {
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "a.test";
        m->DstPort = 443;
        auto c = co_await out->DialContext(Background(), m);
        if (!c) co_return std::string(c.error().Text());
        // The empty write sends the request, and the read waits for the server's answer, so the
        // TLS handshake is over before the contexts are counted.
        co_await (*c)->Write({});
        std::vector<uint8_t> buf(16);
        auto r = co_await (*c)->Read(buf);
        s.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
        open.push_back(*c);
        counts->push_back(ca::ClientContextCount());
      }
      // Closed only after the last count has been taken.
      for (auto& c : open) (void)c->Close();
      co_return s;
    }(*out, &counts));
    // One "ok" from each of the four dials.
    EXPECT_EQ(got, "okokokok") << carrier;
    ASSERT_EQ(counts.size(), 4u) << carrier;
    // The first count is the baseline, since the process may hold contexts from elsewhere and the
    // first dial may add one. With a context per connection the last count would be three higher.
    EXPECT_EQ(counts[3], counts[0]) << carrier;
    (*server)->Close();
  }
}

}  // namespace
}  // namespace core::outbound
