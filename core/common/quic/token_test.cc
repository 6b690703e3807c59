// NEW_TOKEN: tokens open only for their key, address and time, and never as the other
// kind; the client's store keeps its caps; and a token from one connection spares the
// next one the listener's Retry.
#include "core/common/quic/token.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

TEST(QuicToken, NewTokensOpenOnlyForTheirKeyAddressAndTime) {
  const Bytes key(32, 7);
  const int64_t t0 = 1'700'000'000;
  const Bytes token = SealNewToken(key, "192.0.2.1", t0);
  ASSERT_TRUE(IsNewToken(token));
  Bytes bent = token;
  bent[15] ^= 1;
  Header initial;
  initial.DCID = ConnectionID(Bytes(8, 1));
  initial.SCID = ConnectionID(Bytes(8, 2));
  auto retry = ParseHeader(RetryPacket(key, "192.0.2.1:443", initial), 8);
  ASSERT_TRUE(retry.ok());
  struct Case {
    const char* name;
    Bytes key;
    std::string ip;
    Bytes token;
    int64_t at;
    bool opens;
  };
  for (const Case& c : {Case{"as given", key, "192.0.2.1", token, t0 + 60, true},
                        Case{"at its expiry", key, "192.0.2.1", token, t0 + kNewTokenLifetimeSeconds, true},
                        Case{"expired", key, "192.0.2.1", token, t0 + kNewTokenLifetimeSeconds + 1, false},
                        Case{"another address", key, "192.0.2.2", token, t0, false},
                        Case{"another key", Bytes(32, 8), "192.0.2.1", token, t0, false},
                        Case{"a byte changed", key, "192.0.2.1", bent, t0, false},
                        Case{"cut", key, "192.0.2.1", Bytes(token.begin(), token.end() - 1), t0, false},
                        Case{"a Retry token", key, "192.0.2.1", retry->Token, t0, false}}) {
    EXPECT_EQ(OpenNewToken(c.key, c.ip, c.token, c.at), c.opens) << c.name;
  }
  // Nor does a NEW_TOKEN token open as a Retry token.
  EXPECT_FALSE(IsNewToken(retry->Token));
  EXPECT_FALSE(OpenRetryToken(key, "192.0.2.1:443", token, retry->SCID).has_value());
}

TEST(QuicToken, StoreKeepsItsCaps) {
  TokenStore s(1, 10);
  for (uint8_t i = 0; i < 11; ++i) s.Put("a.test", Bytes{i});
  EXPECT_EQ(s.Size("a.test"), 10u);
  EXPECT_EQ(*s.Pop("a.test"), Bytes{10});  // newest first, each once
  EXPECT_EQ(*s.Pop("a.test"), Bytes{9});
  s.Put("b.test", Bytes{42});  // a second server: the first goes
  EXPECT_EQ(s.Size("a.test"), 0u);
  EXPECT_FALSE(s.Pop("a.test").has_value());
  EXPECT_EQ(*s.Pop("b.test"), Bytes{42});
  EXPECT_FALSE(s.Pop("b.test").has_value());
  TokenStore two(2, 1);
  two.Put("a.test", Bytes{1});
  two.Put("b.test", Bytes{2});
  (void)two.Pop("a.test");  // used last: b goes first
  two.Put("a.test", Bytes{3});
  two.Put("c.test", Bytes{4});
  EXPECT_EQ(two.Size("b.test"), 0u);
  EXPECT_EQ(two.Size("a.test"), 1u);
}

// With address validation on, the first connection gets a Retry and, once complete, a
// NEW_TOKEN; the next connection's Initial carries that token and gets no Retry.
TEST(QuicToken, NewTokenSparesTheNextConnectionItsRetry) {
  auto root = catest::MakeCA("Quic Token Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  auto client = std::make_shared<ca::TLSConfig>();
  client->ServerName = "example.test";
  client->RootCAs = ca::CertPool::New();
  client->RootCAs->AddCert(root.cert);
  client->NextProtos = {"test"};
  auto server = std::make_shared<ca::ServerTLSConfig>();
  server->Certificates = {leaf.Pair({})};
  server->NextProtos = {"test"};
  auto udp = [] {
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(pc.ok());
    return *pc;
  };
  Config sc;
  sc.RequireAddressValidation = true;
  auto l = Listener::Listen({udp()}, server, sc);
  ASSERT_TRUE(l.ok());
  Config cc;
  cc.Tokens = NewTokenStore(1, 10);
  for (uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto c = co_await Dial(Background(), udp(), (*l)->Addr(), client, cc);
      if (!c.ok()) co_return std::string(c.error().Text());
      for (int i = 0; i < 100 && cc.Tokens->Size("example.test") == 0; ++i) co_await rt::Sleep(std::chrono::milliseconds(10));
      (*c)->CloseWithError(0, "");
      co_return std::string();
    }());
    EXPECT_EQ(err, "");
    EXPECT_EQ((*l)->RetriesSent(), 1u);  // the first connection's only
    EXPECT_EQ(cc.Tokens->Size("example.test"), 1u);
  }
  (*l)->Close();
}

}  // namespace
}  // namespace core::quic
