// ECH and HPKE against BoringSSL (the boringssl_peer program): the engine's client to
// its server, its client to the engine's server, and HPKE sealing compared byte for
// byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ech/ech.h"
#include "core/component/hpke/hpke.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/ech.h"
#include "core/component/tls/engine/testing.h"
#include "tests/support/line_peer.h"

namespace core::tls::engine {
namespace {
namespace rt = core::runtime;
using testsupport::LinePeer;

// Gives the same lowercase form as the peer's output, so results can be compared as strings.
std::string HexOf(const hpke::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Bad input becomes an empty string instead of an error, which is why a test can check the list
// with empty() before using it.
std::string Unbase64(const std::string& s) {
  auto d = utils::DecodeBase64(s);
  return d.ok() ? *d : std::string();
}

// Both implementations seal the same message to the same recipient from the same ephemeral key.
// HPKE is deterministic under those conditions, so the encapsulated key, the ciphertext and the
// exported secret must be equal byte for byte for each AEAD.
TEST(HpkeCrossCheck, SealsAsBoringSSLDoes) {
  auto r = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, hpke::View("recipient seed"));
  ASSERT_TRUE(r.ok());
  // The hex spells "info", "aad" and "plain text"; ikmE is 16 bytes, from which the ephemeral key
  // pair is derived.
  const std::string info = "696e666f", ikmE = "0102030405060708090a0b0c0d0e0f10", aad = "616164",
                    pt = "706c61696e2074657874";
  auto hex = [](const std::string& h) {
    hpke::Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  for (uint16_t aead : {hpke::kAeadAes128Gcm, hpke::kAeadAes256Gcm, hpke::kAeadChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    // BoringSSL takes the ephemeral private key itself as its seed; ours derives it
    // from ikmE as DeriveKeyPair does.
    auto e = hpke::DeriveKeyPair(hpke::kKemX25519HkdfSha256, hex(ikmE));
    ASSERT_TRUE(e.ok());
    // The peer gets the derived private key, while SetupBaseS below gets ikmE and derives the key
    // itself. Handing the same value to both would give two different ephemeral keys.
    LinePeer peer({BORINGSSL_PEER_PATH, "hpke", "1", std::to_string(aead), HexOf(r->publicKey), info, HexOf(e->privateKey),
                   aad, pt});
    // Read in the order in which the peer prints them.
    std::string enc = peer.Line("ENC "), ct = peer.Line("CT "), exported = peer.Line("EXPORT ");
    auto s = hpke::SetupBaseS({hpke::kKemX25519HkdfSha256, hpke::kKdfHkdfSha256, aead}, r->publicKey, hex(info), hex(ikmE));
    ASSERT_TRUE(s.ok());
    // Equal encapsulated keys show that both sides used the same ephemeral key; if this fails, the
    // comparisons below fail as a consequence.
    EXPECT_EQ(HexOf(s->enc), enc);
    // This is the first message on its context, as it is on the peer's, so both use the same
    // nonce.
    auto sealed = s->context.Seal(hex(aad), hex(pt));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(HexOf(*sealed), ct);
    // The empty context and the length of 32 mirror the peer's own export call.
    EXPECT_EQ(HexOf(s->context.Export({}, 32)), exported);
  }
}

// Prepares a CA and one leaf certificate as PEM files for the peer, and offers Config and Talk for
// running the engine's client against a server on the loopback.
class EchBoring : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("ech");
    catest::LeafOptions o;
    // The leaf carries both names because either may be checked: the public one when ECH is
    // rejected and the outer handshake counts, the secret one when it is accepted.
    o.dnsNames = {"public.test", "secret.test"};
    leaf_ = catest::MakeLeaf(&root_, "ech", o);
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
    catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A client configuration that trusts only the test CA, asks for `name` and offers ECH with
  // `echList`, the raw list and not its base64 form.
  std::shared_ptr<ca::TLSConfig> Config(const std::string& name, const std::string& echList) {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = name;
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root_.cert);
    c->MinVersion = ca::kVersionTLS13;
    c->EncryptedClientHelloConfigList = echList;
    return c;
  }

  struct Outcome {
    Error err;
    std::string reply;
  };
  // Connects, handshakes and reads once, blocking the calling thread until done. A failure to
  // connect or to handshake comes back in err with an empty reply.
  static Outcome Talk(int port, std::shared_ptr<const ca::TLSConfig> cfg) {
    // The lambda captures nothing and takes its values as parameters, so the coroutine frame holds
    // its own copies and does not depend on the lambda object staying alive.
    return rt::RunSync([](int port, std::shared_ptr<const ca::TLSConfig> cfg) -> rt::awaitable<Outcome> {
      Outcome out;
      auto raw = co_await network::DialTCP(rt::GetExecutor(),
                                           {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
      if (!raw.ok()) co_return Outcome{raw.error(), ""};
      auto c = co_await Client(Background(), *raw, cfg);
      if (!c.ok()) co_return Outcome{c.error(), ""};
      std::vector<uint8_t> buf(256);
      auto r = co_await (*c)->Read(buf);
      out.reply.assign(reinterpret_cast<const char*>(buf.data()), r.n);
      co_return out;
    }(port, std::move(cfg)));
  }

  catest::Issued root_ = catest::MakeCA("ECH test CA");
  catest::Issued leaf_;
  std::string dir_;
};

TEST_F(EchBoring, OurClientIsAcceptedWithTheInnerName) {
  // "public.test" is the name in the ECH configuration, which goes out in the clear; the handshake
  // itself asks for secret.test.
  LinePeer server({BORINGSSL_PEER_PATH, "server", dir_ + "/leaf.pem", dir_ + "/leaf.key", "--ech", "public.test"});
  std::string list = Unbase64(server.Line("CONFIG "));
  int port = std::stoi(server.Line("PORT "));
  ASSERT_FALSE(list.empty());
  Outcome o = Talk(port, Config("secret.test", list));
  ASSERT_FALSE(o.err) << o.err.String();
  EXPECT_EQ(o.reply, "ok\n");
  // The name the server reports is the inner one, which shows that it decrypted the hello instead
  // of answering the outer one.
  EXPECT_EQ(server.Line("ACCEPT "), "ech=accepted sni=secret.test");
}

// A configuration that allows TLS 1.2 still sends an inner hello of TLS 1.3 alone,
// which BoringSSL requires; the outer hello keeps both versions.
TEST_F(EchBoring, InnerHelloOffersOnlyTls13) {
  LinePeer server({BORINGSSL_PEER_PATH, "server", dir_ + "/leaf.pem", dir_ + "/leaf.key", "--ech", "public.test"});
  std::string list = Unbase64(server.Line("CONFIG "));
  int port = std::stoi(server.Line("PORT "));
  auto cfg = Config("secret.test", list);
  // Lifts the TLS 1.3 minimum that Config sets, without which this case would not arise.
  cfg->MinVersion = 0;
  Outcome o = Talk(port, cfg);
  ASSERT_FALSE(o.err) << o.err.String();
  EXPECT_EQ(server.Line("ACCEPT "), "ech=accepted sni=secret.test");
}

// The stale list has the same config id and public name as the real one but another key. The
// server therefore tries it, fails to decrypt and completes the outer handshake, through which it
// can deliver its current configuration.
TEST_F(EchBoring, StaleConfigIsRejectedWithRetryConfigs) {
  LinePeer server({BORINGSSL_PEER_PATH, "server", dir_ + "/leaf.pem", dir_ + "/leaf.key", "--ech", "public.test"});
  std::string list = Unbase64(server.Line("CONFIG "));
  std::string stale = Unbase64(server.Line("STALE "));
  int port = std::stoi(server.Line("PORT "));
  Outcome o = Talk(port, Config("secret.test", stale));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.String(), "tls: server rejected ECH");
  // The retry list is carried by the specific error type, so the test needs that type as well as
  // the message.
  auto* rejected = As<ECHRejectedError>(o.err);
  ASSERT_NE(rejected, nullptr);
  // The peer registers its one configuration as a retry configuration, so what comes back must
  // equal the list from its CONFIG line.
  EXPECT_EQ(rejected->RetryConfigList, list);
  // The server finished the outer handshake (the public name's) and then got
  // ech_required.
  EXPECT_NE(server.Line("FAIL "), "<timeout>");
}

// Our server with ECH keys: the BoringSSL client's hello is opened and the handshake
// runs on the inner name; its GREASE hello gets the outer handshake.
class EchServer : public EchBoring {
 protected:
  // Starts a server with a new ECH key that handles one connection on its own thread. A second
  // call in the same test needs thread_ joined first, since assigning to a joinable std::thread
  // terminates the program.
  void Serve(ServerOptions opts = {}) {
    auto key = ech::GenerateECHKey("public.test");
    ASSERT_TRUE(key.ok());
    list_ = ech::ECHConfigList({*key});
    auto cfg = std::make_shared<ca::ServerTLSConfig>();
    cfg->Certificates = {leaf_.Pair({&root_})};
    // The callback holds its own copy of the key, as it runs on the server thread after Serve has
    // returned.
    cfg->GetEncryptedClientHelloKeys = [k = *key]() -> Result<std::vector<ca::EncryptedClientHelloKey>> {
      return std::vector<ca::EncryptedClientHelloKey>{k};
    };
    // Port 0 lets the kernel choose. Listening starts before the thread does, so a client may
    // connect as soon as Serve returns, even if Accept has not run yet.
    auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    listener_ = *l;
    port_ = listener_->Port();
    thread_ = std::thread([this, cfg, opts] {
      rt::RunSync([](std::shared_ptr<network::TCPListener> l, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                     ServerOptions opts, std::string* seen) -> rt::awaitable<void> {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        auto s = co_await Server(Background(), *c, cfg, std::move(opts));
        if (!s.ok()) {
          *seen = "error " + s.error().String();
          co_return;
        }
        *seen = std::string((*s)->State().ECHAccepted ? "accepted" : "rejected") + " sni=" + (*s)->State().ServerName;
        auto w = co_await (*s)->Write(network::testing::Bytes("ok\n"));
        (void)w;
        co_await (*s)->CloseNotify();
      }(listener_, cfg, opts, &seen_));
    });
  }
  // The thread uses listener_ and seen_, so it must have ended before the fixture is destroyed,
  // including when an assertion ended the test early.
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    EchBoring::TearDown();
  }
  // The ECH list for the key of the latest Serve call; each call replaces it together with port_.
  std::string list_;
  std::shared_ptr<network::TCPListener> listener_;
  int port_ = 0;
  std::thread thread_;
  // The server's verdict: "accepted sni=...", "rejected sni=..." or "error ...". The server thread
  // writes it without a lock, so it may be read only after thread_.join().
  std::string seen_;
};

TEST_F(EchServer, BoringClientIsAcceptedWithTheInnerName) {
  Serve();
  LinePeer client({BORINGSSL_PEER_PATH, "client", std::to_string(port_), "secret.test", dir_ + "/ca.pem",
                   utils::EncodeBase64(list_)});
  EXPECT_EQ(client.Line("RESULT "), "ech=accepted read=ok");
  thread_.join();
  EXPECT_EQ(seen_, "accepted sni=secret.test");
}

// A server that wants another group answers with a HelloRetryRequest that confirms
// ECH in its extension; the second hello opens with the first's HPKE context.
TEST_F(EchServer, AcceptedAcrossHelloRetryRequest) {
  ServerOptions opts;
  opts.Groups = {kGroupP384};
  Serve(opts);
  LinePeer client({BORINGSSL_PEER_PATH, "client", std::to_string(port_), "secret.test", dir_ + "/ca.pem",
                   utils::EncodeBase64(list_)});
  EXPECT_EQ(client.Line("RESULT "), "ech=accepted read=ok");
  // Besides making seen_ readable, this join is what allows the second Serve below to reuse
  // thread_.
  thread_.join();
  EXPECT_EQ(seen_, "accepted sni=secret.test");

  // Our client against the same kind of server.
  Serve(opts);
  // The second Serve made a new key and listener, so port_ and list_ are read again here and not
  // kept from the first round.
  Outcome o = Talk(port_, Config("secret.test", list_));
  ASSERT_FALSE(o.err) << o.err.String();
  EXPECT_EQ(o.reply, "ok\n");
  thread_.join();
  EXPECT_EQ(seen_, "accepted sni=secret.test");
}

// Our client and server: a configuration of another key is the outer handshake for
// the public name, and the client fails without retry configurations; the real name
// never goes out in the clear.
TEST_F(EchServer, OurClientRejectedByOurServerWithoutRetryConfigs) {
  Serve();
  // A key the server does not hold, under the same public name, so the outer handshake can still
  // present a valid certificate.
  auto other = ech::GenerateECHKey("public.test");
  ASSERT_TRUE(other.ok());
  Outcome o = Talk(port_, Config("secret.test", ech::ECHConfigList({*other})));
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.String(), "tls: server rejected ECH");
  auto* rejected = As<ECHRejectedError>(o.err);
  ASSERT_NE(rejected, nullptr);
  EXPECT_TRUE(rejected->RetryConfigList.empty());
  thread_.join();
  // The client gives up after the rejection and sends an alert, so the server's handshake ends in
  // an error and no state is recorded. rfind with position 0 tests for a prefix.
  EXPECT_EQ(seen_.rfind("error ", 0), 0u) << seen_;
  EXPECT_NE(seen_.find("ECH required"), std::string::npos) << seen_;
}

// GREASE has no configuration behind it, so the requested name travels in the outer hello. The
// server cannot open the dummy payload and serves public.test as usual: it reports rejected while
// the client, which offered no real ECH, reports off.
TEST_F(EchServer, BoringGreaseGetsTheOuterHandshake) {
  Serve();
  LinePeer client({BORINGSSL_PEER_PATH, "client", std::to_string(port_), "public.test", dir_ + "/ca.pem", "grease"});
  EXPECT_EQ(client.Line("RESULT "), "ech=off read=ok");
  thread_.join();
  EXPECT_EQ(seen_, "rejected sni=public.test");
}

}  // namespace
}  // namespace core::tls::engine
