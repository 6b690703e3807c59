#include "core/transport/gost/gost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/smux/smux.h"
#include "core/transport/vmess/front.h"

namespace core::gost {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    IOResult r = co_await c->Read(b);
    if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
    if (r.err) break;
  }
}

// The server of a GOST plug-in with mux: a smux session over the tunnel,
// whose first stream is echoed.
awaitable<void> MuxEcho(ConnPtr tunnel) {
  auto session = smux::Server(tunnel, MuxConfig());
  if (!session) co_return;
  auto stream = co_await (*session)->AcceptStream();
  if (stream) co_await Echo(*stream);
  (*session)->Close();
}

// Our plug-in through our WebSocket front, with and without mux: 100 kB
// echoed (several smux frames each way: a server without the session would
// echo nothing), and our close closes the carrier.
TEST(GostPlugin, ThroughTheWebsocketFront) {
  IoThreads io;
  for (const bool mux : {true, false}) {
    auto front = vmess::HTTPFront::New({.WsPath = "/g"}, mux ? MuxEcho : Echo);
    ASSERT_TRUE(front.ok());
    io.Run([](bool mux, std::shared_ptr<vmess::HTTPFront> f) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = co_await TcpPair(ex);
      f->ServeConn(b);
      Option o;
      o.Host = "gost.test";
      o.Port = "80";
      o.Path = "/g";
      o.Mux = mux;
      auto c = co_await NewGostWebsocket(Background(), a, o);
      EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
      if (!c.ok()) co_return;
      std::string data(100000, '\0');
      for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + (i >> 9));
      IOResult w = co_await (*c)->Write(Bytes(data));
      EXPECT_EQ(w.n, data.size()) << mux;
      std::string got(data.size(), '\0');
      IOResult r = co_await network::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      EXPECT_FALSE(r.err) << mux;
      EXPECT_TRUE(got == data) << mux;
      // The close sends a close frame and then closes the carrier, after the
      // call returns: the peer's answering close frame may come first, and
      // nothing else; then the carrier ends.
      (*c)->Close();
      uint8_t rest[256];
      size_t after = 0;
      IOResult end;
      do {
        end = co_await a->Read(rest);
        after += end.n;
      } while (!end.err && after <= 2 + 125);
      EXPECT_TRUE(end.err) << mux;
      EXPECT_LE(after, size_t{2 + 125}) << mux;
    }(mux, *front));
    (*front)->Close();
  }
}

}  // namespace
}  // namespace core::gost
