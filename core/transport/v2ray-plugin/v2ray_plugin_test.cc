/*
 * Runs the connection from NewMux over a loopback TCP pair and compares raw bytes at the far end.
 * One test writes through it and checks the frames that come out; the other feeds it hand-made
 * frames and checks what a reader gets. The peer end b does no framing of its own, so the expected
 * frames are spelled out byte by byte.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"

namespace core::v2rayplugin {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

// Builds the string byte by byte because frames contain zeros, at which a C string literal would
// be cut off.
std::string S(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The same frames whether the data comes as a span, as a prepared buffer
// with room in front (headers written there), or as one without.
TEST(V2rayMux, FirstWriteCarriesTheOpeningFrame) {
  IoThreads io;
  for (const size_t headroom : {size_t{0}, size_t{8}, size_t{36}, size_t{64}}) {
    for (const bool prepared : {false, true}) {
      // A plain span has no room in front, so the unprepared form runs once: five runs in all.
      if (!prepared && headroom > 0) continue;
      io.Run([](size_t headroom, bool prepared) -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [a, b] = co_await TcpPair(ex);
        ConnPtr m = NewMux(a);
        auto write = [&](std::string_view data) -> awaitable<void> {
          if (!prepared) {
            IOResult w = co_await m->Write(Bytes(data));
            EXPECT_EQ(w.n, data.size());
            co_return;
          }
          buf::Buffer pb = buf::Buffer::NewSize(headroom + data.size());
          pb.Resize(headroom, 0);
          pb.Write(Bytes(data));
          EXPECT_FALSE(co_await m->WriteBuffer(std::move(pb)));
        };
        co_await write("0123456789");
        // The second write must not repeat the opening frame: 8 header bytes and 1 data byte,
        // hence the 9 below.
        co_await write("x");
        std::string got(32 + 9, '\0');
        co_await network::ReadFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        EXPECT_EQ(got, S({0, 12, 0, 0, 1, 0, 1, 0, 0, 1, 127, 0, 0, 1, 0, 4, 0, 0, 2, 1, 0, 10}) + "0123456789" +
                           S({0, 4, 0, 0, 2, 1, 0, 1}) + "x")
            << headroom << prepared;
        // 14 + 8 + 10 = 32 bytes for the first write. Close: the end frame, then the carrier closes.
        m->Close();
        std::string end(6, '\0');
        co_await network::ReadFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(end.data()), 6));
        EXPECT_EQ(end, S({0, 4, 0, 0, 3, 0}));
        b->Close();
      }(headroom, prepared));
    }
  }
}

TEST(V2rayMux, ReadsPassOverControlFrames) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    ConnPtr m = NewMux(a);
    std::string data(300, 'd');
    // A keep-alive, an end frame without data, then 300 bytes, then a frame
    // that announces 513 metadata bytes.
    const std::string wire =
        S({0, 4, 0, 0, 4, 0}) + S({0, 4, 0, 0, 3, 0}) + S({0, 4, 0, 0, 2, 1, 1, 44}) + data + S({2, 1});
    // The length bytes 1, 44 mean 256 + 44 = 300, and the closing 2, 1 mean 512 + 1 = 513, one
    // past the limit.
    co_await b->Write(Bytes(wire));
    std::string got;
    std::array<uint8_t, 100> buf{};
    int reads = 0;
    while (got.size() < 300) {
      IOResult r = co_await m->Read(buf);
      // Without this break an early error would leave got short and the loop would never end.
      if (r.err) break;
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      reads++;
    }
    EXPECT_EQ(got, data);
    // 300 bytes through a 100-byte buffer take three reads, so the two control frames must not
    // surface as empty reads.
    EXPECT_EQ(reads, 3);
    IOResult r = co_await m->Read(buf);
    EXPECT_TRUE(Is(r.err, ErrInvalidMetalen)) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "invalid metalen");
    m->Close();
    b->Close();
  }());
}

}  // namespace
}  // namespace core::v2rayplugin
