// Client certificates over QUIC between our endpoints: a server that asks for one and
// verifies it admits the client AdmitClient agrees to, and one it refuses ends the
// connection with the TLS alert as a CONNECTION_CLOSE the client reads as
// "CRYPTO_ERROR 0x131 (remote): tls: access denied" (the client may have finished its
// handshake by then: the refusal comes after its last flight).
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
namespace clientcert {
namespace rt = core::runtime;

network::PacketConnPtr Udp() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(pc.ok());
  return *pc;
}

// The error the client's connection ends with, or "" when it was admitted.
std::string DialWithCertificate(bool admit, std::atomic<int>& asked) {
  auto root = catest::MakeCA("Quic Client Cert Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  catest::LeafOptions co;
  co.clientAuth = true;
  auto clientLeaf = catest::MakeLeaf(&root, "client.example.test", co);
  auto server = std::make_shared<ca::ServerTLSConfig>();
  server->Certificates = {leaf.Pair({})};
  server->NextProtos = {"test"};
  server->ClientAuth = ca::ClientAuthType::RequireAndVerifyClientCert;
  server->ClientCAs = ca::CertPool::New();
  server->ClientCAs->AddCert(root.cert);
  server->AdmitClient = [admit, &asked](const ca::ConnectionState& st) {
    asked++;
    return admit && st.PeerCertificates.size() == 1;
  };
  auto client = std::make_shared<ca::TLSConfig>();
  client->ServerName = "example.test";
  client->RootCAs = ca::CertPool::New();
  client->RootCAs->AddCert(root.cert);
  client->NextProtos = {"test"};
  client->Certificates = {clientLeaf.Pair({})};
  auto l = Listener::Listen({Udp()}, server, {});
  EXPECT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  std::string out = rt::RunSync([&]() -> rt::awaitable<std::string> {
    const Config config;
    auto c = co_await Dial(Background(), Udp(), listener->Addr(), client, config);
    if (!c.ok()) co_return std::string(c.error().Text());
    QuicConnPtr conn = *c;
    if (admit) {
      auto a = co_await listener->Accept(Background());
      conn->CloseWithError(0, "");
      co_return a.ok() ? "" : std::string(a.error().Text());
    }
    // Refused after the client's Finished: the close reaches a connection that is up.
    auto s = co_await conn->AcceptStream(Background());
    if (s.ok()) co_return "a stream";
    co_return std::string(conn->Err().Text());
  }());
  listener->Close();
  return out;
}

TEST(QuicClientCert, AdmittedClientConnects) {
  std::atomic<int> asked{0};
  EXPECT_EQ(DialWithCertificate(true, asked), "");
  EXPECT_EQ(asked.load(), 1);
}

TEST(QuicClientCert, RefusedClientGetsAccessDenied) {
  std::atomic<int> asked{0};
  EXPECT_EQ(DialWithCertificate(false, asked), "CRYPTO_ERROR 0x131 (remote): tls: access denied");
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace clientcert
}  // namespace
}  // namespace core::quic
