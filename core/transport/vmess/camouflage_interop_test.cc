// Our carriers against v2ray's inbounds on loopback, each a dokodemo-door to a
// socat echo: HTTP/2 over TLS ("http"), the TCP "http" header, and WebSocket.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/transport/vmess/camouflage.h"
#include "core/transport/vmess/tls.h"
#include "core/transport/vmess/websocket.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"
#include "tests/support/wire.h"

namespace core::vmess {
namespace {

namespace rt = core::runtime;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;

std::string Pattern(size_t n) { return testsupport::Pattern(n, 29, 13); }

// Each test gets its own echo and its own v2ray with three inbounds, one per carrier. The inbounds
// forward to a fixed address, so the test bytes need no proxy header of their own and come back
// only if both directions of the carrier work.
class V2rayPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Have("v2ray") || !testsupport::Have("socat")) GTEST_SKIP() << "v2ray or socat is not installed";
    dir_ = catest::TempDir("v2ray-peer");
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
    ca::ResetCertificate();
    // AddCertificate returns an error value, so false means success. The root must be registered
    // before the HTTP/2 test dials, since the leaf served by v2ray is issued by it.
    ASSERT_FALSE(ca::AddCertificate(root_.CertPEM()));
    echo_ = network::testing::FreeLoopbackPort();
    h2_ = network::testing::FreeLoopbackPort();
    http_ = network::testing::FreeLoopbackPort();
    ws_ = network::testing::FreeLoopbackPort();
    // echo_ is captured by reference and read when door is called, so the ports must be picked
    // before this point.
    auto door = [&](uint16_t port, const std::string& stream) {
      return "{\"listen\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
             ",\"protocol\":\"dokodemo-door\",\"settings\":{\"address\":\"127.0.0.1\",\"port\":" + std::to_string(echo_) +
             ",\"network\":\"tcp\"},\"streamSettings\":" + stream + "}";
    };
    // The paths and the host here have to agree with the configurations in the tests below: "/h2"
    // with "h2.test", and "/ws". Change them together.
    const std::string config =
        "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[" +
        door(h2_, "{\"network\":\"http\",\"httpSettings\":{\"path\":\"/h2\",\"host\":[\"h2.test\"]},\"security\":\"tls\","
                  "\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" + dir_ + "/leaf.pem\",\"keyFile\":\"" + dir_ +
                  "/leaf.key\"}]}}") +
        "," + door(http_, "{\"network\":\"tcp\",\"tcpSettings\":{\"header\":{\"type\":\"http\"}}}") + "," +
        door(ws_, "{\"network\":\"ws\",\"wsSettings\":{\"path\":\"/ws\"}}") + "],\"outbounds\":[{\"protocol\":\"freedom\"}]}";
    catest::WriteFile(dir_ + "/config.json", config);
    // fork lets socat serve more than one connection. The readiness check below connects to this
    // port too and would otherwise use up the only one.
    socat_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(echo_) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
        testsupport::ChildOptions{.quiet = true});
    v2ray_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"v2ray", "-config", dir_ + "/config.json"},
                                                  testsupport::ChildOptions{.quiet = true});
    // Both children need time to open their ports, so the tests start only when all four accept a
    // connection.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return network::testing::CanConnectLoopback(echo_) && network::testing::CanConnectLoopback(h2_) &&
             network::testing::CanConnectLoopback(http_) && network::testing::CanConnectLoopback(ws_);
    }));
  }
  void TearDown() override {
    v2ray_.reset();
    socat_.reset();
    ca::ResetCertificate();
    // TearDown also runs after a skipped SetUp, when no directory was made and dir_ is still
    // empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static awaitable<Result<ConnPtr>> Dial(uint16_t port) {
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!raw) co_return raw.error();
    co_return ConnPtr(*raw);
  }

  // Writes data in pieces while reading it back.
  static awaitable<bool> RoundTrip(ConnPtr c, const std::string& data) {
    // Writing runs beside reading because the echo sends data back at once: if all of it were
    // written first, the buffers on the way could fill and both sides would wait for each other.
    auto writer = [](ConnPtr c, const std::string* data) -> awaitable<void> {
      // substr shortens the last piece: 300000 bytes go out as seven writes of 40000 and one of
      // 20000.
      for (size_t off = 0; off < data->size(); off += 40000) {
        if ((co_await c->Write(Bytes(std::string_view(*data).substr(off, 40000)))).err) co_return;
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto w = core::testsupport::StartOn(ex, writer(c, &data));
    std::string got(data.size(), '\0');
    IOResult r = co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    // Waits for the writer before returning, since it holds a pointer to the caller's string.
    w.get();
    co_return !r.err && got == data;
  }

  std::string dir_;
  // root_ must stay declared before leaf_: members are initialised in order of declaration, and
  // the leaf is signed with the root.
  catest::Issued root_ = catest::MakeCA("Peer Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "h2.test", [] {
    catest::LeafOptions o;
    // The name must equal the TLS host used by the HTTP/2 test, or verification of the certificate
    // would fail.
    o.dnsNames = {"h2.test"};
    return o;
  }());
  uint16_t echo_ = 0, h2_ = 0, http_ = 0, ws_ = 0;
  std::unique_ptr<testsupport::Child> socat_, v2ray_;
};

TEST_F(V2rayPeer, H2OverTLSRoundTripsAMegabyte) {
  const bool ok = rt::RunSync([](uint16_t port) -> rt::awaitable<bool> {
    auto raw = co_await Dial(port);
    if (!raw) co_return false;
    TLSConfig tls;
    tls.Host = "h2.test";
    // StreamH2Conn starts HTTP/2 without negotiating it, so the TLS layer has to offer "h2" here.
    tls.NextProtos = {"h2"};
    auto secured = co_await StreamTLSConn(Background(), *raw, tls);
    EXPECT_TRUE(secured.ok()) << (secured.ok() ? "" : secured.error().Text());
    if (!secured) co_return false;
    H2Config cfg{.Hosts = {"h2.test"}, .Path = "/h2"};
    auto c = co_await StreamH2Conn(Background(), *secured, cfg);
    if (!c) co_return false;
    // 1 << 20 is 1048576 bytes, far above HTTP/2's default flow-control window of 65535, and it
    // all travels in one request and one response body.
    const bool ok = co_await RoundTrip(*c, Pattern(1 << 20));
    (*c)->Close();
    co_return ok;
  }(h2_));
  EXPECT_TRUE(ok);
}

TEST_F(V2rayPeer, HTTPHeaderCamouflage) {
  const bool ok = rt::RunSync([](uint16_t port) -> rt::awaitable<bool> {
    auto raw = co_await Dial(port);
    if (!raw) co_return false;
    HTTPConfig cfg;
    cfg.Host = "www.test";
    cfg.Path = {"/"};
    ConnPtr c = StreamHTTPConn(*raw, cfg);
    // Two round trips on one connection, in order because of the short circuit. The first write
    // carries the request head and a length of 100; the second trip shows that later bytes pass
    // with no further head in either direction.
    const bool ok = co_await RoundTrip(c, std::string(100, 'a')) && co_await RoundTrip(c, Pattern(300000));
    c->Close();
    co_return ok;
  }(http_));
  EXPECT_TRUE(ok);
}

TEST_F(V2rayPeer, WebsocketClient) {
  const bool ok = rt::RunSync([](uint16_t port) -> rt::awaitable<bool> {
    auto raw = co_await Dial(port);
    if (!raw) co_return false;
    WebsocketConfig cfg{.Host = "ws.test", .Port = std::to_string(port), .Path = "/ws"};
    auto c = co_await StreamWebsocketConn(Background(), *raw, cfg);
    if (!c) co_return false;
    // 200000 bytes leave in five writes, and ReadFull joins whatever pieces come back, so message
    // boundaries do not matter to the comparison.
    const bool ok = co_await RoundTrip(*c, Pattern(200000));
    (*c)->Close();
    co_return ok;
  }(ws_));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace core::vmess
