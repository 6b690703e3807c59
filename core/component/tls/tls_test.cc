/*
 * Drives the TLS client and server through real handshakes over a connected TCP pair, with
 * certificates made fresh for each test. RunSync blocks its caller until the coroutine ends, so
 * where both ends take part the server is started on another thread before the client handshakes
 * on the test's own. Server coroutines that exchange data return a string, which tells the test at
 * which step they stopped.
 */
#include "core/component/tls/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/common/network/conn_testing.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"

namespace core::tls {
namespace {
namespace rt = core::runtime;
using network::ConnPtr;

// Not a socket: the TLS layer must not care what is below it.
class Wrapped final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

// The order of the members matters: the leaf's initializer takes the address of ca, so ca must be
// built first.
struct Pki {
  catest::Issued ca = catest::MakeCA("Test Root");
  catest::Issued leaf = catest::MakeLeaf(&ca, "example.test");
};

// The root is a parameter so that a test can trust a CA other than the one that signed the
// server's leaf.
std::shared_ptr<ca::TLSConfig> ClientConfig(const catest::Issued& root) {
  auto c = std::make_shared<ca::TLSConfig>();
  c->ServerName = "example.test";
  c->RootCAs = ca::CertPool::New();
  c->RootCAs->AddCert(root.cert);
  c->NextProtos = {"dot"};
  return c;
}

std::shared_ptr<ca::ServerTLSConfig> ServerConfig(const Pki& pki) {
  auto s = std::make_shared<ca::ServerTLSConfig>();
  s->Certificates = {pki.leaf.Pair({&pki.ca})};
  s->NextProtos = {"dot"};
  return s;
}

std::pair<ConnPtr, ConnPtr> Pair() {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  return {std::make_shared<Wrapped>(a), std::make_shared<Wrapped>(b)};
}

TEST(TlsOverConn, HandshakesAndCarriesDataBothWaysAtOnce) {
  Pki pki;
  auto serverCtx = ca::NewServerContext(ServerConfig(pki));
  ASSERT_TRUE(serverCtx.ok());
  auto [a, b] = Pair();
  std::string payload(1 << 20, 'x');
  // The period of 26 does not divide the buffer sizes: losing one 8192-byte chunk would shift the
  // letters by 2 (8192 = 315 * 26 + 2) and show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  auto server = std::async(std::launch::async, [&, b = b] {
    // Arguments are passed as parameters, which the coroutine frame copies, so the body does not
    // lean on the lambda object staying alive.
    return rt::RunSync([](ConnPtr b, SSL_CTX* ctx, size_t n) -> rt::awaitable<std::string> {
      auto s = co_await Server(Background(), b, ctx);
      if (!s.ok()) co_return "server: " + std::string(s.error().Text());
      // Echo everything back while it arrives.
      std::vector<uint8_t> buf(8192);
      size_t seen = 0;
      // The loop ends on the byte count, not on end of stream, so the client need not close for
      // the server to finish.
      while (seen < n) {
        auto r = co_await (*s)->Read(buf);
        if (r.err) co_return "server read: " + std::string(r.err.Text());
        seen += r.n;
        auto w = co_await (*s)->Write(std::span(buf.data(), r.n));
        if (w.err) co_return "server write";
      }
      co_return std::string((*s)->NegotiatedProtocol());
    }(b, serverCtx->get(), payload.size()));
  });

  auto c = rt::RunSync(Client(Background(), a, ClientConfig(pki.ca)));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "dot");
  ConnPtr conn = *c;
  // The writer and the reader run as two tasks on one connection.
  auto writer = std::async(std::launch::async, [&] {
    // Writing the whole 1 MiB before reading could stall: the server echoes each chunk before it
    // reads the next, so with the socket buffers full both ends would wait in Write.
    return rt::RunSync(network::testing::WriteStr(conn, payload)).err;
  });
  std::string echoed = rt::RunSync([](ConnPtr c, size_t n) -> rt::awaitable<std::string> {
    std::string out;
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
      auto r = co_await c->Read(buf);
      // Appended before the error is looked at, so bytes that come along with an error still
      // count.
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    co_return out;
  }(conn, payload.size()));
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(server.get(), "dot");
  // Compared as a bool, so a mismatch does not print two strings of 1 MiB.
  EXPECT_TRUE(echoed == payload);
  conn->Close();
}

TEST(TlsOverConn, UntrustedServerFailsTheHandshake) {
  Pki pki;
  auto other = catest::MakeCA("Other Root");
  auto serverCtx = ca::NewServerContext(ServerConfig(pki));
  auto [a, b] = Pair();
  auto server = std::async(std::launch::async, [&, b = b] {
    return rt::RunSync(Server(Background(), b, serverCtx->get())).ok();
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig(other)));
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(server.get());
}

// The peer stays open but never answers, so the handshake can end only through the context,
// whether the cancel lands before or during it.
TEST(TlsOverConn, ContextEndsAHandshakeWithASilentPeer) {
  Pki pki;
  auto [a, b] = Pair();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto c = rt::RunSync(Client(ctx, a, ClientConfig(pki.ca)));
  // Joined before the ASSERT, which returns on failure: destroying a thread still joinable would
  // terminate the program.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
  b->Close();
}

}  // namespace
}  // namespace core::tls

namespace core::tls {
namespace {

// An idle reader waits on the socket without a buffer; plaintext OpenSSL
// already holds (the rest of a record read in part) makes the wait return at
// once, and a connection with nothing to read waits until bytes come.
TEST(TlsOverConn, WaitReadableSeesHeldPlaintext) {
  Pki pki;
  auto serverCtx = ca::NewServerContext(ServerConfig(pki));
  ASSERT_TRUE(serverCtx.ok());
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  auto server = std::async(std::launch::async, [&, b = b] {
    return rt::RunSync([](ConnPtr b, SSL_CTX* ctx) -> rt::awaitable<std::string> {
      auto s = co_await Server(Background(), b, ctx);
      if (!s.ok()) co_return "server: " + std::string(s.error().Text());
      co_await network::testing::WriteStr(*s, "hello world");
      std::vector<uint8_t> buf(16);
      auto r = co_await (*s)->Read(buf);  // the client's go-ahead
      co_await network::testing::WriteStr(*s, "later");
      // Keeps the server's connection alive until the client closes; the result does not matter.
      co_await (*s)->Read(buf);
      co_return "";
    }(b, serverCtx->get()));
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig(pki.ca)));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ConnPtr conn = *c;
  EXPECT_TRUE(conn->CanWaitReadable());
  const std::string got = rt::RunSync([](ConnPtr conn) -> rt::awaitable<std::string> {
    std::vector<uint8_t> buf(64);
    // Takes 2 of the 11 bytes, leaving "llo world" for the wait below to notice.
    auto first = co_await conn->Read(std::span(buf.data(), 2));
    std::string s(buf.begin(), buf.begin() + static_cast<long>(first.n));
    // Turns a wait that misses the held bytes into an error after five seconds instead of a hang.
    conn->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    if (Error e = co_await conn->WaitReadable()) co_return s + " wait: " + std::string(e.Text());
    auto rest = co_await conn->Read(buf);
    s += "|" + std::string(buf.begin(), buf.begin() + static_cast<long>(rest.n));
    // The server sends "later" only after this arrives, so the next wait starts with nothing to
    // read.
    co_await network::testing::WriteStr(conn, "go");
    if (Error e = co_await conn->WaitReadable()) co_return s + " wait: " + std::string(e.Text());
    auto later = co_await conn->Read(buf);
    s += "|" + std::string(buf.begin(), buf.begin() + static_cast<long>(later.n));
    conn->Close();
    co_return s;
  }(conn));
  EXPECT_EQ(got, "he|llo world|later");
  EXPECT_EQ(server.get(), "");
}

}  // namespace
}  // namespace core::tls
