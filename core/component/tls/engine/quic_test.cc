// The engine's QUIC handshake: both sides over an in-memory exchange of CRYPTO bytes
// per encryption level, with no record layer.
#include "core/component/tls/engine/quic.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/common/runtime/sync.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ech/ech.h"

namespace core::tls::engine {
namespace {
namespace rt = core::runtime;

// One side's transport: what the peer wrote per level, the secrets and the alert.
class MemTransport final : public QuicTransport {
 public:
  explicit MemTransport(Bytes params) : params_(std::move(params)) {}
  // Both directions must be connected before a handshake starts, since WriteCrypto and SendAlert
  // use peer_ without a check. The pointer does not own the peer.
  void Connect(MemTransport* peer) { peer_ = peer; }

  rt::awaitable<Result<Bytes>> ReadCrypto(QuicLevel level) override {
    auto l = static_cast<int>(level);
    for (;;) {
      {
        std::lock_guard g(mu_);
        // Queued bytes are handed out before closed_ is looked at, so data delivered ahead of an
        // Abort is still read.
        if (!in_[l].empty()) {
          Bytes b = std::move(in_[l].front());
          in_[l].pop_front();
          co_return b;
        }
        if (closed_) co_return Error::New("closed");
      }
      // The loop takes the lock and looks at the queue again after the wait instead of relying on
      // the predicate's result.
      co_await cond_.Wait([&] { return closed_ || !in_[l].empty(); });
    }
  }
  Error WriteCrypto(QuicLevel level, ByteView data) override {
    // `written` joins all writes of a level for the tests to inspect, while Deliver queues every
    // write as its own chunk.
    written[static_cast<int>(level)].insert(written[static_cast<int>(level)].end(), data.begin(), data.end());
    peer_->Deliver(static_cast<int>(level), Bytes(data.begin(), data.end()));
    return {};
  }
  void SetReadSecret(QuicLevel level, const Suite& suite, ByteView secret) override {
    readSecrets[static_cast<int>(level)] = Bytes(secret.begin(), secret.end());
    suiteID = suite.id;
  }
  void SetWriteSecret(QuicLevel level, const Suite&, ByteView secret) override {
    writeSecrets[static_cast<int>(level)] = Bytes(secret.begin(), secret.end());
  }
  void SendAlert(uint8_t a) override {
    alert = a;
    // Stands in for the connection close: the peer's pending read ends with an error, which is why
    // both sides report a failure when one sends an alert.
    peer_->Abort();
  }
  Bytes LocalTransportParameters() override { return params_; }
  Error PeerTransportParameters(ByteView p) override {
    peerParams = Bytes(p.begin(), p.end());
    return {};
  }
  void Abort() override {
    std::lock_guard g(mu_);
    closed_ = true;
    cond_.WakeAll();
  }
  void Deliver(int level, Bytes b) {
    std::lock_guard g(mu_);
    in_[level].push_back(std::move(b));
    cond_.WakeAll();
  }

  // These records are not under mu_. The handshake's own thread fills them, and the tests read
  // them after Run has joined the server thread.
  std::map<int, Bytes> written, readSecrets, writeSecrets;
  Bytes peerParams;
  uint16_t suiteID = 0;
  // Stays -1 while no alert was sent, as 0 is itself an alert code (close_notify).
  int alert = -1;

 private:
  Bytes params_;
  MemTransport* peer_ = nullptr;
  std::mutex mu_;
  // Declared after mu_, which it refers to, because members are initialized in order of
  // declaration.
  rt::Condition cond_{mu_};
  // Indexed by QuicLevel, whose values run from 0 to 3.
  std::deque<Bytes> in_[4];
  bool closed_ = false;
};

class QuicHandshakeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ca::ServerTLSConfig> ServerConfig() {
    auto c = std::make_shared<ca::ServerTLSConfig>();
    c->Certificates = {leaf_.Pair({})};
    c->NextProtos = {"h3"};
    return c;
  }
  std::shared_ptr<ca::TLSConfig> ClientConfig() {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = "example.test";
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root_.cert);
    c->NextProtos = {"h3"};
    return c;
  }
  struct Outcome {
    std::string clientErr, serverErr;
    ConnPtr client, server;
  };
  // The server runs on a thread of its own because RunSync blocks until its handshake ends, and
  // the two sides wait for each other's messages.
  Outcome Run(std::shared_ptr<const ca::TLSConfig> ccfg, std::shared_ptr<const ca::ServerTLSConfig> scfg) {
    ct->Connect(st.get());
    st->Connect(ct.get());
    Outcome o;
    auto server = std::async(std::launch::async, [&] {
      auto s = rt::RunSync(QuicServer(Background(), scfg, st));
      if (s.ok()) o.server = *s; else o.serverErr = s.error().Text();
    });
    auto c = rt::RunSync(QuicClient(Background(), ccfg, ct));
    if (c.ok()) o.client = *c; else o.clientErr = c.error().Text();
    // A client can fail without sending an alert; without this the server would wait in ReadCrypto
    // and server.get() would hang.
    if (!c.ok()) st->Abort();
    // Joins before returning, since the lambda writes into `o` by reference.
    server.get();
    return o;
  }

  catest::Issued root_ = catest::MakeCA("Quic Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "example.test");
  std::shared_ptr<MemTransport> ct = std::make_shared<MemTransport>(Bytes{1, 2, 3});
  std::shared_ptr<MemTransport> st = std::make_shared<MemTransport>(Bytes{4, 5});
};

TEST_F(QuicHandshakeTest, BothSidesAgreeWithoutRecords) {
  auto o = Run(ClientConfig(), ServerConfig());
  ASSERT_EQ(o.clientErr, "");
  ASSERT_EQ(o.serverErr, "");
  // The transport parameters crossed, ALPN and the name are in the state.
  EXPECT_EQ(ct->peerParams, (Bytes{4, 5}));
  EXPECT_EQ(st->peerParams, (Bytes{1, 2, 3}));
  EXPECT_EQ(o.client->State().NegotiatedProtocol, "h3");
  EXPECT_EQ(o.server->State().ServerName, "example.test");
  EXPECT_FALSE(o.client->State().PeerCertificates.empty());
  // Each secret one side writes with is the one the other reads with, at the same level.
  for (int level : {2, 3}) {
    ASSERT_TRUE(ct->writeSecrets.count(level)) << level;
    EXPECT_EQ(ct->writeSecrets[level], st->readSecrets[level]) << level;
    EXPECT_EQ(st->writeSecrets[level], ct->readSecrets[level]) << level;
    // The two directions have different secrets. This catches a transport that was given the same
    // one twice.
    EXPECT_NE(ct->writeSecrets[level], ct->readSecrets[level]) << level;
  }
  EXPECT_EQ(ct->suiteID, o.client->State().CipherSuite);
  // ClientHello then ServerHello at Initial, the rest at Handshake, nothing else; no
  // change_cipher_spec anywhere, no session id in the hello.
  ASSERT_FALSE(ct->written[0].empty());
  // The first byte of a message is its type: 1 is ClientHello and, below, 2 is ServerHello.
  EXPECT_EQ(ct->written[0][0], 1);
  // Offset 38 is the length byte of the session id, after the 4-byte header, 2-byte version and
  // 32-byte random.
  EXPECT_EQ(ct->written[0][4 + 2 + 32], 0);  // empty legacy session id
  EXPECT_EQ(st->written[0][0], 2);
  EXPECT_EQ(st->written[2][0], 8);           // EncryptedExtensions
  EXPECT_EQ(ct->written[2][0], 20);          // Finished
  // count() does not create the entry, as operator[] would. The client has nothing to send at the
  // application level during a handshake.
  EXPECT_EQ(ct->written.count(3), 0u);
  // The exporter agrees on both sides.
  auto a = o.client->ExportKeyingMaterial("EXPORTER-test", std::nullopt, 32);
  auto b = o.server->ExportKeyingMaterial("EXPORTER-test", std::nullopt, 32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // A KeyUpdate message is never allowed over QUIC.
  const uint8_t keyUpdate[5] = {24, 0, 0, 1, 0};
  // The length bytes 0, 0, 1 announce one body byte, so the message is complete and reaches the
  // type check instead of waiting for more.
  EXPECT_EQ(rt::RunSync(o.client->HandleQuicCrypto(keyUpdate)).Text(), "local error: tls: unexpected message");
}

// ECH over QUIC as over TCP: a configuration of the server's key is accepted with
// the inner name, the transport parameters crossing in the inner hello; a stale one
// is rejected after the outer handshake. The hello never names the inner server.
TEST_F(QuicHandshakeTest, EncryptedClientHelloIsAcceptedOrRejected) {
  auto key = ech::GenerateECHKey("public.test");
  // Has the same public name as `key`, so the rejection below comes from the key alone.
  auto stale = ech::GenerateECHKey("public.test");
  ASSERT_TRUE(key.ok() && stale.ok());
  catest::LeafOptions o;
  o.dnsNames = {"example.test", "public.test"};
  // Covers both names, because a client whose ECH is rejected checks the certificate against the
  // public name. With the inner name alone the second run would end in a certificate error.
  leaf_ = catest::MakeLeaf(&root_, "front", o);
  auto scfg = ServerConfig();
  scfg->GetEncryptedClientHelloKeys = [k = *key]() -> Result<std::vector<ca::EncryptedClientHelloKey>> {
    return std::vector<ca::EncryptedClientHelloKey>{k};
  };
  {
    auto ccfg = ClientConfig();
    ccfg->EncryptedClientHelloConfigList = ech::ECHConfigList({*key});
    auto out = Run(ccfg, scfg);
    ASSERT_EQ(out.clientErr, "");
    ASSERT_EQ(out.serverErr, "");
    EXPECT_TRUE(out.client->State().ECHAccepted);
    EXPECT_EQ(out.server->State().ServerName, "example.test");
    EXPECT_EQ(st->peerParams, (Bytes{1, 2, 3}));
    EXPECT_EQ(ct->peerParams, (Bytes{4, 5}));
    const std::string hello(ct->written[0].begin(), ct->written[0].end());
    // The raw hello is searched as text, since a server name in the clear would appear there byte
    // for byte.
    EXPECT_EQ(hello.find("example.test"), std::string::npos);
  }
  // Fresh transports, because `written` and the peer parameters of the first run would otherwise
  // carry over.
  ct = std::make_shared<MemTransport>(Bytes{1, 2, 3});
  st = std::make_shared<MemTransport>(Bytes{4, 5});
  {
    auto ccfg = ClientConfig();
    ccfg->EncryptedClientHelloConfigList = ech::ECHConfigList({*stale});
    auto out = Run(ccfg, scfg);
    EXPECT_EQ(out.clientErr, "tls: server rejected ECH");
    const std::string hello(ct->written[0].begin(), ct->written[0].end());
    EXPECT_EQ(hello.find("example.test"), std::string::npos);
    EXPECT_NE(hello.find("public.test"), std::string::npos);
  }
}

TEST_F(QuicHandshakeTest, FailuresEndWithTheirAlert) {
  struct Case {
    const char* name;
    // Changes a fresh pair of configurations, so that no case affects the next.
    std::function<void(ca::TLSConfig&, ca::ServerTLSConfig&)> edit;
    bool serverFails;  // else the client does
    // The code sent by the failing side: 120 is no_application_protocol and 42 is bad_certificate.
    int alert;
  };
  const Case cases[] = {
      {"no common ALPN", [](ca::TLSConfig& c, ca::ServerTLSConfig&) { c.NextProtos = {"doq"}; }, true, 120},
      {"server without ALPN", [](ca::TLSConfig&, ca::ServerTLSConfig& s) { s.NextProtos.clear(); }, true, 120},
      {"untrusted server", [](ca::TLSConfig& c, ca::ServerTLSConfig&) { c.RootCAs = ca::CertPool::New(); }, false, 42},
  };
  for (const Case& tc : cases) {
    ct = std::make_shared<MemTransport>(Bytes{1});
    st = std::make_shared<MemTransport>(Bytes{2});
    auto c = ClientConfig();
    auto s = ServerConfig();
    tc.edit(*c, *s);
    auto o = Run(c, s);
    EXPECT_NE(o.clientErr, "") << tc.name;
    EXPECT_NE(o.serverErr, "") << tc.name;
    // An alert is recorded in the transport of the side that sends it, so the failing side's
    // transport is the one to look at.
    EXPECT_EQ(tc.serverFails ? st->alert : ct->alert, tc.alert) << tc.name;
  }
  // A client that asks for a TLS 1.2 maximum never starts.
  auto c = ClientConfig();
  c->MaxVersion = ca::kVersionTLS12;
  // The version check comes before any use of the transport, so the used `ct` does no harm here.
  EXPECT_EQ(rt::RunSync(QuicClient(Background(), c, ct)).error().Text(), "tls: QUIC requires TLS 1.3");
}

TEST(QuicHelloSpec, DropsTheTls12PartsAndCarriesTheParameters) {
  ca::TLSConfig cfg;
  cfg.ServerName = "a.test";
  ClientHelloSpec s = QuicClientHelloSpec(cfg, {9, 9});
  EXPECT_FALSE(s.SessionID);
  EXPECT_EQ(s.SupportedVersions, std::vector<uint16_t>{ca::kVersionTLS13});
  for (uint16_t c : s.CipherSuites) EXPECT_TRUE(c >= 0x1301 && c <= 0x1303) << c;
  int found = 0;
  for (const auto& e : s.Extensions) {
    EXPECT_NE(e.Type, kExtExtendedMasterSecret);
    if (e.Type == kExtQuicTransportParameters) {
      ++found;
      EXPECT_EQ(e.Body, (Bytes{9, 9}));
    }
  }
  EXPECT_EQ(found, 1);
  // A malformed or duplicated extension list is an error, an absent one nullopt.
  const uint8_t dup[] = {0, 8, 0, 0x39, 0, 0, 0, 0x39, 0, 0};
  // The list length 8 covers two empty 0x39 extensions of 4 bytes each.
  EXPECT_FALSE(FindExtension(dup, false, 0x39).ok());
  const uint8_t shortList[] = {0, 8, 0, 0x39};
  // The list claims 8 bytes and 2 follow.
  EXPECT_FALSE(FindExtension(shortList, false, 0x39).ok());
  const uint8_t other[] = {0, 4, 0, 1, 0, 0};
  // A well-formed list holding one empty extension of type 1, so the lookup succeeds without a
  // value.
  auto r = FindExtension(other, false, 0x39);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace core::tls::engine
