/*
 * Tests the VMess server end to end over loopback, with a fake tunnel that records the streams it
 * is given. Fetch plays the client: it sends "hi" through a VMess connection and returns what it
 * reads, so "ok" means that the request reached the tunnel and the answer came back. The tests go
 * from records that New must refuse, through a plain port and the WebSocket and gRPC carriers, to
 * the multiplex marker, which is given straight to the bridge handler without a VMess server.
 */
#include "core/listener/sing_vmess/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"
#include "tests/listener/fake_tunnel.h"

namespace core::listener::sing_vmess {
namespace {

namespace lt = network::testing;
using listener::testing::FakeTunnel;
using network::Socksaddr;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The port is chosen by the caller beforehand, as the client has to dial the same one. The refusal
// cases start from this valid record and spoil it.
config::VmessServer Record(uint16_t port) {
  config::VmessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Users = std::vector<config::VmessUser>{{"alice", kUUID, 0}};
  return r;
}

// What a VMess client to the server reads back from the tunnel ("ok"), over
// the carrier given (null: a TCP connection).
network::awaitable<std::string> Fetch(uint16_t port, network::ConnPtr carrier = nullptr) {
  // With a carrier given, the port is not used: the VMess client speaks over that connection as it
  // is.
  if (!carrier) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    // Failures come back as text in place of the answer, so a comparison with "ok" prints the
    // reason.
    if (!raw) co_return "no connection";
    carrier = *raw;
  }
  auto client = *vmess::Client::New(kUUID, "auto", 0);
  Socksaddr dest{{}, "example.com", 80};
  auto c = co_await client->DialConn(carrier, dest);
  if (!c) co_return std::string(c.error().Text());
  const uint8_t hi[] = {'h', 'i'};
  co_await (*c)->Write(hi);
  std::vector<uint8_t> buf(16);
  (*c)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
  // The read error is not looked at: a read that ends at the deadline without data gives an empty
  // string, which does not equal "ok".
  auto r = co_await (*c)->Read(buf);
  (*c)->Close();
  co_return std::string(reinterpret_cast<char*>(buf.data()), r.n);
}

TEST(VmessServer, RecordsRefusedAndPlain) {
  auto tunnel = std::make_shared<FakeTunnel>();
  struct Case {
    std::string name;
    config::VmessServer record;
    std::string err;
  } cases[] = {
      {"a ws-path not rooted", Record(lt::FreeLoopbackPort()), "invalid WebSocket path \"ws\": it must begin with \"/\""},
      {"reality with a certificate", Record(lt::FreeLoopbackPort()), "certificate is unavailable in reality"},
      {"reality with client auth", Record(lt::FreeLoopbackPort()), "client-auth is unavailable in reality"},
      {"bad alter id", Record(lt::FreeLoopbackPort()), "vmess: invalid alter id"},
  };
  cases[0].record.WsPath = "ws";
  // The private key is what marks a record as REALITY; "k" need not be a usable key, as the
  // expected error is the conflict with the certificate.
  cases[1].record.RealityConfig.PrivateKey = "k";
  cases[1].record.Certificate = "c";
  cases[2].record.RealityConfig.PrivateKey = "k";
  cases[2].record.ClientAuthType = "request";
  (*cases[3].record.Users)[0].AlterID = 70000;
  for (const Case& c : cases) {
    auto l = Listener::New(c.record, tunnel);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Text(), c.err) << c.name;
  }

  // An ECH key without a certificate: no TLS, a plain VMess client is served,
  // and the inbound is named "DEFAULT-VMESS" with the user's name.
  const uint16_t port = lt::FreeLoopbackPort();
  config::VmessServer r = Record(port);
  r.EchKey = "not read without a certificate";
  auto l = Listener::New(r, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  lt::IoThreads io;
  EXPECT_EQ(io.Run(Fetch(port)), "ok");
  auto streams = tunnel->Streams(1);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->InName, "DEFAULT-VMESS");
  EXPECT_EQ(streams[0]->InUser, "alice");
  EXPECT_EQ(streams[0]->Host, "example.com");
  EXPECT_EQ(streams[0]->Type, constant::VMESS);
  // An Error converts to true when it holds a failure, so this expects Close to succeed.
  EXPECT_FALSE((*l)->Close());
}

// "ws-path" and "grpc-service-name" on one plain port: the library's client
// over our WebSocket client and over our gRPC tunnel reaches the tunnel; raw
// VMess there is answered as HTTP.
TEST(VmessServer, WebsocketAndGrpcCarriers) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  config::VmessServer r = Record(port);
  r.WsPath = "/ws";
  r.GrpcServiceName = "svc";
  auto l = Listener::New(r, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  lt::IoThreads io;
  const std::string ws = io.Run([](uint16_t port) -> network::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!raw) co_return "no connection";
    // Path has to equal the record's WsPath. Host is not looked up here, since the socket is
    // already connected to 127.0.0.1.
    vmess::WebsocketConfig cfg{.Host = "front.test", .Port = std::to_string(port), .Path = "/ws"};
    auto c = co_await vmess::StreamWebsocketConn(Background(), *raw, cfg);
    if (!c) co_return std::string(c.error().Text());
    co_return co_await Fetch(port, *c);
  }(port));
  EXPECT_EQ(ws, "ok");
  auto transport = gun::Transport::New(
      [port](Context) -> network::awaitable<Result<network::ConnPtr>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto raw = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
        if (!raw) co_return raw.error();
        co_return network::ConnPtr(*raw);
      },
      nullptr, {.ServiceName = "svc", .Host = "front.test"});
  EXPECT_EQ(io.Run(Fetch(port, transport->Dial())), "ok");
  transport->Close();
  EXPECT_EQ(tunnel->Streams(2).size(), 2u);
  int fd = lt::ConnectLoopback(port, 5);
  const std::string vmessBytes(64, '\x16');
  ::send(fd, vmessBytes.data(), vmessBytes.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  // Nine characters are compared, the protocol version and a space, so the status code is left
  // open. A failed recv gives -1, which is turned into length 0 and so an empty string, not a huge
  // size.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0).substr(0, 9), "HTTP/1.1 ");
  EXPECT_FALSE((*l)->Close());
}

// The bridge's markers: a stream to the VMess multiplex marker is served by
// the library's Mux.Cool, whose inner streams reach the tunnel.
TEST(VmessServer, BridgeMuxMarker) {
  // Must run before the marker stream arrives, because the bridge reaches the library's Mux.Cool
  // service through this hook.
  InstallBridgeHooks();
  auto tunnel = std::make_shared<FakeTunnel>();
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::VMESS;
  lc.Additions = {inbound::WithInName("marker")};
  auto [handler, herr] = sing::NewListenerHandler(std::move(lc));
  ASSERT_FALSE(herr);
  lt::IoThreads io;
  const std::string got = io.Run([&, h = handler]() -> network::awaitable<std::string> {
    // The sockets belong to the runtime's pool, where the mux tasks on both
    // ends run and may still end their sessions after io is gone.
    auto [a, b] = co_await lt::TcpPair(runtime::GetExecutor());
    // The serving side runs in a task of its own, as this coroutine goes on to play the client at
    // the other end of the pair. The handler and the connection are captured by value, so they do
    // not depend on this frame.
    runtime::Spawn([h, b = b]() -> network::awaitable<void> {
      sing::InboundContext md;
      md.Destination = Socksaddr{{}, std::string(sing::kVmessMuxDestination), 0};
      co_await h->NewConnection(Background(), b, md);
    });
    vmess::MuxClient mux(a);
    Socksaddr dest{{}, "inner.example", 443};
    auto c = co_await mux.DialConn(dest);
    const uint8_t hi[] = {'h', 'i'};
    co_await (*c)->Write(hi);
    std::vector<uint8_t> buf(16);
    auto r = co_await (*c)->Read(buf);
    mux.Close();
    co_return std::string(reinterpret_cast<char*>(buf.data()), r.n);
  }());
  EXPECT_EQ(got, "ok");
  auto streams = tunnel->Streams(1);
  ASSERT_EQ(streams.size(), 1u);
  // The tunnel sees the inner stream's host, not the marker, and the inbound name comes from the
  // additions of the outer handler.
  EXPECT_EQ(streams[0]->Host, "inner.example");
  EXPECT_EQ(streams[0]->InName, "marker");
}

}  // namespace
}  // namespace core::listener::sing_vmess
