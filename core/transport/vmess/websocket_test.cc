/*
 * Checks the WebSocket carrier against a peer played by hand: the tests that use the network run a
 * coroutine on IoThreads, open a TCP pair, wrap one end with the code under test and speak raw
 * bytes on the other. ReadHead takes the upgrade request, Accept supplies a 101 answer, and
 * ReadFrame parses and unmasks what the client sends. A dial or write that waits for the answer
 * needs the peer running at the same time, so one of the two is started with StartOn and later
 * joined with get().
 */
#include "core/transport/vmess/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/utils/base64.h"
#include "tests/support/wire.h"

namespace core::vmess {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

std::string Pattern(size_t n) { return testsupport::Pattern(n, 131, 5); }

TEST(WebsocketEarlyData, PathParameter) {
  struct Case {
    std::string path, wantPath;
    int wantMax;
    std::string wantHeader;
  } cases[] = {
      {"/ws?ed=2048&x=1", "/ws?x=1", 2048, "Sec-WebSocket-Protocol"},
      {"/ws?z=2&ed=10&a=b%20c", "/ws?a=b+c&z=2", 10, "Sec-WebSocket-Protocol"},
      {"/ws?ed=abc", "/ws?ed=abc", 0, ""},
      {"/ws?ed=", "/ws?ed=", 0, ""},
      {"/ws?ed=0", "/ws", 0, "Sec-WebSocket-Protocol"},
      {"/plain", "/plain", 0, ""},
  };
  // The rows turn on whether "ed" is a number. "ed=0" is one, so it leaves the path and sets the
  // header name though the limit stays 0; "ed=abc" and "ed=" are not, so the path stays as it was.
  // Taking "ed" out rewrites the query: z=2&a=b%20c comes back sorted, with the space as "+".
  for (const auto& c : cases) {
    WebsocketConfig cfg;
    cfg.Path = c.path;
    ParseEarlyData(cfg);
    EXPECT_EQ(cfg.Path, c.wantPath) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.wantMax) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.wantHeader) << c.path;
  }
  const std::string data = Pattern(2048);
  const std::string text = EncodeEarlyData(Bytes(data));
  // 2048 bytes are 682 groups of three, 2728 characters, and two bytes over, which take three more
  // without padding.
  EXPECT_EQ(text.size(), 2731u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(*utils::DecodeRawURLBase64(text), data);
}

// The test's upgrade server: reads one request head, returns it.
awaitable<std::string> ReadHead(ConnPtr c) {
  std::string head;
  uint8_t b;
  // One byte per read, so nothing behind the blank line is taken and later frames stay in the
  // stream for ReadFrame. The loop also ends at 65536 bytes or on a read error, and the part read
  // so far is returned.
  while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
    IOResult r = co_await c->Read(std::span<uint8_t>(&b, 1));
    if (r.err) break;
    head += static_cast<char>(b);
  }
  co_return head;
}

// The value of the first header line with this name, or an empty string. The match is exact in
// case, so callers pass the spelling used on the wire, such as "Sec-Websocket-Key". The 4 skips
// the line break before the name and the ": " after it.
std::string Header(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + 4 + name.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

struct Frame {
  uint8_t first = 0;
  bool masked = false;
  int lengthForm = 0;  // 7, 16 or 64 bits
  std::string payload;
};

awaitable<Frame> ReadFrame(ConnPtr c) {
  Frame f;
  uint8_t h[2];
  if ((co_await network::ReadFull(*c, h)).err) co_return f;
  f.first = h[0];
  f.masked = h[1] & 0x80;
  // The low 7 bits are the length itself up to 125; 126 and 127 say that 2 or 8 big-endian bytes
  // follow. A length of 300 is sent as 126, 1, 44.
  uint64_t len = h[1] & 0x7f;
  f.lengthForm = 7;
  if (len == 126) {
    uint8_t e[2];
    co_await network::ReadFull(*c, e);
    len = e[0] << 8 | e[1];
    f.lengthForm = 16;
  } else if (len == 127) {
    uint8_t e[8];
    co_await network::ReadFull(*c, e);
    len = 0;
    for (uint8_t x : e) len = len << 8 | x;
    f.lengthForm = 64;
  }
  // The key stays zero for an unmasked frame, so the XOR below then changes nothing.
  uint8_t key[4] = {};
  if (f.masked) co_await network::ReadFull(*c, key);
  std::string p(len, '\0');
  co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(p.data()), len));
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
  f.payload = std::move(p);
  co_return f;
}

// The accept value is examined only at debug level.
std::string Accept(const std::string& /*head*/) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n";
}

// 5000 bytes with ed=2048: 2048 in the request (2731 characters), 2952 in the
// first frame after the 101, and 5000 reported written.
TEST(WebsocketClient, EarlyDataSplitsTheFirstWrite) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    WebsocketConfig cfg;
    cfg.Host = "2001:db8::1";
    cfg.Port = "443";
    cfg.Path = "/ws?ed=2048&x=1";
    cfg.Headers["X-Extra"] = {"one"};
    auto c = co_await StreamWebsocketConn(Background(), a, cfg);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    EXPECT_TRUE((*c)->NeedHandshake());
    const std::string data = Pattern(5000);
    auto server = [](ConnPtr b, std::string data) -> awaitable<void> {
      const std::string head = co_await ReadHead(b);
      // rfind from 0 is a prefix test. The Host line carries the IPv6 address as configured,
      // without brackets or port, and "ed" is gone from the path.
      EXPECT_EQ(head.rfind("GET /ws?x=1 HTTP/1.1\r\nHost: 2001:db8::1\r\nUser-Agent: core-http-client/1.1\r\n", 0), 0u) << head;
      const std::string early = Header(head, "Sec-Websocket-Protocol");
      EXPECT_EQ(early.size(), 2731u);
      EXPECT_EQ(*utils::DecodeRawURLBase64(early), data.substr(0, 2048));
      EXPECT_EQ(Header(head, "Sec-Websocket-Version"), "13");
      EXPECT_EQ(Header(head, "Sec-Websocket-Key").size(), 24u);
      EXPECT_EQ(Header(head, "X-Extra"), "one");
      // The other headers in order of name.
      EXPECT_LT(head.find("Connection: Upgrade"), head.find("Sec-Websocket-Key"));
      EXPECT_LT(head.find("Sec-Websocket-Version"), head.find("Upgrade: websocket"));
      co_await b->Write(Bytes(Accept(head)));
      Frame f = co_await ReadFrame(b);
      EXPECT_EQ(f.first, 0x82);
      EXPECT_TRUE(f.masked);
      EXPECT_TRUE(f.payload == data.substr(2048));
    };
    // Started before the write, which waits for the 101 that this peer sends.
    auto s = core::testsupport::StartOn(ex, server(b, data));
    IOResult w = co_await (*c)->Write(Bytes(data));
    EXPECT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, 5000u);
    EXPECT_FALSE((*c)->NeedHandshake());
    s.get();  // the server has read the frame before either side closes
    (*c)->Close();
    b->Close();
  }());
}

// Without a header name the text follows the path directly; a configured Host
// header replaces the Host line and is sent once.
TEST(WebsocketClient, EarlyDataInPathAndHostHeader) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    WebsocketConfig cfg;
    cfg.Host = "server.test";
    cfg.Port = "80";
    cfg.Path = "/ws";
    // A limit without a header name puts the text in the path: "hi" becomes "aGk", so the request
    // line asks for /wsaGk.
    cfg.MaxEarlyData = 10;
    cfg.Headers["Host"] = {"front.test"};
    auto c = co_await StreamWebsocketConn(Background(), a, cfg);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    // The write runs beside this coroutine because it cannot finish before the answer sent below.
    auto w = core::testsupport::StartOn(ex, [](ConnPtr c) -> awaitable<void> { co_await c->Write(Bytes("hi")); }(*c));
    const std::string head = co_await ReadHead(b);
    EXPECT_EQ(head.rfind("GET /ws" + EncodeEarlyData(Bytes("hi")) + " HTTP/1.1\r\nHost: front.test\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Host:", head.find("Host:") + 1), std::string::npos) << "Host is not repeated";
    // The head is checked by now; an answer is still needed to let the pending write end, as
    // w.get() waits for it.
    co_await b->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    w.get();
    (*c)->Close();
    b->Close();
  }());
}

TEST(WebsocketClient, FramesControlAndClose) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Port = "80";
    cfg.Path = "";
    auto srv = core::testsupport::StartOn(ex, [](ConnPtr b) -> awaitable<void> {
      const std::string head = co_await ReadHead(b);
      EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u);
      co_await b->Write(Bytes(Accept(head)));
    }(b));
    auto c = co_await StreamWebsocketConn(Background(), a, cfg);
    srv.get();
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) co_return;
    // The longest client frame header: 2 fixed bytes, 8 of extended length and 4 of mask.
    EXPECT_EQ(network::CalculateFrontHeadroom(c->get()), 14u);
    // The three length forms.
    for (auto [n, form] : {std::pair<size_t, int>{125, 7}, {126, 16}, {65535, 16}, {65536, 64}}) {
      // 125 is the last length the 7-bit field holds and 65535 the last for 16 bits, so the four
      // sizes stand on both sides of the two limits.
      const std::string data = Pattern(n);
      co_await (*c)->Write(Bytes(data));
      Frame f = co_await ReadFrame(b);
      EXPECT_EQ(f.lengthForm, form) << n;
      EXPECT_TRUE(f.payload == data) << n;
    }
    // A prepared buffer: the header goes in its headroom.
    buf::Buffer pb = buf::Buffer::NewSize(14 + 300);
    // The content starts 14 bytes in and is still empty; the write fills it behind the headroom. A
    // payload of 300 then needs 8 of the 14 bytes.
    pb.Resize(14, 0);
    pb.Write(Bytes(Pattern(300)));
    EXPECT_FALSE(co_await (*c)->WriteBuffer(std::move(pb)));
    EXPECT_TRUE((co_await ReadFrame(b)).payload == Pattern(300));
    // Reads span frames of the server (unmasked), a ping is answered with a
    // pong of the same payload, and fragments are read through.
    std::string wire = std::string("\x89\x04ping", 6) + std::string("\x02\x03" "abc", 5) + std::string("\x80\x02" "de", 4) +
                       std::string("\x82\x00", 2) + std::string("\x82\x01" "f", 3);
    // On the wire: a ping, "abc" in an unfinished binary frame, "de" in its final continuation, an
    // empty frame and "f". The lengths are given because a literal may hold a zero byte, and the
    // literals are split so that letters such as "abc" are not read into the hex escape before
    // them.
    co_await b->Write(Bytes(wire));
    std::string got;
    uint8_t buf[100];
    while (got.size() < 6) {
      IOResult r = co_await (*c)->Read(buf);
      EXPECT_FALSE(r.err);
      if (r.err) break;
      got.append(reinterpret_cast<const char*>(buf), r.n);
    }
    EXPECT_EQ(got, "abcdef");
    Frame pong = co_await ReadFrame(b);
    EXPECT_EQ(pong.first, 0x8a);
    EXPECT_EQ(pong.payload, "ping");
    // A close frame ends reading and is answered with its code.
    co_await b->Write(Bytes(std::string("\x88\x04\x03\xe9" "by", 6)));
    // The peer's close carries code 1001 (03 e9) and the reason "by"; the answer repeats the code
    // alone.
    IOResult r = co_await (*c)->Read(buf);
    EXPECT_TRUE(r.err);
    Frame answer = co_await ReadFrame(b);
    EXPECT_EQ(answer.first, 0x88);
    EXPECT_EQ(answer.payload, std::string("\x03\xe9", 2));
    // Our close sends 1000.
    (*c)->Close();
    Frame closing = co_await ReadFrame(b);
    EXPECT_EQ(closing.first, 0x88);
    EXPECT_EQ(closing.payload, std::string("\x03\xe8", 2));
    b->Close();
  }());
}

TEST(WebsocketClient, AnswersAndUpgradeMode) {
  IoThreads io;
  struct Case {
    std::string name;
    bool upgrade, fastOpen;
    std::string answer;
    std::string err;  // of the dial, or of the first read with fast open
  } cases[] = {
      {"refused", false, false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected status: 200 OK"},
      {"upgrade", true, false, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\n\r\nraw", ""},
      {"fast open", true, true, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nraw", ""},
      {"fast open refused", true, true, "HTTP/1.1 404 Not Found\r\n\r\n", "unexpected status: 404 Not Found"},
  };
  for (const auto& tc : cases) {
    io.Run([](Case tc) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      WebsocketConfig cfg;
      cfg.Host = "h";
      cfg.Port = "80";
      cfg.Path = "/up";
      cfg.V2rayHttpUpgrade = tc.upgrade;
      cfg.V2rayHttpUpgradeFastOpen = tc.fastOpen;
      auto srv = core::testsupport::StartOn(ex, [](ConnPtr b, Case tc) -> awaitable<void> {
        const std::string head = co_await ReadHead(b);
        // The key header belongs to the WebSocket mode; a bare upgrade goes without it.
        EXPECT_EQ(head.find("Sec-Websocket-Key") == std::string::npos, tc.upgrade) << tc.name;
        co_await b->Write(Bytes(tc.answer));
      }(b, tc));
      auto c = co_await StreamWebsocketConn(Background(), a, cfg);
      // A refused answer fails the dial, except with fast open, where the dial returns before the
      // answer is read and the first read reports the refusal.
      if (!tc.fastOpen && !tc.err.empty()) {
        EXPECT_FALSE(c.ok()) << tc.name;
        if (!c.ok()) {
          EXPECT_EQ(c.error().Text(), tc.err) << tc.name;
        }
      } else {
        EXPECT_TRUE(c.ok()) << tc.name;
        if (c.ok()) {
          uint8_t buf[10];
          // "raw" is sent in one write with the 101 head, so bytes read past the head must be kept
          // and come out first.
          IOResult r = co_await (*c)->Read(buf);
          if (tc.err.empty()) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "raw") << tc.name;
          } else {
            EXPECT_EQ(r.err.Text(), tc.err) << tc.name;
          }
          (*c)->Close();
        }
      }
      srv.get();
      a->Close();
      b->Close();
    }(tc));
  }
}

// Frames the reader refuses, on either side (the reader is shared), each with
// its text. The peer sends only the header and then ends its side: a reader
// that waited for an over-long control payload would report the end instead.
TEST(WebsocketFrames, RefusedHeaders) {
  // The headers in turn: a reserved bit (0x40) set, a ping of 126 bytes, a pong with a 64-bit
  // length, a ping that is not final, a length with its top bit set, and the unassigned opcodes 3
  // and 11.
  struct Case {
    std::string wire, err;
  } cases[] = {
      {std::string("\xc2\x00", 2), "websocket error: frame has reserved bits set"},
      {std::string("\x89\x7e\x00\x7e", 4), "websocket error: control frame is not valid"},
      {std::string("\x8a\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10), "websocket error: control frame is not valid"},
      {std::string("\x09\x00", 2), "websocket error: control frame is not valid"},
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "websocket error: frame length overflow"},
      {std::string("\x83\x00", 2), "websocket error: unknown opcode 3"},
      {std::string("\x8b\x00", 2), "websocket error: unknown opcode 11"},
  };
  IoThreads io;
  for (const auto& tc : cases) {
    // The frames are unmasked for the server side too, and the refusal expected is the same on
    // both.
    for (bool client : {true, false}) {
      const std::string got = io.Run([](Case tc, bool client) -> awaitable<std::string> {
        auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
        ConnPtr ws = NewWebsocketConn(a, client);
        co_await b->Write(Bytes(tc.wire));
        b->CloseWrite();
        uint8_t buf[16];
        IOResult r = co_await ws->Read(buf);
        a->Close();
        b->Close();
        co_return r.err ? r.err.Text() : "read " + std::to_string(r.n);
      }(tc, client));
      EXPECT_EQ(got, tc.err) << testing::PrintToString(tc.wire) << (client ? " client" : " server");
    }
  }
}

}  // namespace
}  // namespace core::vmess
