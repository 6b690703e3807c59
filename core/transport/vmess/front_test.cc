#include "core/transport/vmess/front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/common/httpserver/httpserver.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/vmess/websocket.h"
#include "tests/support/wire.h"

namespace core::vmess {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

std::string Pattern(size_t n) { return testsupport::Pattern(n, 131, 7); }

// A connection for the front to serve, with the test's end. Both sockets
// belong to the runtime's io_context: the front's tasks run there and may
// still be closing their end after the test's IoThreads context is gone.
awaitable<std::pair<ConnPtr, ConnPtr>> FrontPair() { return TcpPair(runtime::GetExecutor()); }

awaitable<std::string> ReadExactly(ConnPtr c, size_t n) {
  std::string got(n, '\0');
  IOResult r = co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), n));
  got.resize(r.n);
  co_return got;
}

awaitable<std::string> ReadHead(ConnPtr c) {
  std::string head;
  uint8_t b;
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    IOResult r = co_await c->Read(std::span<uint8_t>(&b, 1));
    if (r.err) break;
    head += static_cast<char>(b);
  }
  co_return head;
}

// Echoes the tunnel until it ends.
awaitable<void> Echo(ConnPtr tunnel) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    IOResult r = co_await tunnel->Read(b);
    if (r.n > 0 && (co_await tunnel->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
    if (r.err) break;
  }
}

std::shared_ptr<HTTPFront> EchoFront(HTTPFrontConfig cfg) {
  auto f = HTTPFront::New(std::move(cfg), Echo);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : nullptr;
}

TEST(HTTPFront, ServicePathAndProtocols) {
  EXPECT_EQ(GrpcServicePath("my/svc"), "/my/svc/Tun");
  EXPECT_EQ(GrpcServicePath("/custom/path"), "/custom/path");
  EXPECT_EQ(EchoFront({.WsPath = "/ws", .GrpcServiceName = "g"})->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(EchoFront({.WsPath = "/ws"})->NextProtos(), (std::vector<std::string>{"http/1.1"}));
  EXPECT_FALSE(HTTPFront::New({.WsPath = "ws"}, Echo).ok());
}

// Our WebSocket client through the front, in each mode; the first write is
// larger than the early data, so it splits between the request and a frame.
TEST(HTTPFront, WebsocketTunnelsEcho) {
  IoThreads io;
  struct Case {
    std::string path;
    bool upgradeMode;
  } cases[] = {{"/ws", false}, {"/ws?ed=2048", false}, {"/ws", true}, {"/dir/below?ed=100", true}};
  auto front = EchoFront({.WsPath = "/ws", .GrpcServiceName = "g"});
  auto dirFront = EchoFront({.WsPath = "/dir/"});
  for (const auto& tc : cases) {
    io.Run([](Case tc, std::shared_ptr<HTTPFront> f) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await FrontPair();
      f->ServeConn(b);
      WebsocketConfig cfg{.Host = "front.test", .Port = "80", .Path = tc.path, .V2rayHttpUpgrade = tc.upgradeMode};
      auto c = co_await StreamWebsocketConn(Background(), a, cfg);
      EXPECT_TRUE(c.ok()) << tc.path << ": " << (c.ok() ? "" : c.error().Text());
      if (!c.ok()) co_return;
      const std::string data = Pattern(5000);
      IOResult w = co_await (*c)->Write(Bytes(data));
      EXPECT_EQ(w.n, 5000u) << tc.path;
      EXPECT_TRUE(co_await ReadExactly(*c, data.size()) == data) << tc.path;
      // A megabyte the other way round too.
      const std::string big = Pattern(1 << 20);
      auto writer = core::testsupport::StartOn(ex, [](ConnPtr c, const std::string* big) -> awaitable<void> {
        co_await c->Write(Bytes(*big));
      }(*c, &big));
      EXPECT_TRUE(co_await ReadExactly(*c, big.size()) == big) << tc.path;
      writer.get();
      (*c)->Close();
    }(tc, tc.path.starts_with("/dir") ? dirFront : front));
  }
  front->Close();
  dirFront->Close();
}

// Plain HTTP on the front: 404 for other paths (keep-alive), then an upgrade
// on the same connection, whose stream bytes follow the request at once.
TEST(HTTPFront, FallbackThenUpgradeOnOneConnection) {
  IoThreads io;
  auto front = EchoFront({.WsPath = "/ws", .GrpcServiceName = "svc"});
  io.Run([](std::shared_ptr<HTTPFront> f) -> awaitable<void> {
    auto [a, b] = co_await FrontPair();
    f->ServeConn(b);
    co_await a->Write(Bytes("GET /other HTTP/1.1\r\nHost: x\r\n\r\nPOST /svc/Tun HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"));
    for (int i = 0; i < 2; i++) {
      const std::string head = co_await ReadHead(a);
      EXPECT_EQ(head.rfind("HTTP/1.1 404 ", 0), 0u) << head;
      EXPECT_EQ(co_await ReadExactly(a, 19), "404 page not found\n");
    }
    co_await a->Write(Bytes("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Protocol: aGVsbG8=\r\n\r\nraw bytes"));
    const std::string head = co_await ReadHead(a);
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n");
    // Early data first (padded standard Base64), then what followed the request.
    EXPECT_EQ(co_await ReadExactly(a, 14), "helloraw bytes");
    co_await a->Write(Bytes("later"));
    EXPECT_EQ(co_await ReadExactly(a, 5), "later");
    a->Close();
  }(front));
  front->Close();
}

// The front tells a connection apart by its first bytes, however they arrive:
// the HTTP/2 client preface in pieces is still HTTP/2 (the server's SETTINGS
// comes back), a near miss is HTTP/1.x with every byte read kept, an upgrade
// head in pieces is answered, requests the server must answer itself (HTTP/1.0,
// a body) reach it, and a connection still being told apart closes with the
// front.
TEST(HTTPFront, PrefaceInPiecesAndNearMisses) {
  IoThreads io;
  auto front = EchoFront({.WsPath = "/ws", .GrpcServiceName = "svc"});
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  struct Case {
    std::vector<std::string> pieces;
    std::string answerStart;
  } cases[] = {
      {{preface.substr(0, 1), preface.substr(1, 10), preface.substr(11) + settings}, std::string("\0\0", 2)},
      {{preface + settings}, std::string("\0\0", 2)},
      {{"PRI * HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 404 "},
      {{"P", "OST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"}, "HTTP/1.1 404 "},
      // An upgrade whose head comes in pieces, and two the server answers itself.
      {{"GET /ws HTTP/1.1\r\nHost: x\r\nUpgr", "ade: websocket\r\nConnection: Upgrade\r\n\r\n"}, "HTTP/1.1 101 "},
      {{"GET /ws HTTP/1.0\r\nHost: x\r\n\r\n"}, "HTTP/1.0 500 "},
      {{"PUT /ws HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n", "ab"}, "HTTP/1.1 101 "},
      // Not HTTP at all (a TLS record at a plain port): answered at once.
      {{std::string(64, '\x16')}, "HTTP/1.1 400 "},
  };
  for (const auto& tc : cases) {
    io.Run([](Case tc, std::shared_ptr<HTTPFront> f) -> awaitable<void> {
      auto [a, b] = co_await FrontPair();
      f->ServeConn(b);
      for (const std::string& piece : tc.pieces) {
        co_await a->Write(Bytes(piece));
        co_await runtime::Sleep(std::chrono::milliseconds(20));
      }
      std::string got = co_await ReadExactly(a, tc.answerStart.size());
      EXPECT_EQ(got, tc.answerStart) << tc.pieces.front();
      if (tc.answerStart == "HTTP/1.1 101 ") {
        EXPECT_NE((co_await ReadHead(a)).find("Upgrade: websocket"), std::string::npos);
      } else if (tc.answerStart == "HTTP/1.0 500 " || tc.answerStart == "HTTP/1.1 400 ") {
        EXPECT_NE((co_await ReadHead(a)).find("Content-Length"), std::string::npos);
      } else if (tc.answerStart.starts_with("HTTP")) {
        // What follows the status line: the rest of the answer.
        EXPECT_NE((co_await ReadHead(a)).find("Content-Length: 19"), std::string::npos);
        EXPECT_EQ(co_await ReadExactly(a, 19), "404 page not found\n");
      } else {
        // The rest of the server's first frame header: a SETTINGS frame.
        got = co_await ReadExactly(a, 2);
        EXPECT_EQ(got.size() == 2 ? got[1] : 0, '\4');
      }
      a->Close();
    }(tc, front));
  }
  io.Run([](std::shared_ptr<HTTPFront> f) -> awaitable<void> {
    auto [a, b] = co_await FrontPair();
    f->ServeConn(b);
    co_await a->Write(Bytes("PRI * HT"));
    co_await runtime::Sleep(std::chrono::milliseconds(20));
    f->Close();
    uint8_t byte;
    IOResult r = co_await a->Read(std::span<uint8_t>(&byte, 1));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err);
  }(front));
}

// An idle WebSocket tunnel, on either side, waits for bytes on the stream
// below, so that a relay parked on it holds no buffer.
TEST(HTTPFront, IdleWebsocketTunnelsWaitForBytes) {
  IoThreads io;
  static std::atomic<int> serverCanWait{-1};
  auto f = HTTPFront::New({.WsPath = "/ws"}, [](ConnPtr tunnel) -> awaitable<void> {
    std::string first = co_await ReadExactly(tunnel, 4);
    ConnPtr frames = network::AsConn(tunnel->Upstream());
    serverCanWait = network::CanWaitReadable(frames.get()) ? 1 : 0;
    co_await tunnel->Write(Bytes(first));
    co_await Echo(tunnel);
  });
  ASSERT_TRUE(f.ok());
  io.Run([](std::shared_ptr<HTTPFront> f) -> awaitable<void> {
    auto [a, b] = co_await FrontPair();
    f->ServeConn(b);
    WebsocketConfig cfg{.Host = "front.test", .Port = "80", .Path = "/ws"};
    auto c = co_await StreamWebsocketConn(Background(), a, cfg);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    ConnPtr frames = network::AsConn((*c)->Upstream());
    EXPECT_TRUE(network::CanWaitReadable(frames.get()));
    co_await (*c)->Write(Bytes("ping"));
    Error waited = co_await frames->WaitReadable();
    EXPECT_FALSE(waited);
    std::string echoed = co_await ReadExactly(*c, 4);
    EXPECT_EQ(echoed, "ping");
    (*c)->Close();
  }(*f));
  EXPECT_EQ(serverCanWait.load(), 1);
  (*f)->Close();
}

TEST(WebsocketServer, UpgradeAnswerAndEarlyData) {
  httpserver::Request req;
  req.headers = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Protocol", "chat"}};
  EXPECT_FALSE(IsV2rayHttpUpdate(req));
  EXPECT_EQ(UpgradeAnswer(req),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
            "Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n");
  req.headers = {{"Upgrade", "websocket"}};
  EXPECT_TRUE(IsV2rayHttpUpdate(req));
  req.headers = {{"Upgrade", "WebSocket"}};
  EXPECT_FALSE(IsWebSocketUpgrade(req));

  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"-_8", std::string("\xfb\xff", 2)},    // URL-safe, unpadded
      {"+/8=", std::string("\xfb\xff", 2)},   // standard, padded
      {"aGVsbG8", std::string("hello")},
      {"", std::nullopt},
      {"chat", std::string("r\x16\xad", 3)},  // a subprotocol name that happens to decode
      {"not base64!", std::nullopt},
      {std::string(kMaxEarlyDataText + 4, 'A'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeEarlyData(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text.substr(0, 20);
    if (got && c.want) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.text;
    }
  }
}

// The server half's refusals, each with its text.
TEST(WebsocketServer, Refusals) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    httpserver::Request h2;
    h2.version = 20;
    h2.headers = {{"Upgrade", "websocket"}};
    auto [a, b] = co_await TcpPair(ex);
    auto r = co_await StreamUpgradedWebsocketConn(a, h2);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), "invalid connection, maybe HTTP/2");
    httpserver::Request req;
    req.headers = {{"Upgrade", "websocket"}};
    r = co_await StreamUpgradedWebsocketConn(nullptr, req);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), "hijack failed: connection is not available");
    a->Close();
    r = co_await StreamUpgradedWebsocketConn(a, req);
    EXPECT_EQ(r.ok() ? "" : r.error().Text().substr(0, 16), "flush response: ");
    b->Close();
  }());
}

}  // namespace
}  // namespace core::vmess
