// The halves against Debian's simple-obfs: our clients through obfs-server to
// an echo, and obfs-local through our server halves, 1 MiB each way, both modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/simple-obfs/obfs.h"
#include "tests/support/child.h"
#include "tests/support/wire.h"

namespace core::simpleobfs {
namespace {

namespace asio = boost::asio;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;

// The first write fills most of a hello: obfs-server reads the client hello
// into a 16 KiB buffer, so a hello with the full 16384 data bytes is more
// than it takes (a proxy protocol's first write, its header, is small).
constexpr size_t kFirst = 16000;

std::string P(uint16_t p) { return std::to_string(p); }

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u + seed) >> 9);
  return s;
}

// The first write, then large ones.
awaitable<void> WriteAll(ConnPtr c, std::string s) {
  for (size_t off = 0, n = kFirst; off < s.size(); off += n, n = 40000) {
    IOResult r = co_await c->Write(Bytes(std::string_view(s).substr(off, n)));
    if (r.err) co_return;
  }
}

awaitable<std::string> ReadN(ConnPtr c, size_t n) {
  std::string out;
  std::vector<uint8_t> b(65536);
  while (out.size() < n) {
    IOResult r = co_await c->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

// 1 MiB out through c and the same back.
std::string RoundTrip(IoThreads& io, ConnPtr c, const std::string& payload) {
  auto w = core::testsupport::StartOn(io.ex(), WriteAll(c, payload));
  std::string got = io.Run(ReadN(c, payload.size()));
  w.get();
  c->Close();
  return got;
}

class SimpleObfsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/obfs-server") || !std::filesystem::exists("/usr/bin/socat")) {
      GTEST_SKIP() << "simple-obfs or socat is not installed";
    }
  }
};

TEST_F(SimpleObfsPeer, OurClientsThroughObfsServer) {
  const uint16_t echoPort = network::testing::FreeLoopbackPort();
  testsupport::Child echo({"socat", "TCP-LISTEN:" + P(echoPort) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}, {.quiet = true});
  ASSERT_TRUE(echo.WaitListening(echoPort));
  IoThreads io;
  for (const std::string mode : {"http", "tls"}) {
    const uint16_t port = network::testing::FreeLoopbackPort();
    testsupport::Child server({"obfs-server", "-s", "127.0.0.1", "-p", P(port), "--obfs", mode, "-r", "127.0.0.1:" + P(echoPort)},
                              {.quiet = true});
    ASSERT_TRUE(server.WaitListening(port)) << mode;
    auto dialed = io.Run(network::DialTCP(io.ex(), {asio::ip::make_address("127.0.0.1"), port}));
    ASSERT_TRUE(dialed.ok());
    ConnPtr c = mode == "tls" ? NewTLSObfs(*dialed, "bing.com") : NewHTTPObfs(*dialed, "bing.com", P(port));
    const std::string payload = Pattern(1 << 20, 3);
    EXPECT_TRUE(RoundTrip(io, c, payload) == payload) << mode;
  }
}

// Our server half in front of an echo of our own.
awaitable<void> Serve(std::shared_ptr<network::TCPListener> l, bool tls) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    ConnPtr s = tls ? NewTLSObfsServer(*c) : NewHTTPObfsServer(*c);
    auto ex = co_await asio::this_coro::executor;
    core::testsupport::StartOn(ex, [](ConnPtr s) -> awaitable<void> {
      std::vector<uint8_t> b(50000);
      for (;;) {
        IOResult r = co_await s->Read(b);
        if (r.n > 0 && (co_await s->Write(std::span<const uint8_t>(b.data(), r.n))).err) break;
        if (r.err) break;
      }
      s->Close();
    }(s));
  }
}

TEST_F(SimpleObfsPeer, ObfsLocalThroughOurServerHalves) {
  IoThreads io;
  for (const std::string mode : {"http", "tls"}) {
    auto l = network::TCPListener::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    auto serving = core::testsupport::StartOn(io.ex(), Serve(*l, mode == "tls"));
    const uint16_t localPort = network::testing::FreeLoopbackPort();
    testsupport::Child local({"obfs-local", "-s", "127.0.0.1", "-p", P((*l)->Port()), "-l", P(localPort), "-b", "127.0.0.1",
                              "--obfs", mode, "--obfs-host", "www.example.org"},
                             {.quiet = true});
    ASSERT_TRUE(local.WaitListening(localPort)) << mode;
    auto dialed = io.Run(network::DialTCP(io.ex(), {asio::ip::make_address("127.0.0.1"), localPort}));
    ASSERT_TRUE(dialed.ok());
    const std::string payload = Pattern(1 << 20, 5);
    EXPECT_TRUE(RoundTrip(io, *dialed, payload) == payload) << mode;
    (*l)->Close();
    serving.get();
  }
}

// tshark takes our client hello for TLS (SNI the obfs host, the data as the
// session ticket) and our request for an HTTP upgrade.
std::string Dissect(const std::string& wire, const std::string& port, const std::string& fields) {
  return testsupport::Tshark(::testing::TempDir(), "obfs", wire, port, "-T fields " + fields);
}

TEST(SimpleObfsTshark, HelloAndRequestDissect) {
  if (!testsupport::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string data(300, 'd');
  auto hello = ClientHello(Bytes(data), "www.example.org", 1);
  EXPECT_EQ(Dissect(std::string(hello.begin(), hello.end()), "443",
                    "-e tls.handshake.type -e tls.handshake.extensions_server_name -e tls.handshake.extension.type "
                    "-e tls.handshake.extension.len"),
            "1\twww.example.org\t35,0,11,10,13,22,23\t300,20,4,10,32,0,0\n");
  auto head = HTTPRequestHead("www.example.org", "8388", 5);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(Dissect(*head + "hello", "80", "-e http.request.method -e http.host -e http.upgrade -e http.content_length"),
            "GET\twww.example.org:8388\twebsocket\t5\n");
}

}  // namespace
}  // namespace core::simpleobfs
