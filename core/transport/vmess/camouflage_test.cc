#include "core/transport/vmess/camouflage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"

namespace core::vmess {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

awaitable<std::string> ReadSome(ConnPtr c, size_t n) {
  std::string got(n, '\0');
  IOResult r = co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), n));
  got.resize(r.n);
  co_return got;
}

TEST(HTTPCamouflage, RequestHead) {
  HTTPConfig cfg;
  cfg.Host = "default.test";
  cfg.Headers["x-b"] = {"2"};
  cfg.Headers["accept-encoding"] = {"gzip"};
  cfg.Headers["Empty"] = {};
  EXPECT_EQ(HTTPRequestHead(cfg, 100),
            "GET / HTTP/1.1\r\nHost: default.test\r\nUser-Agent: core-http-client/1.1\r\nContent-Length: 100\r\n"
            "Accept-Encoding: gzip\r\nX-B: 2\r\n\r\n");
  cfg.Method = "POST";
  cfg.Path = {"/a b"};
  cfg.Headers = {{"Host", {"picked.test"}}, {"User-Agent", {"ua"}}, {"X", {"line\r\nInjected: 1"}}};
  EXPECT_EQ(HTTPRequestHead(cfg, 0),
            "POST /a%20b HTTP/1.1\r\nHost: picked.test\r\nContent-Length: 0\r\nUser-Agent: ua\r\nX: line  Injected: 1\r\n\r\n");
  // Each head picks one of the names.
  cfg.Headers = {{"Host", {"one.test", "two.test"}}};
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    const std::string h = HTTPRequestHead(cfg, 1);
    seen.insert(h.substr(h.find("Host: ") + 6, 8));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"one.test", "two.test"}));
}

// A camouflage with only its host set (built outside the coroutines below: g++ 12
// warns of the members a designated initializer leaves out inside one).
HTTPConfig HostOnly(const std::string& host) {
  HTTPConfig cfg;
  cfg.Host = host;
  return cfg;
}

// The first write carries the head with its length, the second goes bare; the
// first read drops an answer head of any status.
TEST(HTTPCamouflage, FirstWriteAndFirstRead) {
  IoThreads io;
  io.Run([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    ConnPtr c = StreamHTTPConn(a, HostOnly("h.test"));
    const std::string first(100, 'x');
    IOResult w = co_await c->Write(Bytes(first));
    EXPECT_EQ(w.n, 100u);
    co_await c->Write(Bytes("second"));
    const std::string head = HTTPRequestHead(HostOnly("h.test"), 100);
    EXPECT_EQ(co_await ReadSome(b, head.size() + 106), head + first + "second");
    co_await b->Write(Bytes("HTTP/1.1 404 Not Found\r\nX-Long: " + std::string(10000, 'y') + "\r\n\r\nafter"));
    uint8_t buf[16];
    IOResult r = co_await c->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "after");
    a->Close();
    b->Close();
  }());
}

// The frame types a client sent within a short while.
awaitable<std::vector<int>> FrameTypes(ConnPtr b) {
  std::vector<int> types;
  std::string got;
  uint8_t buf[4096];
  b->SetReadDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() + std::chrono::milliseconds(300)));
  for (;;) {
    IOResult r = co_await b->Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  size_t off = 24;  // the preface
  while (off + 9 <= got.size()) {
    const size_t len = static_cast<uint8_t>(got[off]) << 16 | static_cast<uint8_t>(got[off + 1]) << 8 | static_cast<uint8_t>(got[off + 2]);
    types.push_back(static_cast<uint8_t>(got[off + 3]));
    off += 9 + len;
  }
  co_return types;
}

awaitable<void> NoRequestRound(bool closeFirst) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [a, b] = co_await TcpPair(ex);
  H2Config cfg{.Hosts = {"h.test"}, .Path = "/p"};
  auto c = co_await StreamH2Conn(Background(), a, cfg);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) co_return;
  if (closeFirst) (*c)->Close();
  const std::vector<int> types = co_await FrameTypes(b);
  // SETTINGS and the connection's WINDOW_UPDATE only: no HEADERS (1). Closed
  // at once, the connection may go before even those.
  if (!closeFirst) {
    EXPECT_FALSE(types.empty());
  }
  for (int t : types) EXPECT_TRUE(t == 4 || t == 8) << t;
  (*c)->Close();
  b->Close();
}

TEST(H2Camouflage, NoRequestBeforeFirstUse) {
  IoThreads io;
  io.Run(NoRequestRound(false));
  io.Run(NoRequestRound(true));
}

}  // namespace
}  // namespace core::vmess
