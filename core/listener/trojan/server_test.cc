#include "core/listener/trojan/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/tls/tls.h"
#include "core/transport/gun/gun.h"
#include "core/transport/smux/smux.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"
#include "tests/listener/fake_tunnel.h"

namespace core::listener::trojan {
namespace {

namespace lt = network::testing;
using listener::testing::FakeTunnel;
namespace tj = core::trojan;

// Handshakes get a short limit here, read once by the listeners.
const bool kShortHandshake = [] { return ::setenv("CORE_TEST_HANDSHAKE_TIMEOUT_MS", "300", 1) == 0; }();

std::string Loop(uint16_t p) { return "127.0.0.1:" + std::to_string(p); }

config::TrojanServer Record(std::string listen) {
  config::TrojanServer r;
  r.Enable = true;
  r.Listen = std::move(listen);
  r.Users = std::vector<config::TrojanUser>{{"alice", "old"}, {"bob", "pw"}, {"carol", "pw"}};
  r.AllowInsecure = true;
  return r;
}

std::string KeyText(std::string_view pw) {
  auto k = tj::Key(pw);
  return std::string(k.begin(), k.end());
}

TEST(TrojanServerTest, RefusedRecords) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  struct Case {
    std::string name;
    config::TrojanServer record;
    std::string err;
  };
  std::vector<Case> cases = {
      {"nothing secures it", Record(Loop(lt::FreeLoopbackPort())),
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"ss layer without password", Record(Loop(lt::FreeLoopbackPort())), "empty password"},
      {"reality and certificate", Record(Loop(lt::FreeLoopbackPort())), "certificate is unavailable in reality"},
      {"reality and client auth", Record(Loop(lt::FreeLoopbackPort())), "client-auth is unavailable in reality"},
  };
  cases[0].record.AllowInsecure = false;
  cases[1].record.TrojanSSOption = {true, "", ""};
  cases[2].record.Certificate = leaf.CertPEM();
  cases[2].record.PrivateKey = leaf.KeyPEM();
  cases[2].record.RealityConfig.PrivateKey = "x";
  cases[3].record.ClientAuthType = "require-any";
  cases[3].record.RealityConfig.PrivateKey = "x";
  for (const auto& c : cases) {
    auto got = Listener::New(c.record, tunnel);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
  // The Shadowsocks layer alone, or allow-insecure alone, serves plain TCP.
  auto r = Record(Loop(lt::FreeLoopbackPort()));
  r.AllowInsecure = false;
  r.TrojanSSOption = {true, "", "secret"};
  auto ok = Listener::New(r, tunnel);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  (*ok)->Close();
}

// Sends bytes, half-closes, and returns all the server answered.
std::string Exchange(uint16_t port, const std::string& bytes) {
  int fd = lt::ConnectLoopback(port, 5);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[256];
  std::string got;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST(TrojanServerTest, KeysDecideAndTheLaterUserWins) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  auto s = Listener::New(Record(Loop(port)), tunnel);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const std::string request = std::string("\x01\x03\x06" "a.test\x01\xbb", 11) + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
  } refused[] = {
      {"wrong key", KeyText("nope") + "\r\n" + request},
      {"40 bytes", KeyText("pw").substr(0, 40)},
      {"key only", KeyText("pw")},
      {"unknown command", KeyText("pw") + "\r\n" + std::string("\x02\x01\x7f\x00\x00\x01\x00\x50\r\n", 10)},
      {"cut address", KeyText("pw") + "\r\n" + std::string("\x01\x03\x06" "a.te", 7)},
  };
  for (const auto& c : refused) EXPECT_EQ(Exchange(port, c.bytes), "") << c.name;
  EXPECT_EQ(tunnel->StreamCount(), 0u);
  // The line ends are not compared.
  EXPECT_EQ(Exchange(port, KeyText("pw") + "xx" + request.substr(0, request.size() - 2) + "yy"), "ok");
  auto streams = tunnel->Streams(1);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->Host, "a.test");
  EXPECT_EQ(streams[0]->DstPort, 443);
  EXPECT_EQ(streams[0]->Type, constant::TROJAN);
  EXPECT_EQ(streams[0]->InUser, "carol");
  EXPECT_EQ(streams[0]->InName, "DEFAULT-TROJAN");
  (*s)->Close();
}

// A TLS connection to the port and the protocol agreed on.
network::awaitable<Result<gun::TLSResult>> Secure(uint16_t port, std::vector<std::string> protos) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto raw = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
  if (!raw) co_return raw.error();
  vmess::TLSConfig cfg;
  cfg.Host = "example.test";
  cfg.SkipCertVerify = true;
  cfg.NextProtos = std::move(protos);
  auto c = co_await vmess::StreamTLSConn(Background(), *raw, cfg);
  if (!c) co_return c.error();
  auto* t = dynamic_cast<tls::Conn*>(c->get());
  co_return gun::TLSResult{*c, t != nullptr ? t->NegotiatedProtocol() : ""};
}

// Sends bytes over a tunnel and returns the first answer bytes.
network::awaitable<std::string> Ask(network::ConnPtr c, std::string bytes) {
  co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  (void)c->SetReadDeadline(clock::Now() + std::chrono::seconds(3));
  std::vector<uint8_t> buf(16);
  auto got = co_await c->Read(buf);
  c->Close();
  co_return std::string(reinterpret_cast<char*>(buf.data()), got.n);
}

network::awaitable<std::string> AskOverWebsocket(uint16_t port, std::string bytes) {
  std::vector<std::string> protos{"http/1.1"};  // named: see the architecture notes on g++ 12
  auto t = co_await Secure(port, std::move(protos));
  if (!t) co_return std::string(t.error().Text());
  vmess::WebsocketConfig cfg{.Host = "example.test", .Port = std::to_string(port), .Path = "/ws"};
  auto c = co_await vmess::StreamWebsocketConn(Background(), t->conn, cfg);
  if (!c) co_return std::string(c.error().Text());
  co_return co_await Ask(*c, std::move(bytes));
}

// "ws-path" and "grpc-service-name" on one TLS port: ALPN offers "h2" then
// "http/1.1"; a request over the WebSocket (TLS with "http/1.1") and over the
// gRPC tunnel (TLS that agreed on "h2") is authenticated and reaches the
// tunnel; a wrong key inside a tunnel gets nothing.
TEST(TrojanServerTest, WebsocketAndGrpcOnOneTLSPort) {
  auto tunnel = std::make_shared<FakeTunnel>();
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  const uint16_t port = lt::FreeLoopbackPort();
  auto r = Record(Loop(port));
  r.AllowInsecure = false;
  r.Certificate = leaf.CertPEM();
  r.PrivateKey = leaf.KeyPEM();
  r.WsPath = "/ws";
  r.GrpcServiceName = "svc";
  auto s = Listener::New(r, tunnel);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  const std::string request = std::string("\x01\x03\x06" "a.test\x01\xbb", 11) + "\r\n";
  lt::IoThreads io;
  // This binary's handshake limit is 300 ms, and the first client TLS step
  // loads the trust store (slow under the sanitizers): one throwaway
  // connection warms it.
  (void)io.Run(AskOverWebsocket(port, ""));
  for (const std::string& key : {std::string("pw"), std::string("nope")}) {
    const std::string bytes = KeyText(key) + "\r\n" + request;
    const std::string ws = io.Run(AskOverWebsocket(port, bytes));
    auto transport = gun::Transport::New(
        [](Context) -> network::awaitable<Result<network::ConnPtr>> { co_return network::ConnPtr(); },  // TLS dials
        [port](Context, network::ConnPtr) { return Secure(port, {"h2", "http/1.1"}); },
        {.ServiceName = "svc", .Host = "example.test"});
    const std::string grpc = io.Run(Ask(transport->Dial(), bytes));
    transport->Close();
    const std::string want = key == "pw" ? "ok" : "";
    EXPECT_EQ(ws, want) << key;
    EXPECT_EQ(grpc, want) << key;
  }
  auto streams = tunnel->Streams(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->InUser, "carol");
  EXPECT_EQ(tunnel->StreamCount(), 2u);
  (*s)->Close();
}

// A client that stops before its request is complete (in the TLS handshake,
// before or inside the key, before the command) is closed once the handshake
// limit passes, having been sent nothing.
TEST(TrojanServerTest, SilentClientsAreClosed) {
  ASSERT_TRUE(kShortHandshake);
  auto tunnel = std::make_shared<FakeTunnel>();
  auto leaf = catest::MakeLeaf(nullptr, "example.test");
  const uint16_t plainPort = lt::FreeLoopbackPort();
  auto plain = Listener::New(Record(Loop(plainPort)), tunnel);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  auto tlsRecord = Record(Loop(lt::FreeLoopbackPort()));
  tlsRecord.AllowInsecure = false;
  tlsRecord.Certificate = leaf.CertPEM();
  tlsRecord.PrivateKey = leaf.KeyPEM();
  const uint16_t tlsPort = static_cast<uint16_t>(std::stoi(tlsRecord.Listen.substr(tlsRecord.Listen.rfind(':') + 1)));
  auto secured = Listener::New(tlsRecord, tunnel);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  struct Case {
    std::string name;
    uint16_t port;
    std::string bytes;
  } cases[] = {
      {"silent in the TLS handshake", tlsPort, ""},
      {"nothing", plainPort, ""},
      {"half a key", plainPort, KeyText("pw").substr(0, 20)},
      {"key and line end only", plainPort, KeyText("pw") + "\r\n"},
  };
  for (const auto& c : cases) {
    int fd = lt::ConnectLoopback(c.port, 20);  // a guard against hanging, far beyond the limit
    ASSERT_GE(fd, 0) << c.name;
    if (!c.bytes.empty()) ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << c.name << ": n=" << n << " errno=" << errno;
    ::close(fd);
  }
  EXPECT_EQ(tunnel->StreamCount(), 0u);
  (*plain)->Close();
  (*secured)->Close();
}

// Command 3: each frame's own destination goes to the tunnel, the reply comes
// back as a frame from it; the header's target is not used. An association
// that idles past the handshake limit after its request stays open.
TEST(TrojanServerTest, UDPAssociation) {
  auto tunnel = std::make_shared<FakeTunnel>();
  tunnel->echo = true;
  const uint16_t port = lt::FreeLoopbackPort();
  auto s = Listener::New(Record(Loop(port)), tunnel);
  ASSERT_TRUE(s.ok());
  lt::IoThreads io;
  io.Run([](uint16_t port) -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(c);
    if (!c) co_return;
    network::ConnPtr conn = *c;
    const uint8_t unused[] = {1, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(co_await tj::WriteHeader(*conn, tj::Key("pw"), tj::CommandUDP, unused));
    auto pc = tj::NewPacketConn(conn);
    co_await runtime::Sleep(std::chrono::milliseconds(900));
    auto to = netip::NewUDPAddr(*netip::ParseAddr("10.1.2.3"), 5353);
    co_await pc->WriteTo(lt::Bytes("ping"), to);
    std::vector<uint8_t> buf(1000);
    auto r = co_await pc->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), "ping");
    EXPECT_TRUE(r.addr && r.addr->String() == "10.1.2.3:5353");
    conn->Close();
  }(port));
  auto packets = tunnel->Packets(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].metadata->DstPort, 5353);
  EXPECT_EQ(packets[0].metadata->SrcIP.String(), "127.0.0.1");
  EXPECT_EQ(packets[0].packet->LocalAddr()->Network(), "Trojan");
  EXPECT_EQ(packets[0].packet->LocalAddr()->String().size(), 36u);
  (*s)->Close();
}

// Command 127: an smux session whose streams each carry a request without
// line ends; a nested 127 ends only its own stream, and so does a stream whose
// request stops short (closed at the handshake limit).
TEST(TrojanServerTest, MultiplexedSession) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  auto s = Listener::New(Record(Loop(port)), tunnel);
  ASSERT_TRUE(s.ok());
  lt::IoThreads io;
  io.Run([](uint16_t port) -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(c);
    if (!c) co_return;
    network::ConnPtr conn = *c;
    const uint8_t target[] = {3, 4, 'm', 'u', 'x', '.', 0, 80};
    EXPECT_FALSE(co_await tj::WriteHeader(*conn, tj::Key("old"), tj::CommandMux, target));
    auto session = smux::Client(conn, smux::Config{});
    EXPECT_TRUE(session);
    auto silent = co_await (*session)->OpenStream();
    auto nested = co_await (*session)->OpenStream();
    auto first = co_await (*session)->OpenStream();
    auto second = co_await (*session)->OpenStream();
    EXPECT_TRUE(silent && nested && first && second);
    co_await lt::WriteStr(*silent, std::string("\x01\x03", 2));
    co_await lt::WriteStr(*nested, std::string("\x7f\x01\x01\x02\x03\x04\x00\x50", 8));
    co_await lt::WriteStr(*first, std::string("\x01\x03\x06" "a.test\x01\xbb", 11));
    co_await lt::WriteStr(*second, std::string("\x01\x01\x7f\x00\x00\x01\x00\x16", 8));
    EXPECT_EQ(co_await lt::ReadAll(*nested), "");
    EXPECT_EQ(co_await lt::ReadAll(*first), "ok");
    EXPECT_EQ(co_await lt::ReadAll(*second), "ok");
    EXPECT_EQ(co_await lt::ReadAll(*silent), "");
    (*session)->Close();
  }(port));
  auto streams = tunnel->Streams(2);
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& m : streams) EXPECT_EQ(m->InUser, "alice");
  (*s)->Close();
}

}  // namespace
}  // namespace core::listener::trojan
