#include "core/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/httpclient/h2.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/vmess/front.h"
#include "tests/support/wire.h"

namespace core::gun {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

// A carrier over fixed bytes, handed out at most `chunk` at a time; what is
// written is kept.
class FakeCarrier final : public Carrier {
 public:
  explicit FakeCarrier(std::string in, size_t chunk = 1 << 20) : in_(std::move(in)), chunk_(chunk) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (off_ == in_.size()) co_return IOResult{0, ErrEOF};
    const size_t n = std::min({p.size(), chunk_, in_.size() - off_});
    std::memcpy(p.data(), in_.data() + off_, n);
    off_ += n;
    co_return IOResult{n, {}};
  }
  awaitable<Error> Write(std::span<const uint8_t> p) override {
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return Error();
  }
  void Close() override {}
  std::string written;

 private:
  std::string in_;
  size_t off_ = 0;
  size_t chunk_;
};

std::string Hex(std::string_view s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Pattern(size_t n) { return testsupport::Pattern(n, 37, 11); }

TEST(Gun, MessageBytes) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto fake = std::make_shared<FakeCarrier>("");
    ConnPtr c = NewConn(fake, nullptr, nullptr);
    EXPECT_EQ(network::CalculateFrontHeadroom(c.get()), 16u);
    co_await c->Write({});
    EXPECT_EQ(Hex(fake->written), "00 00 00 00 02 0A 00");
    fake->written.clear();
    const std::string data = Pattern(300);
    IOResult w = co_await c->Write(Bytes(data));
    EXPECT_EQ(w.n, 300u);
    EXPECT_EQ(Hex(fake->written.substr(0, 8)), "00 00 00 01 2F 0A AC 02");
    EXPECT_TRUE(fake->written.substr(8) == data);
  }());
  EXPECT_EQ(UVarintLen(127), 1u);
  EXPECT_EQ(UVarintLen(128), 2u);
  EXPECT_EQ(UVarintLen(16383), 2u);
  EXPECT_EQ(UVarintLen(16384), 3u);
  EXPECT_EQ(UVarintLen(UINT64_MAX), 10u);
  EXPECT_EQ(ServiceNameToPath("GunService"), "/GunService/Tun");
  EXPECT_EQ(ServiceNameToPath("/my/path"), "/my/path");
}

std::string Message(std::string_view payload) {
  uint8_t h[16];
  const size_t n = PutHeader(h, payload.size());
  return std::string(reinterpret_cast<char*>(h), n) + std::string(payload);
}

TEST(Gun, Reading) {
  IoThreads io;
  struct Case {
    std::string name;
    std::string wire;
    size_t chunk, buffer;
    std::string want;
    std::string err;  // of the read after the data
  } cases[] = {
      {"two messages, empty one skipped", Message("hello") + Message("") + Message("world"), 1 << 20, 100, "helloworld", "EOF"},
      {"small reads, bytes one at a time", Message(Pattern(1000)), 1, 7, Pattern(1000), "EOF"},
      {"large message past the read buffer", Message(Pattern(100000)), 1 << 20, 65536, Pattern(100000), "EOF"},
      {"end inside the header", Message("ab") + std::string("\0\0\0", 3), 1 << 20, 100, "ab", "EOF"},
      {"varint past 64 bits", std::string("\0\0\0\0\x0c\x0a", 6) + std::string(10, '\xff') + "\x01", 1 << 20, 100, "", "invalid length"},
      {"varint cut off", std::string("\0\0\0\0\x0c\x0a\x80", 7), 1 << 20, 100, "", "invalid length"},
      {"payload cut off", Message("abcdef").substr(0, 9), 1 << 20, 100, "ab", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    io.Run([](Case tc) -> awaitable<void> {
      ConnPtr c = NewConn(std::make_shared<FakeCarrier>(tc.wire, tc.chunk), nullptr, nullptr);
      std::string got;
      std::vector<uint8_t> b(tc.buffer);
      Error err;
      for (;;) {
        IOResult r = co_await c->Read(b);
        got.append(reinterpret_cast<char*>(b.data()), r.n);
        if (r.err) {
          err = r.err;
          break;
        }
      }
      EXPECT_TRUE(got == tc.want) << tc.name << ": " << got.size();
      EXPECT_EQ(err.Text(), tc.err) << tc.name;
    }(tc));
  }
}

TEST(Gun, PoolRule) {
  struct Case {
    std::vector<int64_t> counts;
    int maxConnections, minStreams, maxStreams;
    size_t want;
  } cases[] = {
      {{}, 1, 0, 0, 0},
      {{5}, 1, 0, 0, 0},           // the default: one transport for everything
      {{2}, 2, 3, 0, 0},           // below minStreams
      {{3}, 2, 3, 0, 1},           // a second one at minStreams
      {{3, 1}, 2, 3, 0, 1},        // then the less loaded
      {{4, 4}, 2, 3, 0, 0},        // full: the earliest of a tie
      {{3, 0}, 0, 0, 4, 1},        // an idle one first
      {{3}, 0, 0, 4, 0},
      {{4}, 0, 0, 4, 1},           // a fifth stream opens a second transport
      {{1}, 0, 0, 0, 1},           // no bound at all: a new one unless idle
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client::Pick(c.counts, c.maxConnections, c.minStreams, c.maxStreams), c.want)
        << c.counts.size() << " " << c.maxConnections << " " << c.minStreams << " " << c.maxStreams;
  }
}

awaitable<void> Echo(ConnPtr tunnel) {
  std::vector<uint8_t> b(32768);
  for (;;) {
    IOResult r = co_await tunnel->Read(b);
    if (r.n > 0 && (co_await tunnel->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
    if (r.err) break;
  }
}

awaitable<std::string> ReadExactly(ConnPtr c, size_t n) {
  std::string got(n, '\0');
  IOResult r = co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), n));
  got.resize(r.n);
  co_return got;
}

// Our client through the front over clear-text HTTP/2: a megabyte each way on
// one stream, then 64 streams at once on the one connection.
TEST(Gun, ClientThroughFront) {
  IoThreads io(4);
  auto front = vmess::HTTPFront::New({.WsPath = "/ws", .GrpcServiceName = "svc"}, Echo);
  ASSERT_TRUE(front.ok());
  auto f = *front;
  std::atomic<int> dials{0};
  auto dial = [f, &dials](Context) -> awaitable<Result<ConnPtr>> {
    dials++;
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    f->ServeConn(b);
    co_return a;
  };
  auto transport = Transport::New(dial, nullptr, {.ServiceName = "svc", .Host = "front.test"});
  io.Run([](std::shared_ptr<Transport> t) -> awaitable<void> {
    ConnPtr c = t->Dial();
    const std::string big = Pattern(1 << 20);
    auto ex = co_await boost::asio::this_coro::executor;
    auto writer = core::testsupport::StartOn(ex, [](ConnPtr c, const std::string* big) -> awaitable<void> {
      for (size_t off = 0; off < big->size(); off += 50000) {
        co_await c->Write(Bytes(std::string_view(*big).substr(off, 50000)));
      }
    }(c, &big));
    EXPECT_TRUE(co_await ReadExactly(c, big.size()) == big);
    writer.get();
    c->Close();
  }(transport));
  std::vector<IoThreads::Pending<bool>> runs;
  for (int i = 0; i < 64; i++) {
    runs.push_back(io.Start([](std::shared_ptr<Transport> t, int i) -> awaitable<bool> {
      ConnPtr c = t->Dial();
      // In pieces, so that the streams' writes meet on the one connection
      // (each writes the frames itself when nobody else is).
      const std::string msg = "stream " + std::to_string(i) + Pattern(32768 + i);
      for (size_t off = 0; off < msg.size(); off += 8192) {
        co_await c->Write(Bytes(std::string_view(msg).substr(off, 8192)));
      }
      const bool ok = co_await ReadExactly(c, msg.size()) == msg;
      c->Close();
      co_return ok;
    }(transport, i)));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(transport->Count(), 0);
  transport->Close();
  f->Close();
}

// The client's connection goes while the server's tunnel reads: the tunnel's
// read fails with the HTTP/2 layer's error behind "h2: ".
TEST(Gun, ServerReadFailsWithH2Error) {
  IoThreads io;
  auto got = std::make_shared<std::promise<std::string>>();
  auto front = vmess::HTTPFront::New({.GrpcServiceName = "svc"}, [got](ConnPtr tunnel) -> awaitable<void> {
    uint8_t b[64];
    IOResult r;
    do r = co_await tunnel->Read(b);
    while (!r.err);
    got->set_value(std::string(r.err.Text()));
  });
  ASSERT_TRUE(front.ok());
  auto f = *front;
  auto pair = std::make_shared<ConnPtr>();
  DialFunc dial = [f, pair](Context) -> awaitable<Result<ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    f->ServeConn(b);
    *pair = a;
    co_return a;
  };
  auto t = Transport::New(dial, nullptr, {.ServiceName = "svc", .Host = "front.test"});
  ConnPtr c = t->Dial();
  io.Run([](ConnPtr c) -> awaitable<void> { EXPECT_FALSE((co_await c->Write(Bytes("hello"))).err); }(c));
  // The connection under the client ends without the stream's end.
  auto read = got->get_future();
  ASSERT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  (*pair)->Close();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string text = read.get();
  EXPECT_EQ(text.rfind("h2: ", 0), 0u) << text;
  c->Close();
  t->Close();
  f->Close();
}

// The client's connection ends while the front is closed from another
// thread: the front's pumps, finding the connection gone, close their end of
// the socket pair on their strand just as the front aborts them. The pause
// between the two grows from none to 1 ms in steps and starts over, so that
// some rounds meet inside the window (under TSan every run shows two threads
// closing one socket; under ASan/UBSan a run now and then tears it).
TEST(Gun, FrontClosedAsTheClientGoes) {
  IoThreads io(4);
  for (int round = 0; round < 400; round++) {
    auto front = vmess::HTTPFront::New({.GrpcServiceName = "svc"}, Echo);
    ASSERT_TRUE(front.ok());
    auto f = *front;
    DialFunc dial = [f](Context) -> awaitable<Result<ConnPtr>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      f->ServeConn(b);
      co_return a;
    };
    auto t = Transport::New(dial, nullptr, {.ServiceName = "svc", .Host = "front.test"});
    ConnPtr c = t->Dial();
    const bool echoed = io.Run([](ConnPtr c) -> awaitable<bool> {
      const std::string msg = Pattern(3000);
      if ((co_await c->Write(Bytes(msg))).err) co_return false;
      co_return co_await ReadExactly(c, msg.size()) == msg;
    }(c));
    EXPECT_TRUE(echoed) << "round " << round;
    c->Close();
    t->Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 100 * 10);
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    f->Close();
  }
}

// Dial never fails: a refused dial, or TLS that did not agree on "h2", is the
// error of the first read and write.
TEST(Gun, FailuresSurfaceAtFirstUse) {
  IoThreads io;
  struct Case {
    std::string name;
    bool dialFails;
    std::string alpn;
    bool reality;
    std::string want;
  } cases[] = {
      {"dial", true, "", false, "connection refused"},
      {"no ALPN", false, "", false, "http2: unexpected ALPN protocol , want h2"},
      {"http/1.1", false, "http/1.1", false, "http2: unexpected ALPN protocol http/1.1, want h2"},
  };
  for (const auto& tc : cases) {
    DialFunc dial = [tc](Context) -> awaitable<Result<ConnPtr>> {
      if (tc.dialFails) co_return Error::New("connection refused");
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      b->Close();
      co_return a;
    };
    TLSFunc tls = [tc](Context, ConnPtr c) -> awaitable<Result<TLSResult>> { co_return TLSResult{c, tc.alpn}; };
    auto t = Transport::New(dial, tls, {.Host = "h"}, tc.reality);
    ConnPtr c = t->Dial();
    const std::string got = io.Run([](ConnPtr c) -> awaitable<std::string> {
      uint8_t b[4];
      IOResult r = co_await c->Read(b);
      IOResult w = co_await c->Write(b);
      EXPECT_EQ(r.err.Text(), w.err.Text());
      co_return r.err.Text();
    }(c));
    EXPECT_EQ(got, tc.want) << tc.name;
    c->Close();
    t->Close();
  }
}

}  // namespace
}  // namespace core::gun
