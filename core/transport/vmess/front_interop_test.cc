// The HTTP front behind real peers on loopback: nginx as a WebSocket proxy and
// as a gRPC proxy (grpc_pass to our clear-text HTTP/2), curl and nghttp as
// plain clients.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/front.h"
#include "core/transport/vmess/websocket.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wire.h"

namespace core::vmess {
namespace {

namespace rt = core::runtime;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;

std::string Pattern(size_t n) { return testsupport::Pattern(n, 53, 17); }

awaitable<void> Echo(ConnPtr tunnel) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    IOResult r = co_await tunnel->Read(b);
    if (r.n > 0 && (co_await tunnel->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
    if (r.err) break;
  }
}

// Keeps the first 64 KiB each accepted connection brings, in the order of
// acceptance (what a peer sent the front, for tshark).
struct Record {
  std::mutex mu;
  std::string bytes;
};
class Recorder final : public network::ConnWrapper {
 public:
  Recorder(ConnPtr conn, std::shared_ptr<Record> into) : ConnWrapper(std::move(conn)), into_(std::move(into)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    IOResult r = co_await conn_->Read(p);
    std::lock_guard<std::mutex> g(into_->mu);
    std::string& b = into_->bytes;
    if (b.size() < 65536) b.append(reinterpret_cast<const char*>(p.data()), std::min(r.n, 65536 - b.size()));
    co_return r;
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  bool ReaderReplaceable() const override { return false; }

 private:
  std::shared_ptr<Record> into_;
};

// The front on a loopback listener of its own.
class FrontPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = HTTPFront::New({.WsPath = "/ws", .GrpcServiceName = "svc"}, Echo);
    ASSERT_TRUE(f.ok());
    front_ = *f;
    auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    listener_ = *l;
    port_ = listener_->Port();
    rt::Spawn([](std::shared_ptr<network::TCPListener> l, std::shared_ptr<HTTPFront> f,
                 std::shared_ptr<Recorded> recorded) -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        auto into = std::make_shared<Record>();
        {
          std::lock_guard<std::mutex> g(recorded->mu);
          recorded->conns.push_back(into);
        }
        f->ServeConn(std::make_shared<Recorder>(*c, into));
      }
    }(listener_, front_, recorded_));
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (front_) front_->Close();
  }

  static awaitable<Result<ConnPtr>> Dial(uint16_t port) {
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!raw) co_return raw.error();
    co_return ConnPtr(*raw);
  }

  // Writes data in pieces of `piece` while reading it back. Nothing here holds
  // the runtime thread: the tunnel's connection is served on it (a writer
  // waited for with a blocking get, or a large pattern built here, held its
  // dial past the tunnel's 5 s limit on a loaded machine).
  static awaitable<bool> RoundTrip(ConnPtr c, const std::string* data, size_t piece) {
    auto written = std::make_shared<rt::Event>();
    auto writer = [](ConnPtr c, const std::string* data, size_t piece, std::shared_ptr<rt::Event> done) -> awaitable<void> {
      for (size_t off = 0; off < data->size(); off += piece) {
        if ((co_await c->Write(Bytes(std::string_view(*data).substr(off, piece)))).err) break;
      }
      done->Set();
    };
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Spawn(ex, writer(c, data, piece, written));
    std::string got(data->size(), '\0');
    IOResult r = co_await network::ReadFull(*c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    if (r.err) c->Close();  // the writer's pending write ends too
    co_await written->Wait();
    co_return !r.err && got == *data;
  }

  // What the accepted connection number i has brought so far.
  std::string RecordedBytes(size_t i) {
    std::shared_ptr<Record> r;
    {
      std::lock_guard<std::mutex> g(recorded_->mu);
      if (i < recorded_->conns.size()) r = recorded_->conns[i];
    }
    if (!r) return {};
    std::lock_guard<std::mutex> g(r->mu);
    return r->bytes;
  }

  struct Recorded {
    std::mutex mu;
    std::vector<std::shared_ptr<Record>> conns;
  };
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<HTTPFront> front_;
  std::shared_ptr<network::TCPListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(FrontPeer, CurlAndNghttp) {
  if (!testsupport::Have("curl") || !testsupport::Have("nghttp")) GTEST_SKIP() << "curl or nghttp is not installed";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // An HTTP-upgrade-mode request: 101, no accept value. curl waits for more after the
  // 101: its time limit ends it (3 s: on a loaded machine 1 s could end it before).
  const std::string up = testsupport::ShOut("curl -si --max-time 3 -H 'Upgrade: websocket' -H 'Connection: Upgrade' " +
                                            base + "/ws");
  EXPECT_EQ(up.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << up;
  EXPECT_EQ(up.find("Sec-Websocket-Accept"), std::string::npos) << up;
  // With a key: the accept value.
  const std::string ws = testsupport::ShOut(
      "curl -si --max-time 3 -H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " + base + "/ws");
  EXPECT_NE(ws.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << ws;
  // Over HTTP/2: a GET and a text/plain POST to the gRPC path, and another path.
  for (const std::string& args : {std::string(" "), std::string(" -d /etc/hostname -H 'content-type: text/plain' "),
                                  std::string(" -d /etc/hostname -H 'content-type: application/grpc' ")}) {
    const std::string path = args.find("grpc") != std::string::npos ? "/other" : "/svc/Tun";
    const std::string out = testsupport::ShOut("nghttp -t 15" + args + base + path + " 2>&1");
    EXPECT_EQ(out, "404 page not found\n") << args << path;
  }
}

TEST_F(FrontPeer, BehindNginxWebsocketProxy) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  testsupport::Nginx nginx;
  const uint16_t port = nginx.NewPort();
  ASSERT_TRUE(nginx.Start("  server { listen 127.0.0.1:" + std::to_string(port) +
                          ";\n    location /ws { proxy_pass http://127.0.0.1:" + std::to_string(port_) +
                          "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                          " proxy_set_header Connection \"upgrade\"; proxy_buffering off; }\n  }\n"));
  struct Case {
    std::string path;
    bool upgradeMode;
  } cases[] = {{"/ws", false}, {"/ws", true}, {"/ws?ed=2048", false}};
  for (const auto& tc : cases) {
    const bool ok = rt::RunSync([](uint16_t port, Case tc) -> rt::awaitable<bool> {
      auto raw = co_await Dial(port);
      if (!raw) co_return false;
      WebsocketConfig cfg{.Host = "front.test", .Port = std::to_string(port), .Path = tc.path, .V2rayHttpUpgrade = tc.upgradeMode};
      auto c = co_await StreamWebsocketConn(Background(), *raw, cfg);
      EXPECT_TRUE(c.ok()) << tc.path << (c.ok() ? "" : c.error().Text());
      if (!c) co_return false;
      // The first write, 5000 bytes, reports 5000 (with early data, 2048 of
      // them went in 2731 characters of the request).
      const std::string first = Pattern(5000);
      IOResult w = co_await (*c)->Write(Bytes(first));
      EXPECT_EQ(w.n, 5000u);
      std::string got(5000, '\0');
      co_await network::ReadFull(**c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      EXPECT_TRUE(got == first) << tc.path;
      const std::string big = Pattern(4 << 20);
      const bool ok = co_await RoundTrip(*c, &big, 65536);
      (*c)->Close();
      co_return ok && got == first;
    }(port, tc));
    EXPECT_TRUE(ok) << tc.path << " upgrade mode " << tc.upgradeMode;
  }
}

TEST_F(FrontPeer, BehindNginxGrpcPass) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  testsupport::Nginx nginx;
  const uint16_t port = nginx.NewPort();
  ASSERT_TRUE(nginx.Start("  server { listen 127.0.0.1:" + std::to_string(port) + " http2;\n" +
                          "    location /svc/Tun { grpc_pass grpc://127.0.0.1:" + std::to_string(port_) +
                          "; grpc_read_timeout 60s; grpc_send_timeout 60s; client_max_body_size 0; }\n  }\n"));
  // One short tunnel first: what nginx sends the front for it, read by
  // tshark's gRPC dissector, is our client's request and message.
  {
    gun::DialFunc first = [port](Context) -> awaitable<Result<ConnPtr>> { co_return co_await Dial(port); };
    auto t = gun::Transport::New(first, nullptr, {.ServiceName = "svc", .Host = "front.test"});
    const std::string small(300, 'x');
    const bool ok = rt::RunSync([](std::shared_ptr<gun::Transport> t, const std::string* data) -> rt::awaitable<bool> {
      ConnPtr c = t->Dial();
      const bool ok = co_await RoundTrip(c, data, data->size());
      c->Close();
      co_return ok;
    }(t, &small));
    EXPECT_TRUE(ok);
    t->Close();
    if (testsupport::HaveTshark()) {
      const std::string out = testsupport::Tshark(::testing::TempDir(), "grpc-pass", RecordedBytes(0), "80",
                                                  "-d tcp.port==80,http2 -T fields -e http2.headers.method "
                                                  "-e http2.headers.path -e http2.headers.content_type "
                                                  "-e grpc.message_length -E occurrence=a -E aggregator=,");
      EXPECT_NE(out.find("POST\t/svc/Tun\tapplication/grpc\t303\n"), std::string::npos) << out;
    }
  }
  std::atomic<int> dials{0};
  gun::DialFunc dial = [port, &dials](Context) -> awaitable<Result<ConnPtr>> {
    dials++;
    co_return co_await Dial(port);
  };
  auto transport = gun::Transport::New(dial, nullptr, {.ServiceName = "svc", .Host = "front.test"});
  // 100 MiB through one tunnel.
  const std::string data = Pattern(100 << 20);
  const bool big = rt::RunSync([](std::shared_ptr<gun::Transport> t, const std::string* data) -> rt::awaitable<bool> {
    ConnPtr c = t->Dial();
    const bool ok = co_await RoundTrip(c, data, 1 << 16);
    c->Close();
    co_return ok;
  }(transport, &data));
  EXPECT_TRUE(big);
  // 64 tunnels at once on the one connection.
  std::vector<std::future<std::optional<bool>>> runs;
  for (int i = 0; i < 64; i++) {
    runs.push_back(core::testsupport::StartOn(rt::GetExecutor(), [](std::shared_ptr<gun::Transport> t, int i) -> awaitable<bool> {
      ConnPtr c = t->Dial();
      const std::string data = Pattern(100000 + i);
      const bool ok = co_await RoundTrip(c, &data, 30000);
      c->Close();
      co_return ok;
    }(transport, i)));
  }
  for (auto& r : runs) EXPECT_TRUE(*r.get());
  EXPECT_EQ(dials.load(), 1);
  transport->Close();
}

}  // namespace
}  // namespace core::vmess
