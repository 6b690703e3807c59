/*
 * Checks the frame header, the config limits and whole sessions over a TCP pair. The session tests
 * run coroutines on IoThreads: one drives three echoed streams through a small receive budget and
 * then closes, the other feeds raw bytes to a server and expects the session to end.
 */
#include "core/transport/smux/smux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"

namespace core::smux {
namespace {

using network::testing::IoThreads;
using network::testing::TcpPair;

TEST(SmuxTest, HeaderIsLittleEndian) {
  uint8_t b[headerSize];
  // The bytes within each field differ, so a swapped pair in either direction would show.
  EncodeHeader({1, cmdPSH, 0x0102, 0x03040506}, b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + headerSize), (std::vector<uint8_t>{1, 2, 0x02, 0x01, 6, 5, 4, 3}));
  Header h = DecodeHeader(b);
  EXPECT_EQ(h.length, 0x0102);
  EXPECT_EQ(h.sid, 0x03040506u);
}

TEST(SmuxTest, VerifyConfig) {
  Config c;
  // An Error converts to true when it is set, so EXPECT_FALSE means the defaults pass.
  EXPECT_FALSE(VerifyConfig(c));
  c.Version = 2;
  EXPECT_EQ(VerifyConfig(c).Text(), "smux: unsupported protocol version");
  // Back to the defaults, or the version check, which comes first, would hide the frame size
  // check.
  c = Config{};
  c.MaxFrameSize = 70000;
  EXPECT_TRUE(VerifyConfig(c));
  c = Config{};
  c.MaxReceiveBuffer = 0;
  EXPECT_TRUE(VerifyConfig(c));
}

// Streams each way, echoed by the server: more bytes than the session's
// receive budget go through one stream, so the budget is given back as they
// are read; FIN ends the reader with EOF while the other direction goes on.
TEST(SmuxTest, EchoManyStreamsPastTheBudget) {
  IoThreads io;
  io.Run([]() -> network::awaitable<void> {
    auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
    Config cfg;
    // The 1 << 20 bytes of the first stream are 16 times this budget, so they only get through if
    // Read keeps returning tokens.
    cfg.MaxReceiveBuffer = 65536;
    auto client = Client(a, cfg);
    auto server = Server(b, cfg);
    EXPECT_TRUE(client && server);
    SessionPtr srv = *server;
    runtime::Spawn([srv]() -> runtime::awaitable<> {
      for (;;) {
        auto st = co_await srv->AcceptStream();
        if (!st) co_return;
        runtime::Spawn([s = *st]() -> runtime::awaitable<> {
          std::vector<uint8_t> buf(7000);
          for (;;) {
            auto r = co_await s->Read(buf);
            if (r.err) break;
            co_await s->Write(std::span<const uint8_t>(buf.data(), r.n));
          }
          // Reached after the client's FIN has been read and the echoes written. The FIN sent here
          // gives the client its EOF.
          s->Close();
        });
      }
    });
    constexpr size_t kBytes = 1 << 20;
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 3; ++i) {
      auto st = co_await (*client)->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      // A client's ids start at 3 and go up by 2, so these are 3, 5 and 7.
      EXPECT_EQ((*st)->ID() % 2, 1u);
      streams.push_back(*st);
    }
    EXPECT_EQ((*client)->NumStreams(), 3);
    for (size_t i = 0; i < streams.size(); ++i) {
      auto st = streams[i];
      const size_t size = i == 0 ? kBytes : 10;
      // Writing runs beside the reading loop below. If the whole megabyte were written first, the
      // unread echo would fill the client's budget and both directions could stall.
      runtime::Spawn([st, size]() -> runtime::awaitable<> {
        std::vector<uint8_t> data(size);
        // The pattern repeats every 256 bytes, so a lost echo of 7000 bytes would shift the rest
        // by 7000 mod 256 = 88 places and fail the comparison.
        for (size_t k = 0; k < size; ++k) data[k] = static_cast<uint8_t>(k * 7);
        co_await st->Write(data);
        st->CloseWrite();
      });
    }
    // Streams are drained one after another; the 10-byte echoes of the later two may wait in their
    // queues and take up just 20 bytes of the budget.
    for (size_t i = 0; i < streams.size(); ++i) {
      const size_t size = i == 0 ? kBytes : 10;
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(50000);
      for (;;) {
        auto r = co_await streams[i]->Read(buf);
        if (r.err) {
          EXPECT_EQ(r.err.Text(), "EOF");
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
      }
      EXPECT_EQ(got.size(), size);
      bool same = true;
      for (size_t k = 0; k < got.size(); ++k) same = same && got[k] == static_cast<uint8_t>(k * 7);
      EXPECT_TRUE(same);
      streams[i]->Close();
    }
    // Close removes a stream from the map before it returns, so no waiting is needed here.
    EXPECT_EQ((*client)->NumStreams(), 0);
    (*client)->Close();
    auto after = co_await (*client)->OpenStream();
    EXPECT_FALSE(after);
    // The server's session ends with its connection.
    auto none = co_await srv->AcceptStream();
    // Die wakes all waiters, so this call and the echo loop's own AcceptStream both return an
    // error instead of hanging.
    EXPECT_FALSE(none);
  }());
}

// A frame of another version, or an unknown command, ends the session.
TEST(SmuxTest, BadFramesEndTheSession) {
  IoThreads io;
  // The third frame announces 0xffff = 65535 bytes but brings one, so reading its body fails.
  for (std::vector<uint8_t> wire : {std::vector<uint8_t>{2, cmdSYN, 0, 0, 1, 0, 0, 0},
                                    std::vector<uint8_t>{1, 9, 0, 0, 1, 0, 0, 0},
                                    std::vector<uint8_t>{1, cmdPSH, 0xff, 0xff, 1, 0, 0, 0, 1}}) {
    bool ended = io.Run([](std::vector<uint8_t> wire) -> network::awaitable<bool> {
      auto [a, b] = co_await TcpPair(co_await boost::asio::this_coro::executor);
      auto server = Server(b, Config{});
      co_await a->Write(wire);
      // Ends the input while a stays open, so the server sees a cut-off frame instead of waiting
      // for the rest.
      a->CloseWrite();
      auto st = co_await (*server)->AcceptStream();
      a->Close();
      co_return !st && (*server)->IsClosed();
    }(wire));
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace core::smux
