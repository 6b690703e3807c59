// Against the openssl command: pins on the leaf and on the intermediate of a chain
// that `openssl s_server` serves, and a watched key pair of the core's server seen
// by `openssl s_client` before and after its files change.
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/paths.h"
#include "core/constant/path.h"
#include "core/component/ca/tls_openssl.h"

namespace core::ca {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using catest::Issued;

Option With(std::function<void(Option&)> f) {
  Option o;
  f(o);
  return o;
}

// The server name belongs to the connection, not to the options, so it is set on the finished
// configuration.
std::shared_ptr<TLSConfig> Client(Option opt, const std::string& serverName) {
  auto cfg = GetTLSConfig(std::move(opt));
  EXPECT_TRUE(cfg.ok());
  (*cfg)->ServerName = serverName;
  return *cfg;
}

// The server sends the leaf and the intermediate but not the root. The client therefore sees the
// leaf at index 0 and the intermediate at index 1, and each test chooses which of them to pin.
class SServerPins : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("pins");
    catest::WriteFile(dir_ + "/inter.pem", inter_.CertPEM());
    ResetCertificate();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The files must be written before the server is made, because s_server loads them when it
  // starts.
  std::unique_ptr<catest::SServer> Serve(const Issued& leaf) {
    catest::WriteFile(dir_ + "/leaf.pem", leaf.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf.KeyPEM());
    auto s = std::make_unique<catest::SServer>(std::vector<std::string>{
        "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key", "-cert_chain", dir_ + "/inter.pem"});
    EXPECT_TRUE(s->Ok());
    return s;
  }

  std::string dir_;
  // Members are initialized in the order declared, so the root has to stand before the
  // intermediate that it signs.
  Issued root_ = catest::MakeCA("Interop Root");
  Issued inter_ = catest::MakeIntermediate(root_, "Interop Intermediate");
};

TEST_F(SServerPins, PinOnLeaf) {
  // Valid from 72 to 48 hours ago, so it expired two days before the test.
  catest::LeafOptions expired;
  expired.notBefore = std::chrono::hours(-72);
  expired.notAfter = std::chrono::hours(-48);
  Issued leaf = catest::MakeLeaf(&inter_, "leaf", expired);
  auto server = Serve(leaf);
  auto pin = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(leaf.DER()); });
  // Expired and for another name: the leaf pin accepts it as it is.
  Error e = catest::ClientTo(server->Port(), Client(pin, "unrelated.test"));
  EXPECT_FALSE(e) << e.Text();
  // The root is never sent by the server, so its digest matches nothing in the chain, although it
  // did sign the intermediate.
  auto wrong = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(root_.DER()); });
  EXPECT_EQ(catest::ClientTo(server->Port(), Client(wrong, "example.test")).Text(),
            "certificate fingerprints do not match");
  // Without a pin the store does not trust this chain.
  EXPECT_EQ(catest::ClientTo(server->Port(), Client({}, "example.test")).Text(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST_F(SServerPins, PinOnIntermediate) {
  Issued leaf = catest::MakeLeaf(&inter_, "leaf");
  auto server = Serve(leaf);
  // The match is at index 1, so the intermediate becomes the root of an ordinary verification. The
  // leaf's default name example.test passes, and another name is refused.
  auto pin = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(inter_.DER()); });
  EXPECT_FALSE(catest::ClientTo(server->Port(), Client(pin, "example.test")));
  EXPECT_EQ(catest::ClientTo(server->Port(), Client(pin, "unrelated.test")).Text(),
            "x509: certificate is not valid for unrelated.test");
}

// The same dates as in PinOnLeaf, but with the pin above the leaf the validity period counts.
TEST_F(SServerPins, PinOnIntermediateRefusesAnExpiredLeaf) {
  catest::LeafOptions expired;
  expired.notBefore = std::chrono::hours(-72);
  expired.notAfter = std::chrono::hours(-48);
  auto server = Serve(catest::MakeLeaf(&inter_, "leaf", expired));
  auto pin = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(inter_.DER()); });
  EXPECT_EQ(catest::ClientTo(server->Port(), Client(pin, "example.test")).Text(),
            "x509: certificate has expired or is not yet valid");
}

// The core's TLS server on loopback, serving every connection until stopped.
class CoreServer {
 public:
  explicit CoreServer(std::shared_ptr<const ServerTLSConfig> cfg)
      : ctx_(NewServerContext(cfg).value()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor already listens and the accept is queued before the thread starts, so Port()
    // can be used as soon as the constructor returns.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CoreServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    // Makes run() return even while connections are open. The join must follow before the members
    // are destroyed, since the thread's coroutines use them.
    io_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow handshake doesn't hold up the next
      // accept.
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    auto tls = co_await ServerHandshake(std::move(s), ctx_.get());
    if (!tls.ok()) co_return;
    boost::system::error_code ec;
    // No application data is exchanged: s_client prints the certificate it got in the handshake,
    // and the shutdown ends the session in an orderly way.
    co_await (*tls)->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Declared first because the acceptor is built on it.
  asio::io_context io_;
  SslCtxPtr ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using catest::Reloads;

TEST(WatchedKeyPairInterop, NextHandshakeServesTheRewrittenPair) {
  // Makes the temporary directory the home folder, which lets the loader be given bare file names
  // below.
  catest::TempHome temp("watched");
  const std::string& home = temp.path();
  // Self-signed, as there is no parent; s_client still prints a certificate it can't verify.
  Issued first = catest::MakeLeaf(nullptr, "first");
  Issued second = catest::MakeLeaf(nullptr, "second");
  catest::WriteFile(home + "/server.crt", first.CertPEM());
  catest::WriteFile(home + "/server.key", first.KeyPEM());
  Reloads reloads;
  auto loader = NewTLSKeyPairLoader("server.crt", "server.key", reloads.Hook());
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  auto cfg = std::make_shared<ServerTLSConfig>();
  // The server asks the loader for its certificate, so one running server can show the old and the
  // new pair without a restart.
  cfg->GetCertificate = *loader;
  CoreServer server(cfg);

  EXPECT_EQ(catest::SClientLeaf(server.Port(), "example.test"), first.CertPEM());

  // Two writes can't happen at once, so for a moment the new key stands beside the old
  // certificate. Waiting for a success passes over a failure reported in between.
  catest::WriteFile(home + "/server.key", second.KeyPEM());
  catest::WriteFile(home + "/server.crt", second.CertPEM());
  ASSERT_TRUE(reloads.WaitForOutcome(true));
  EXPECT_EQ(catest::SClientLeaf(server.Port(), "example.test"), second.CertPEM());

  // The markers are in place but the body is no certificate, so the reload has to fail.
  catest::WriteFile(home + "/server.crt", "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
  // Waiting for the failure first matters: without it the check below could pass merely because
  // the change had not been noticed yet. It then shows that a failed reload keeps the last good
  // pair in use.
  ASSERT_TRUE(reloads.WaitForOutcome(false));
  EXPECT_EQ(catest::SClientLeaf(server.Port(), "example.test"), second.CertPEM());
}

}  // namespace
}  // namespace core::ca
