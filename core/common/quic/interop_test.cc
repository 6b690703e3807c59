// Our QUIC server against ngtcp2's client (gtlsclient, HTTP/3 over GnuTLS) on
// loopback: a minimal HTTP/3 responder sends a fixed HEADERS frame and N bytes of
// DATA, which must all arrive, also when the client loses 5 % of packets each way.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/shell.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

constexpr size_t kBody = 4 * 1024 * 1024;

// Answers every request stream with 200 and kBody bytes; opens the control stream
// with an empty SETTINGS frame; the client's own unidirectional streams are drained.
rt::awaitable<void> ServeH3(QuicConnPtr conn) {
  if (auto ctl = conn->OpenUniStream(); ctl.ok()) {
    const uint8_t settings[] = {0x00, 0x04, 0x00};
    co_await (*ctl)->Write(settings);
  }
  rt::Spawn([conn]() -> rt::awaitable<void> {
    for (;;) {
      auto u = co_await conn->AcceptUniStream(Background());
      if (!u.ok()) co_return;
      StreamPtr s = *u;
      rt::Spawn([s]() -> rt::awaitable<void> {
        std::vector<uint8_t> buf(4096);
        while (!(co_await s->Read(buf)).err) {
        }
      });
    }
  });
  for (;;) {
    auto st = co_await conn->AcceptStream(Background());
    if (!st.ok()) co_return;
    StreamPtr s = *st;
    rt::Spawn([s]() -> rt::awaitable<void> {
      std::vector<uint8_t> buf(4096);
      while (!(co_await s->Read(buf)).err) {
      }
      // HEADERS: no dynamic table, ":status: 200" from the static table (index 25).
      Bytes out = {0x01, 0x03, 0x00, 0x00, 0xd9, 0x00};
      PutVarint(out, kBody);
      size_t head = out.size();
      out.resize(head + kBody);
      for (size_t i = 0; i < kBody; ++i) out[head + i] = static_cast<uint8_t>('a' + i % 26);
      co_await s->Write(out);
      s->CloseWrite();
    });
  }
}

TEST(QuicInterop, GtlsclientDownloadsFromOurServer) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  auto root = catest::MakeCA("Quic Interop Root");
  auto leaf = catest::MakeLeaf(&root, "localhost");
  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->Certificates = {leaf.Pair({})};
  tls->NextProtos = {"h3"};
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(pc.ok());
  auto l = Listener::Listen({*pc}, tls, {});
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  rt::Spawn([listener]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      rt::Spawn(ServeH3(*c));
    }
  });
  std::string port = listener->Addr()->String();
  port = port.substr(port.rfind(':') + 1);
  std::string dir = catest::TempDir("quic-interop");
  const char* only = std::getenv("QUIC_INTEROP_LOSS");
  for (const char* loss : {"0", "0.05"}) {
    if (only && std::string(only) != loss) continue;
    SCOPED_TRACE(loss);
    std::filesystem::remove(dir + "/file");
    std::string cmd = std::string(only ? "timeout 40 gtlsclient --no-http-dump" : "timeout 60 gtlsclient -q --no-quic-dump --no-http-dump") + " --exit-on-all-streams-close -t " +
                      std::string(loss) + " -r " + loss + " --download=" + dir + " 127.0.0.1 " + port +
                      " https://localhost:" + port + "/file 2>&1";
    std::string out = testsupport::ShOut(cmd);
    std::error_code ec;
    auto size = std::filesystem::file_size(dir + "/file", ec);
    EXPECT_FALSE(ec) << out;
    EXPECT_EQ(size, kBody) << out;
    std::ifstream in(dir + "/file", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    bool intact = body.size() == kBody;
    for (size_t i = 0; intact && i < body.size(); ++i) intact = body[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(intact);
  }
  listener->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::quic
