// The VMess outbound: its options as the configuration reaches them (the
// cipher, the UDP choice, the carriers' names and authorities), and our two
// halves against each other on loopback (a stream and every UDP encoding,
// over plain TCP and over the gRPC tunnel).
#include "core/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <thread>
#include <string>

#include "core/adapter/parser.h"
#include "core/common/net/bufio.h"
#include "core/common/netip/net_addr.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/structure/value.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/hash.h"
#include "core/listener/sing_vmess/server.h"
#include "tests/listener/fake_tunnel.h"

namespace core::outbound {
namespace {

namespace lt = network::testing;

constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The builder registered in Parse leaves the concrete Vmess here, so tests can call its own
// methods as well as judge what ParseProxy returns. Each successful build replaces it, so a test
// copies the pointer before building again.
std::shared_ptr<Vmess> lastBuilt;

// Splices entry straight after "alterId: 0", so a non-empty entry begins with a comma. Given ",
// cipher: none", the map ends in "alterId: 0, cipher: none}". With an empty entry the cipher is
// absent and ParseProxy fails, but the "vmess" type has been registered by then; tests that write
// their own YAML call Parse("") for that effect alone.
Result<std::shared_ptr<Vmess>> Parse(const std::string& entry) {
  static std::once_flag once;
  std::call_once(once, [] {
    adapter::RegisterProxyType("vmess", [](const structure::Value& m, const structure::Decoder& d, const BasicOption& b) {
      return adapter::DecodeAndBuild<VmessOption>(m, d, b, [](const VmessOption& o) {
        auto t = NewVmess(o);
        if (!t) return Result<constant::ProxyAdapterPtr>(t.error());
        lastBuilt = *t;
        return Result<constant::ProxyAdapterPtr>(constant::ProxyAdapterPtr(*t));
      });
    });
  });
  auto v = structure::ParseYAML("{name: v, type: vmess, server: srv.test, port: 443, uuid: " + std::string(kUUID) +
                                ", alterId: 0" + entry + "}");
  if (!v) return v.error();
  // Cleared before the build, so a Vmess from an earlier call can't pass for the result of this
  // one.
  lastBuilt.reset();
  auto p = adapter::ParseProxy(*v);
  if (!p) return p.error();
  return lastBuilt;
}

// An empty err means the name must be accepted. Matching ignores case: "Aes-128-GCM" passes, and
// "RC4" is refused with a message that holds "rc4", so the name is lowered before it is reported.
TEST(VmessOutbound, Cipher) {
  struct Case {
    std::string cipher;
    std::string err;
  } cases[] = {
      {"auto", ""},
      {"AUTO", ""},
      {"Aes-128-GCM", ""},
      {"chacha20-poly1305", ""},
      {"none", ""},
      {"zero", ""},
      {"aes-128-cfb", ""},
      {"aes-256-gcm", "vmess: unsupported security type: aes-256-gcm"},
      {"RC4", "vmess: unsupported security type: rc4"},
  };
  for (const auto& c : cases) {
    auto v = Parse(", cipher: " + c.cipher);
    if (c.err.empty()) {
      EXPECT_TRUE(v) << c.cipher << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.cipher;
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
  // "cipher" and "alterId" are required.
  auto v = structure::ParseYAML("{name: v, type: vmess, server: s, port: 1, uuid: " + std::string(kUUID) + ", alterId: 0}");
  ASSERT_TRUE(v);
  // This entry carries alterId and lacks cipher, so it is the absent cipher that is tested here.
  EXPECT_FALSE(adapter::ParseProxy(*v));
}

// The two flags end up exclusive, with XUDP winning. For "packet-encoding: packetaddr, xudp: true"
// both are asked for, and the result is XUDP true and PacketAddr false. An unknown packet-encoding
// is no error and leaves the flags as the entry set them, so "other" with "packet-addr: true"
// still gives PacketAddr.
TEST(VmessOutbound, UDPChoice) {
  struct Case {
    std::string entry;
    bool xudp, packetAddr;
  } cases[] = {
      {"", false, false},
      {", xudp: true", true, false},
      {", packet-addr: true", false, true},
      {", xudp: true, packet-addr: true", true, false},
      {", packet-encoding: xudp", true, false},
      {", packet-encoding: packet", false, true},
      {", packet-encoding: packetaddr", false, true},
      {", packet-encoding: packetaddr, xudp: true", true, false},
      {", packet-encoding: other", false, false},
      {", packet-encoding: other, packet-addr: true", false, true},
  };
  for (const auto& c : cases) {
    auto v = Parse(", cipher: auto, udp: true" + c.entry);
    ASSERT_TRUE(v) << c.entry << ": " << v.error().Text();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.entry;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr) << c.entry;
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.entry;
    EXPECT_TRUE((*v)->SupportUDP());
  }
  EXPECT_FALSE((*Parse(", cipher: auto"))->SupportUDP());
  EXPECT_TRUE((*Parse(", cipher: auto"))->SupportUOT());
  EXPECT_EQ((*Parse(", cipher: auto"))->Type(), constant::Vmess);
}

// The names a carrier sends: the h2 authorities, the gRPC authority beside the
// TLS name, and the WebSocket TLS name.
TEST(VmessOutbound, CarrierNames) {
  // The TLS name comes from servername, then for ws from the Host header, then from the server
  // address. The gRPC authority ignores that header: with from-header.test as the TLS name it
  // stays srv.test:443. It is servername alone when one is set, and server with port otherwise. An
  // h2 entry that names no host gets kH2PlaceholderHost, while the entries for other networks here
  // keep an empty list.
  struct Case {
    std::string entry;
    std::string tlsName;
    std::string grpcAuthority;
    std::vector<std::string> h2Hosts;
  } cases[] = {
      {", network: h2, tls: true", "srv.test", "srv.test:443", {std::string(kH2PlaceholderHost)}},
      {", network: h2, tls: true, h2-opts: {host: [a.test, b.test]}", "srv.test", "srv.test:443", {"a.test", "b.test"}},
      {", network: grpc, tls: true", "srv.test", "srv.test:443", {}},
      {", network: grpc, tls: true, servername: name.test", "name.test", "name.test", {}},
      {", network: ws, tls: true, ws-opts: {headers: {host: from-header.test}}", "from-header.test", "srv.test:443", {}},
      {", network: ws, tls: true, servername: sni.test, ws-opts: {headers: {Host: h.test}}", "sni.test", "sni.test", {}},
      {", network: ws, tls: true", "srv.test", "srv.test:443", {}},
      {", network: tcp, tls: true, servername: t.test", "t.test", "t.test", {}},
  };
  for (const auto& c : cases) {
    auto v = Parse(", cipher: auto" + c.entry);
    ASSERT_TRUE(v) << c.entry << ": " << v.error().Text();
    EXPECT_EQ((*v)->TLSServerName(), c.tlsName) << c.entry;
    EXPECT_EQ((*v)->GrpcAuthority(), c.grpcAuthority) << c.entry;
    EXPECT_EQ((*v)->Option().HTTP2Opts.Host, c.h2Hosts) << c.entry;
  }
}

TEST(VmessOutbound, FlowGlobalID) {
  constant::Metadata m;
  m.SrcIP = *netip::ParseAddr("192.0.2.7");
  m.SrcPort = 0;
  EXPECT_EQ(FlowGlobalID(m), (std::array<uint8_t, 8>{}));
  m.SrcPort = 5353;
  EXPECT_EQ(FlowGlobalID(m), utils::GlobalID("192.0.2.7:5353"));
  EXPECT_NE(FlowGlobalID(m), (std::array<uint8_t, 8>{}));
  m.SrcIP = netip::Addr();
  EXPECT_EQ(FlowGlobalID(m), (std::array<uint8_t, 8>{}));
}

TEST(VmessOutbound, PacketConnRefusesAnotherAddress) {
  std::string got = runtime::RunSync([]() -> network::awaitable<std::string> {
    auto [a, b] = co_await network::testing::TcpPair(runtime::GetExecutor());
    auto to = netip::NewUDPAddr(*netip::ParseAddr("10.0.0.9"), 53);
    auto pc = NewVmessPacketConn(a, to);
    const uint8_t x[] = {'x'};
    // Same host, next port: a differing port alone is enough for a refusal, and the connection
    // must still take the following write to port 53.
    auto otherAddr = netip::NewUDPAddr(*netip::ParseAddr("10.0.0.9"), 54);
    auto other = co_await pc->WriteTo(x, otherAddr);
    auto same = co_await pc->WriteTo(x, to);
    pc->Close();
    b->Close();
    co_return std::string(other.err.Text()) + "|" + std::to_string(same.n);
  }());
  EXPECT_EQ(got, "udp packet dropped due to mismatched remote address|1");
}

// Our outbound against our server on loopback: a stream and a datagram in each
// UDP encoding, over plain TCP and the clear-text gRPC tunnel, with the
// legacy header and authenticated length among the cases.
TEST(VmessOutbound, AgainstOurServer) {
  // Each entry gives alterId itself, as the YAML below leaves that key out. The quic entry runs
  // against a listener with no carrier, so it passes only if the outbound speaks plain TCP for
  // that network value.
  struct Case {
    std::string entry;
  } cases[] = {
      {"alterId: 0, cipher: auto"},
      {"alterId: 0, cipher: aes-128-gcm, xudp: true"},
      {"alterId: 0, cipher: none, packet-encoding: packetaddr"},
      {"alterId: 4, cipher: chacha20-poly1305"},
      {"alterId: 4, cipher: aes-128-cfb, xudp: true"},
      {"alterId: 0, cipher: auto, authenticated-length: true, global-padding: true"},
      {"alterId: 0, cipher: zero"},
      {"alterId: 0, cipher: auto, network: quic"},
      {"alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: vm}"},
      {"alterId: 0, cipher: auto, network: grpc, grpc-opts: {grpc-service-name: vm}, xudp: true"},
  };
  listener::sing_vmess::InstallBridgeHooks();  // the server's mux and packet-address codec
  for (const auto& c : cases) {
    auto tunnel = std::make_shared<listener::testing::FakeTunnel>();
    tunnel->echo = true;
    const uint16_t port = lt::FreeLoopbackPort();
    listener::config::VmessServer record;
    record.Listen = "127.0.0.1:" + std::to_string(port);
    // The one record with alterId 4 has to serve clients configured with alterId 0 as well as
    // those with 4.
    record.Users = std::vector<listener::config::VmessUser>{{"u", std::string(kUUID), 4}};
    // A listener with a carrier serves it alone.
    if (c.entry.find("grpc") != std::string::npos) {
      record.GrpcServiceName = "vm";
      record.WsPath = "/vm";
    }
    auto server = listener::sing_vmess::Listener::New(record, tunnel);
    ASSERT_TRUE(server) << server.error().Text();
    auto v = structure::ParseYAML("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                  ", uuid: " + std::string(kUUID) + ", udp: true, " + c.entry + "}");
    ASSERT_TRUE(v);
    // Parse("") registers the type and builds nothing, since its entry has no cipher. lastBuilt is
    // therefore null until the ParseProxy after it, and ASSERT_TRUE(out) proves that this entry's
    // build filled it.
    lastBuilt.reset();
    (void)Parse("");
    auto p = adapter::ParseProxy(*v);
    ASSERT_TRUE(p) << c.entry << ": " << p.error().Text();
    std::shared_ptr<Vmess> out = lastBuilt;
    ASSERT_TRUE(out);
    // The outbound is passed as an argument instead of being captured: a coroutine copies its
    // parameters into its frame, while captures live in the closure object, which may be gone at a
    // resume.
    std::string got = runtime::RunSync([](std::shared_ptr<Vmess> out) -> network::awaitable<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.test";
      m->DstPort = 443;
      auto c = co_await out->DialContext(Background(), m);
      if (!c) co_return std::string(c.error().Text());
      std::string s;
      std::vector<uint8_t> buf(2048);
      for (;;) {
        // One result may hold both bytes and an error, so the bytes are appended before the error
        // is looked at. EOF is the normal end; another error goes into the text in angle brackets
        // and makes the comparison fail with its cause in view.
        auto r = co_await (*c)->Read(buf);
        s.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
        if (r.err) {
          if (r.err != ErrEOF) s += "<" + std::string(r.err.Text()) + ">";
          break;
        }
      }
      (*c)->Close();
      auto u = std::make_shared<constant::Metadata>();
      u->NetWork = constant::UDP;
      u->DstIP = *netip::ParseAddr("10.0.0.9");
      u->DstPort = 53;
      u->SrcIP = *netip::ParseAddr("127.0.0.1");
      u->SrcPort = 40000;
      auto pc = co_await out->ListenPacketContext(Background(), u);
      if (!pc) co_return s + " udp: " + std::string(pc.error().Text());
      const uint8_t ping[] = {'p', 'i', 'n', 'g'};
      auto w = co_await (*pc)->WriteTo(ping, netip::NewUDPAddr(*netip::ParseAddr("10.0.0.9"), 53));
      if (w.err) co_return s + " write: " + std::string(w.err.Text());
      auto r = co_await (*pc)->ReadFrom(buf);
      s += " " + std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)) + (r.err ? std::string(r.err.Text()) : "");
      if (r.addr) s += " from " + r.addr->String();
      (*pc)->Close();
      co_return s;
    }(out));
    EXPECT_EQ(got, "ok ping from 10.0.0.9:53") << c.entry;
    // One stream only: the UDP flow must have reached the tunnel as a packet, whichever encoding
    // carried it, and not as a second stream.
    auto streams = tunnel->Streams(1);
    ASSERT_EQ(streams.size(), 1u) << c.entry;
    EXPECT_EQ(streams[0]->Host, "a.test");
    EXPECT_EQ(streams[0]->DstPort, 443);
    EXPECT_EQ(streams[0]->InUser, "u");
    auto packets = tunnel->Packets(1);
    ASSERT_EQ(packets.size(), 1u) << c.entry;
    EXPECT_EQ(packets[0].metadata->RemoteAddress(), "10.0.0.9:53") << c.entry;
    EXPECT_FALSE(out->Close());
    (*server)->Close();
  }
}

// Both dial failures carry the cause's text only.
TEST(VmessOutbound, ConnectErrorIsText) {
  for (const std::string network : {"", ", network: grpc"}) {
    const uint16_t port = lt::FreeLoopbackPort();
    auto v = structure::ParseYAML("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                  ", uuid: " + std::string(kUUID) + ", alterId: 0, cipher: auto" + network + "}");
    ASSERT_TRUE(v);
    (void)Parse("");
    lastBuilt.reset();
    ASSERT_TRUE(adapter::ParseProxy(*v));
    auto out = lastBuilt;
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstPort = 80;
    auto c = runtime::RunSync(out->DialContext(Background(), m));
    ASSERT_FALSE(c);
    // Only the prefix is compared, because the rest is the cause's own wording. An empty Causes()
    // shows that the cause was turned into text and not chained.
    const std::string want = "127.0.0.1:" + std::to_string(port) + " connect error: ";
    EXPECT_EQ(std::string(c.error().Text()).substr(0, want.size()), want) << c.error().Text();
    EXPECT_TRUE(c.error().Causes().empty()) << network;
    out->Close();
  }
}

}  // namespace
}  // namespace core::outbound

namespace core::outbound {
namespace {

// The road's first-byte look on a decoded stream: a peek under a 200 ms
// deadline that the end of the dial cuts short (a deadline of now) before the
// client's first bytes are in; then the request is read and answered with 64
// KiB.
class CutPeekTunnel final : public constant::InboundHandler {
 public:
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr) override {
    auto bc = net::NewBufferedConn(conn);
    bc->SetReadDeadline(clock::Now() + std::chrono::milliseconds(200));
    // Lives in this coroutine's frame and is reached by reference from the spawned one, so
    // HandleTCPConn must wait for it before it returns. The wait also keeps the peek and the later
    // Read from running on the connection together.
    runtime::Event peeked;
    runtime::Spawn([bc, &peeked]() -> network::awaitable<void> {
      (void)co_await bc->Peek(1);
      peeked.Set();
    });
    // Brings the deadline forward to now, so the peek ends at once instead of after 200 ms.
    bc->SetReadDeadline(clock::Now());
    co_await peeked.Wait();
    // Without this the Read below would meet the expired deadline and fail before the request
    // arrived.
    bc->SetReadDeadline(network::kNoDeadline);
    std::vector<uint8_t> b(4096);
    auto r = co_await bc->Read(b);
    std::vector<uint8_t> answer(65536, 'a');
    // No answer unless request bytes were read, so a stream broken by the cut peek shows up at the
    // client as a count other than 65536.
    if (r.n) co_await bc->Write(answer);
    bc->Close();
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    p->Drop();
    co_return;
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// The request header leaves alone (the immediate form); the server's stream
// survives a read that a deadline cut short before any byte of the body came.
TEST(VmessOutbound, ServerStreamSurvivesACutPeek) {
  const uint16_t port = lt::FreeLoopbackPort();
  listener::config::VmessServer record;
  record.Listen = "127.0.0.1:" + std::to_string(port);
  record.Users = std::vector<listener::config::VmessUser>{{"u", std::string(kUUID), 0}};
  auto server = listener::sing_vmess::Listener::New(record, std::make_shared<CutPeekTunnel>());
  ASSERT_TRUE(server);
  (void)Parse("");
  auto v = structure::ParseYAML("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + std::string(kUUID) + ", alterId: 0, cipher: aes-128-gcm}");
  ASSERT_TRUE(v);
  ASSERT_TRUE(adapter::ParseProxy(*v));
  auto out = lastBuilt;
  // The outcome depends on how the peek, its deadline and the client's write fall in time, so the
  // dial is repeated 20 times and one bad round fails the test.
  int bad = 0;
  for (int i = 0; i < 20; i++) {
    size_t got = runtime::RunSync([](std::shared_ptr<Vmess> out) -> network::awaitable<size_t> {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "a.test";
      m->DstPort = 80;
      Context ctx = Background();
      auto [cctx, cancel] = WithCancel(ctx);
      auto c = co_await out->DialContext(cctx, m);
      // Cancelled as soon as the dial is over: the connection must go on working after its dial
      // context has ended.
      cancel();
      if (!c) co_return 0;
      const uint8_t req[] = {'G', 'E', 'T'};
      // Gives the server time to take the header and cut its peek while no byte of the body has
      // been sent.
      co_await runtime::Sleep(std::chrono::milliseconds(2));
      co_await (*c)->Write(req);
      size_t n = 0;
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto r = co_await (*c)->Read(buf);
        n += r.n;
        if (r.err) break;
      }
      (*c)->Close();
      co_return n;
    }(out));
    if (got != 65536) bad++;
  }
  EXPECT_EQ(bad, 0);
  (*server)->Close();
}

}  // namespace
}  // namespace core::outbound

namespace core::outbound {
namespace {

// A WebSocket carrier with early data: the VMess request header leaves inside
// the upgrade request (its Sec-WebSocket-Protocol header), together with the
// first payload; the server's header reader takes it from there.
TEST(VmessOutbound, HeaderRidesInTheUpgradesEarlyData) {
  uint16_t port = 0;
  const int lfd = lt::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(lfd, 0);
  std::string upgrade;
  // A bare socket peer that records the upgrade request and closes without an answer, which is
  // enough because the early data is already in the request.
  std::thread peer([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[8192];
    while (upgrade.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      upgrade.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  (void)Parse("");
  auto v = structure::ParseYAML("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + std::string(kUUID) + ", alterId: 0, cipher: auto, network: ws, "
                                "ws-opts: {path: /vm, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}");
  ASSERT_TRUE(v);
  ASSERT_TRUE(adapter::ParseProxy(*v));
  auto out = lastBuilt;
  runtime::RunSync([](std::shared_ptr<Vmess> out) -> network::awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstPort = 443;
    auto c = co_await out->DialContext(Background(), m);
    if (!c) co_return;
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    co_await (*c)->Write(hello);
    (*c)->Close();
  }(out));
  // The peer thread writes upgrade without a lock, so it may be read only after the join.
  peer.join();
  ::close(lfd);
  // The header name is matched without regard to case on a lowered copy. Lowering keeps the
  // length, so the offsets found there hold in upgrade, from which the value is cut, as base64 is
  // case-sensitive.
  std::string lower = upgrade;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const size_t at = lower.find("\r\nsec-websocket-protocol: ");
  ASSERT_NE(at, std::string::npos) << upgrade;
  const size_t from = at + std::string("\r\nsec-websocket-protocol: ").size();
  auto early = utils::DecodeRawURLBase64(upgrade.substr(from, upgrade.find("\r\n", from) - from));
  ASSERT_TRUE(early) << upgrade;
  // The server half reads the header from those bytes alone.
  auto got = runtime::RunSync([](std::string early) -> network::awaitable<std::string> {
    auto [a, b] = co_await network::testing::TcpPair(runtime::GetExecutor());
    co_await a->Write(std::span(reinterpret_cast<const uint8_t*>(early.data()), early.size()));
    // Closing the sending end after these bytes means ReadRequest can't get a byte more: the whole
    // header must be in the early data.
    a->Close();
    vmess::Server server(nullptr, {});
    server.UpdateUsers({"u"}, {std::string(kUUID)}, {0});
    auto req = co_await server.ReadRequest(*b);
    b->Close();
    if (!req) co_return std::string(req.error().Text());
    co_return req->first + " " + req->second.destination.String();
  }(*early));
  EXPECT_EQ(got, "u a.test:443");
  // Beyond the header: the first chunk (the payload and its tag).
  EXPECT_GT(early->size(), 42u + 5u + 16u);
}

}  // namespace
}  // namespace core::outbound
