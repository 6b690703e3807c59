// tshark reads what our WebSocket client sends after the upgrade as masked
// binary frames only, whichever way the payload was written.
#include <gtest/gtest.h>

#include <string>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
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

// Hands the captured client bytes to tshark as port 80 traffic and returns one line of text: four
// tab-separated fields, each with the values of the frames joined by commas.
std::string Tshark(const std::string& wire) {
  return testsupport::Tshark(::testing::TempDir(), "ws", wire, "80",
                             "-d tcp.port==80,websocket -T fields -e websocket.opcode -e websocket.mask "
                             "-e websocket.payload_length -e websocket.payload_length_ext_16 -E occurrence=a -E aggregator=,");
}

TEST(WebsocketTshark, MaskedBinaryFramesOnly) {
  if (!testsupport::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  IoThreads io;
  const std::string wire = io.Run([]() -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    WebsocketConfig cfg;
    cfg.Host = "h";
    cfg.Port = "80";
    cfg.Path = "/ws";
    // The server must be running when the dial starts, since the dial waits for the 101. Its
    // stream is a parameter and not a capture: the closure is gone at the end of this statement,
    // while a coroutine's parameters live in its own frame.
    auto srv = core::testsupport::StartOn(ex, [](ConnPtr b) -> awaitable<void> {
      std::string head;
      uint8_t c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        if ((co_await b->Read(std::span<uint8_t>(&c, 1))).err) co_return;
        head += static_cast<char>(c);
      }
      co_await b->Write(Bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    }(b));
    auto ws = co_await StreamWebsocketConn(Background(), a, cfg);
    srv.get();
    if (!ws.ok()) co_return std::string();
    co_await (*ws)->Write(Bytes(std::string(10, 'a')));
    co_await (*ws)->Write(Bytes(std::string(300, 'b')));
    buf::Buffer pb = buf::Buffer::NewSize(kWebsocketHeadroom + 60000);
    pb.Resize(kWebsocketHeadroom, 60000);
    co_await (*ws)->WriteBuffer(std::move(pb));
    // Client frame headers are 2 bytes and a 4-byte mask for a payload of 10, with 2 more length
    // bytes for 300 and 60000, so 6, 8 and 8.
    std::string got(6 + 10 + 8 + 300 + 8 + 60000, '\0');
    co_await network::ReadFull(*b, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    a->Close();
    b->Close();
    co_return got;
  }());
  ASSERT_FALSE(wire.empty());
  // The 7-bit length field holds 126 for the two long frames, and the 16-bit field exists only in
  // them, so it lists two values for three frames.
  EXPECT_EQ(Tshark(wire), "2,2,2\t1,1,1\t10,126,126\t300,60000\n");
}

}  // namespace
}  // namespace core::vmess
