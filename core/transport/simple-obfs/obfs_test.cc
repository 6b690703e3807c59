/*
 * Checks the disguise at two levels: the exact bytes that the hello and head builders return, and
 * the streams the client and server halves carry over a connected pair. The wire tests compare
 * fixed offsets, so a layout change in a builder shows up here before the halves disagree. The
 * stream tests run coroutines on IoThreads, either joining our two halves or writing one side's
 * bytes by hand to reach a particular parsing path. Pattern supplies payloads in which lost or
 * shifted data is visible, ReadN collects the result, and Recorder sits under a client half to
 * show how its output is split into writes.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::simpleobfs {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

// The i / 7 term breaks the 256-byte period of i * 131. Bytes 16384 apart differ by 36 or 37
// modulo 256, so a dropped or swapped full record cannot compare equal. Different seeds keep the
// two directions of a test distinct.
std::string Pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 7) & 0xFF);
  return s;
}

// Keeps every write that reaches the stream below, whole.
class Recorder final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Both write paths are overridden because the TLS half sends its hello through Write and its
  // later records through WriteBuffer; recording one alone would miss part of the wire.
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    Keep(p);
    co_return co_await conn_->Write(p);
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    // The bytes are copied before the move, after which b no longer belongs to this function.
    Keep(b.Bytes());
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while later writes are still
  // being added.
  std::vector<std::string> writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  void Keep(std::span<const uint8_t> p) {
    std::lock_guard lk(mu_);
    writes_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  }
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// Reads exactly n bytes through c in reads of at most `step` bytes.
awaitable<std::string> ReadN(ConnPtr c, size_t n, size_t step = 65536) {
  std::string out;
  std::vector<uint8_t> b(step);
  // The last read is not clipped to n, so bytes that follow the expected ones also end up in the
  // result and make a comparison fail. An error ends the loop with whatever has arrived.
  while (out.size() < n) {
    IOResult r = co_await c->Read(b);
    // Appended before the error is looked at, since a read may report bytes and an error together.
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

// Each char goes through uint8_t first: where char is signed, a byte such as 0xc0 would otherwise
// be sign-extended and spoil the result. The caller must make sure that at + 1 is inside s.
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

TEST(SimpleObfsWire, HelloLayouts) {
  // The cases cover no data with no name, a single byte, a full 16384-byte chunk, and a 255-byte
  // name that pushes the lengths past one byte.
  struct Case {
    size_t d;
    std::string server;
  } cases[] = {{0, ""}, {1, "bing.com"}, {16384, "www.example.org"}, {300, std::string(255, 'a')}};
  for (const auto& c : cases) {
    const std::string data = Pattern(c.d);
    auto h = ClientHello(Bytes(data), c.server, 0x01020304);
    std::string s(h.begin(), h.end());
    const size_t d = c.d, n = c.server.size();
    // With d = 1 and "bing.com" (n = 8) the hello has 226 bytes: the record length is 221, the
    // handshake length 217 and the extensions length 88. The ticket byte is at 142, and the name
    // starts at 152. The assertion stops the test here because the offsets below would otherwise
    // run past the string.
    ASSERT_EQ(s.size(), 217 + d + n);
    EXPECT_EQ(s.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(Be16(s, 3), 212 + d + n);
    EXPECT_EQ(Be16(s, 7), 208 + d + n);
    EXPECT_EQ(s.substr(11, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(s[43], 32);
    EXPECT_EQ(Be16(s, 76), 56);
    EXPECT_EQ(Be16(s, 78), 0xc02c);
    EXPECT_EQ(Be16(s, 132), 0x00ff);
    EXPECT_EQ(Be16(s, 136), 79 + d + n);
    EXPECT_EQ(Be16(s, 138), 0x0023);
    EXPECT_EQ(Be16(s, 140), d);
    EXPECT_EQ(s.substr(142, d), data);
    EXPECT_EQ(Be16(s, 144 + d), n + 5);
    EXPECT_EQ(Be16(s, 149 + d), n);
    EXPECT_EQ(s.substr(151 + d, n), c.server);
    // The explicit length 8 is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(s.substr(209 + d + n), std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8));
    // The record and handshake lengths cover exactly what follows them.
    EXPECT_EQ(Be16(s, 3), s.size() - 5);

    auto sh = ServerHello(Bytes(data), 5);
    std::string t(sh.begin(), sh.end());
    ASSERT_EQ(t.size(), 107 + d);
    // The record length 0x5b is 91, so the first record ends at offset 96, where the bytes checked
    // below begin. It stays the same for every d, because the data has a record of its own.
    EXPECT_EQ(t.substr(0, 11), std::string("\x16\x03\x01\x00\x5b\x02\x00\x00\x57\x03\x03", 11));
    EXPECT_EQ(t.substr(76, 5), std::string("\xcc\xa8\x00\x00\x00", 5));
    EXPECT_EQ(t.substr(96, 9), std::string("\x14\x03\x03\x00\x01\x01\x16\x03\x03", 9));
    EXPECT_EQ(Be16(t, 105), d);
    EXPECT_EQ(t.substr(107), data);
  }
}

TEST(SimpleObfsWire, HTTPRequestHead) {
  // Port "80" is left out of the Host line, and a body of 0 bytes gets no Content-Length line.
  auto h = HTTPRequestHead("bing.com", "80", 0);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->rfind("GET / HTTP/1.1\r\nHost: bing.com\r\nUser-Agent: curl/7.", 0), 0u) << *h;
  EXPECT_EQ(h->find("Content-Length"), std::string::npos);
  const std::string keyLine = "\r\nConnection: Upgrade\r\nSec-Websocket-Key: ";
  const size_t key = h->find(keyLine) + keyLine.size();
  // When find fails, key is npos plus the line's length, which wraps round to a small number.
  // Comparing with the same wrapped sum is what detects the miss; comparing with npos would not.
  ASSERT_NE(key, std::string::npos + keyLine.size());
  // 24 characters ending in "==" are the Base64 form of 16 bytes.
  const std::string value = h->substr(key, 24);
  EXPECT_EQ(value.substr(22), "==");
  EXPECT_EQ(value.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(h->substr(key + 24), "\r\nUpgrade: websocket\r\n\r\n");

  h = HTTPRequestHead("bing.com", "8388", 5);
  ASSERT_TRUE(h.ok());
  EXPECT_NE(h->find("\r\nHost: bing.com:8388\r\nUser-Agent: "), std::string::npos);
  const size_t ua = h->find("User-Agent: "), cl = h->find("\r\nContent-Length: 5\r\nConnection: Upgrade\r\n");
  EXPECT_NE(cl, std::string::npos);
  EXPECT_LT(ua, cl);
  // A host that would end the line or the authority is refused.
  for (const char* bad : {"a\r\nX: y", "a b", "a/b", ""}) EXPECT_FALSE(HTTPRequestHead(bad, "80", 1).ok()) << bad;

  const std::string r = HTTPResponseHead();
  EXPECT_EQ(r.rfind("HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.", 0), 0u);
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  EXPECT_NE(r.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "), std::string::npos);
  // Only the text before the date is compared, as the clock may tick between the two calls.
  EXPECT_EQ(r.substr(0, r.find("Date:")), HTTPResponseHead().substr(0, r.find("Date:"))) << "one version per process";
  // The date in the C locale's names, as nginx writes it.
  EXPECT_TRUE(std::regex_search(r, std::regex("\r\nDate: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-9]{2} "
                                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                              "[0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z0-9+-]+\r\n")))
      << r;
}

awaitable<void> WritePieces(ConnPtr c, std::string s) {
  // Uneven pieces, the first small.
  size_t off = 0, step = 100;
  while (off < s.size()) {
    // The steps run 100, 301, 904, 2713, 8140, 24421 and so on. The sixth is the first above
    // 16384, so in TLS mode it is split into records of 16384 and 8037 bytes.
    const size_t n = std::min(step, s.size() - off);
    IOResult r = co_await c->Write(Bytes(std::string_view(s).substr(off, n)));
    EXPECT_FALSE(r.err);
    // The coroutine has to leave by co_return; gtest's ASSERT macros use a plain return, which a
    // coroutine does not allow.
    if (r.err) co_return;
    off += n;
    step = step * 3 + 1;
  }
}

// Client and server halves over a loopback pair: 1 MiB each way at once.
TEST(SimpleObfsHalves, BothModesBothWays) {
  IoThreads io;
  for (bool tls : {false, true}) {
    auto [a, b] = io.Run(TcpPair(io.ex()));
    ConnPtr client = tls ? NewTLSObfs(a, "bing.com") : NewHTTPObfs(a, "bing.com", "8388");
    ConnPtr server = tls ? NewTLSObfsServer(b) : NewHTTPObfsServer(b);
    const std::string up = Pattern(1 << 20, 1), down = Pattern(1 << 20, 2);
    // Both writers run as tasks beside the readers. Waiting for a 1 MiB write before reading could
    // block for good once the socket buffers are full.
    auto w1 = core::testsupport::StartOn(io.ex(), WritePieces(client, up));
    auto w2 = core::testsupport::StartOn(io.ex(), WritePieces(server, down));
    // Reads of 7000 and 3000 bytes are smaller than a full record, so the rest of a record has to
    // be carried from one read to the next.
    auto gotUp = io.Start(ReadN(server, up.size(), 7000));
    auto gotDown = io.Start(ReadN(client, down.size(), 3000));
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of payload.
    EXPECT_TRUE(gotUp.get() == up) << tls;
    EXPECT_TRUE(gotDown.get() == down) << tls;
    w1.get();
    w2.get();
    client->Close();
    server->Close();
  }
}

TEST(SimpleObfsHalves, TLSChunksAndEmptyFirstWrite) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    auto rec = std::make_shared<Recorder>(a);
    ConnPtr client = NewTLSObfs(rec, "bing.com");
    IOResult r = co_await client->Write({});
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(rec->writes().empty()) << "an empty write sends nothing";
    const std::string data = Pattern(40000);
    // 40000 bytes make chunks of 16384, 16384 and 7232. The empty write before must not have used
    // up the hello, so the first chunk still travels in it.
    r = co_await client->Write(Bytes(data));
    // The count covers the caller's bytes only, not the hello or the record headers.
    EXPECT_EQ(r.n, 40000u);
    auto w = rec->writes();
    EXPECT_EQ(w.size(), 3u);
    if (w.size() != 3) co_return;
    // 217 fixed bytes, the data, and the 8 bytes of "bing.com".
    EXPECT_EQ(w[0].size(), 217u + 16384 + 8);
    EXPECT_EQ(w[1].size(), 5u + 16384);
    EXPECT_EQ(w[1].substr(0, 5), std::string("\x17\x03\x03\x40\x00", 5));
    EXPECT_EQ(w[2].size(), 5u + 7232);
    ConnPtr server = NewTLSObfsServer(b);
    EXPECT_EQ(co_await ReadN(server, data.size()), data);
    client->Close();
    server->Close();
  }());
}

// A caller's buffer smaller than a record takes it in pieces, and the name
// of any length up to the limit is skipped correctly.
TEST(SimpleObfsHalves, TLSServerReadsHelloAndSmallBuffers) {
  IoThreads io;
  // No name at all, the longest name accepted, and one byte more.
  for (size_t nameLen : {size_t{0}, size_t{256}, size_t{257}}) {
    io.Run([](size_t nameLen) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      const std::string ticket = Pattern(100, 3), next = Pattern(100, 4);
      auto hello = ClientHello(Bytes(ticket), std::string(nameLen, 'n'), 1);
      std::string wire(hello.begin(), hello.end());
      // A record written by hand straight after the hello; its length 0x0064 is 100. If the server
      // half skipped one byte too many or too few of the hello, this header would be misread.
      wire += std::string("\x17\x03\x03\x00\x64", 5) + next;
      co_await a->Write(Bytes(wire));
      ConnPtr server = NewTLSObfsServer(b);
      std::string got;
      int reads = 0;
      uint8_t small[10];
      Error last;
      while (got.size() < 200) {
        IOResult r = co_await server->Read(small);
        got.append(reinterpret_cast<const char*>(small), r.n);
        reads++;
        if (r.err) {
          last = r.err;
          break;
        }
      }
      // The ticket is delivered before the name's length is read, so a refused name still leaves
      // the first 100 bytes with the caller. The error comes with the read after them.
      if (nameLen > kMaxServerName) {
        EXPECT_EQ(got, ticket);
        EXPECT_TRUE(last) << "a name over the limit is refused";
      } else {
        EXPECT_EQ(got, ticket + next) << nameLen;
        // 100 ticket bytes and 100 record bytes in reads of 10; skipping the rest of the hello
        // costs no extra read.
        EXPECT_EQ(reads, 20);
      }
      a->Close();
      server->Close();
    }(nameLen));
  }
}

TEST(SimpleObfsHalves, HTTPClientNeedsTheWholeHeadInOneRead) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      auto [a, b] = co_await TcpPair(ex);
      ConnPtr client = NewHTTPObfs(a, "bing.com", "80");
      co_await b->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\nX: y\r\n\r\nhello"));
      EXPECT_EQ(co_await ReadN(client, 5), "hello");
      client->Close();
      b->Close();
    }
    {
      auto [a, b] = co_await TcpPair(ex);
      ConnPtr client = NewHTTPObfs(a, "bing.com", "80");
      co_await b->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\n"));
      uint8_t buf[100];
      IOResult r = co_await client->Read(buf);
      // The other end is still open at this point, so the end of stream comes from the client half
      // itself, on a head without its blank line.
      EXPECT_TRUE(Is(r.err, ErrEOF)) << r.err.Text();
      client->Close();
      b->Close();
    }
  }());
}

// The server half's first request: only an upgrade GET is taken, its body
// (by length or in chunks) comes first, then what followed, and a body over
// the limit is refused.
TEST(SimpleObfsHalves, HTTPServerRequests) {
  // Chunk framing and extensions such as ";x=y" must not reach the caller: "abc", "de" and the
  // trailing "rest" arrive as "abcderest". The header name matches in any case, but the value has
  // to be "Upgrade" exactly. A length of 70000 is over kMaxRequest, which is 65536.
  struct Case {
    std::string name;
    std::string request;
    std::string want;  // delivered bytes
    bool eof;          // ends the stream at once
    // The stream ends with an error other than ErrEOF.
    bool fails;
  } cases[] = {
      {"length", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nContent-Length: 5\r\n\r\nhelloworld", "helloworld", false, false},
      {"chunked", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nrest",
       "abcderest", false, false},
      {"no body", "GET /x HTTP/1.1\r\nconnection: Upgrade\r\n\r\nafter", "after", false, false},
      {"post", "POST / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 1\r\n\r\nx", "", true, false},
      {"no upgrade", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "", true, false},
      {"lower-case value", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", "", true, false},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", "", false, true},
      {"too long", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 70000\r\n\r\n", "", false, true},
      {"bad length", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: -1\r\n\r\n", "", false, true},
  };
  IoThreads io;
  for (const auto& c : cases) {
    io.Run([](Case c) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      co_await a->Write(Bytes(c.request));
      // Ending the client's side lets accepted requests finish with ErrEOF too, so the read loop
      // below terminates in those cases.
      a->CloseWrite();
      ConnPtr server = NewHTTPObfsServer(b);
      std::string got;
      Error err;
      // Three bytes hold less than most of the bodies, so the server half must keep the remainder
      // between reads.
      uint8_t buf[3];
      for (;;) {
        IOResult r = co_await server->Read(buf);
        got.append(reinterpret_cast<const char*>(buf), r.n);
        if (r.err) {
          err = r.err;
          break;
        }
      }
      EXPECT_EQ(got, c.want) << c.name;
      if (c.fails) {
        EXPECT_FALSE(Is(err, ErrEOF)) << c.name << ": " << err.Text();
      } else {
        EXPECT_TRUE(Is(err, ErrEOF)) << c.name << ": " << err.Text();
      }
      // A refused request gets no answer.
      if (c.eof) {
        a->Close();
      }
      server->Close();
      a->Close();
    }(c));
  }
}

}  // namespace
}  // namespace core::simpleobfs
