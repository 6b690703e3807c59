// The REALITY server: Build's settings and errors, then our REALITY client against it
// with openssl s_server as the fallback site: verified and served; a client without
// REALITY (curl, openssl s_client) meets the site itself; a wrong short id is relayed
// and ends in "REALITY authentication failed".
#include "core/listener/reality/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/common/net/relay.h"
#include "core/common/network/copy.h"
#include "core/common/network/socket.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/tls/reality.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/fingerprint.h"
#include "core/listener/inner/inner.h"
#include "tests/support/log_capture.h"
#include "tests/support/shell.h"
#include "tests/support/wire.h"

namespace core::listener::reality {
namespace {
namespace rt = core::runtime;

TEST(RealityBuild, KeysAndShortIds) {
  const std::string key43 = utils::EncodeBase64(std::string(32, '\x05'));  // padded standard form
  std::string raw = key43.substr(0, 43);
  std::replace(raw.begin(), raw.end(), '+', '-');
  std::replace(raw.begin(), raw.end(), '/', '_');
  struct Case {
    const char* what;
    std::string key;
    std::vector<std::string> ids;
    std::string err;  // a prefix; empty: builds
  };
  const Case cases[] = {
      {"43 characters", raw, {"", "abcd", "0123456789abcdef"}, ""},
      {"padding", raw + "=", {}, "decode private key: "},
      {"31 bytes", utils::EncodeBase64(std::string(31, '\x05')).substr(0, 42), {}, "invalid private key"},
      {"17 digits", raw, {"", "0123456789abcdef0"}, "decode short_id[1] '0123456789abcdef0': "},
      {"18 digits", raw, {"0123456789abcdef01"}, "invalid short_id[0]: 0123456789abcdef01"},
      {"not hex", raw, {"zz"}, "decode short_id[0] 'zz': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    cfg.PrivateKey = c.key;
    cfg.ShortID = c.ids;
    auto b = Builder::Build(cfg, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().String();
      const auto& ids = (*b)->ShortIDs();
      ASSERT_EQ(ids.size(), 3u);
      EXPECT_EQ(ids[0], (std::array<uint8_t, 8>{}));
      EXPECT_EQ(ids[1], (std::array<uint8_t, 8>{0xab, 0xcd, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(ids[2], (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
      continue;
    }
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().String().rfind(c.err, 0), 0u) << b.error().String();
  }
}

// A limit starts after its free bytes: the burst goes at once, then bytes wait for
// the rate, and time refills the bucket (the fake clock moves only when told to).
TEST(RealityFallbackLimit, ThrottlesAfterTheFreeBytes) {
  clock::FakeClock clk;
  using std::chrono::milliseconds;
  auto ms = [](clock::Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  FallbackLimiter l({.AfterBytes = 100, .BytesPerSec = 10, .BurstBytesPerSec = 20}, clk);
  EXPECT_EQ(ms(l.Reserve(100)), 0);  // free
  EXPECT_EQ(ms(l.Reserve(20)), 0);   // the burst
  EXPECT_EQ(ms(l.Reserve(10)), 1000);
  clk.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ms(l.Reserve(5)), 500);
  clk.Advance(std::chrono::seconds(10));  // refilled to the burst, not beyond
  EXPECT_EQ(ms(l.Reserve(20)), 0);
  EXPECT_EQ(ms(l.Reserve(1)), 100);
  // A chunk that crosses the free bytes pays only for its part beyond them.
  FallbackLimiter cross({.AfterBytes = 10, .BytesPerSec = 10, .BurstBytesPerSec = 0}, clk);
  EXPECT_EQ(ms(cross.Reserve(30)), 1000);
  // No rate is no limit.
  FallbackLimiter none({.AfterBytes = 0, .BytesPerSec = 0, .BurstBytesPerSec = 5}, clk);
  EXPECT_TRUE(none.Unlimited());
  EXPECT_EQ(ms(none.Reserve(1 << 20)), 0);
}

class RealityServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("reality-server");
    catest::LeafOptions o;
    o.dnsNames = {"www.example.test"};
    leaf_ = catest::MakeLeaf(&root_, "the real site", o);
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
    catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
    // The site takes AES-256-GCM only; authenticated sessions take it too.
    site_ = std::make_unique<catest::SServer>(std::vector<std::string>{
        "-www", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
    ASSERT_TRUE(site_->Ok());
    // The server's X25519 key pair.
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    uint8_t priv[32], pub[32];
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, priv, &n);
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    EVP_PKEY_free(k);
    std::copy(pub, pub + 32, client_.PublicKey.begin());
    client_.ShortID = {0x12, 0x34, 0, 0, 0, 0, 0, 0};
    std::string b64 = utils::EncodeBase64(std::string(reinterpret_cast<char*>(priv), 32)).substr(0, 43);
    std::replace(b64.begin(), b64.end(), '+', '-');
    std::replace(b64.begin(), b64.end(), '/', '_');
    Config cfg;
    cfg.Dest = "127.0.0.1:" + std::to_string(site_->Port());
    cfg.PrivateKey = b64;
    cfg.ShortID = {"1234"};
    cfg.ServerNames = {"www.example.test"};
    cfg.MaxTimeDifference = maxTimeDifference_;
    cfg.LimitFallbackUpload = upload_;
    cfg.LimitFallbackDownload = download_;
    auto b = tunnel_ ? Build(cfg) : Builder::Build(cfg, [this](std::string address) -> rt::awaitable<Result<network::ConnPtr>> {
      if (throwNext_.exchange(false)) throw std::runtime_error("the dialer broke");
      auto colon = address.rfind(':');
      auto c = co_await network::DialTCP(rt::GetExecutor(),
                                         {boost::asio::ip::make_address(address.substr(0, colon)),
                                          static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
      if (!c.ok()) co_return c.error();
      auto rec = std::make_shared<Recording>(*c);
      lastFallback_ = rec;
      co_return network::ConnPtr(rec);
    });
    ASSERT_TRUE(b.ok()) << b.error().String();
    builder_ = *b;
    auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    port_ = (*l)->Port();
    listener_ = builder_->NewListener(*l);
    // Only authenticated clients come out of Accept; each answers "pong" and says
    // what the protocol server got.
    rt::Spawn([](network::ListenerPtr l, std::shared_ptr<std::string> kind) -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c.ok()) co_return;
        auto up = (*c)->Upstream();
        *kind = std::string(dynamic_cast<RealityConn*>(c->get()) ? "wrapper" : "raw") +
                ((*c)->ReaderReplaceable() && (*c)->WriterReplaceable() ? " replaceable" : "") +
                (dynamic_cast<tls::engine::Conn*>(up.get()) ? " over TLS" : "");
        rt::Spawn([](network::ConnPtr c) -> rt::awaitable<void> {
          std::vector<uint8_t> buf(64);
          auto r = co_await c->Read(buf);
          if (r.n > 0) {
            auto w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4));
            (void)w;
          }
          c->Close();
        }(*c));
      }
    }(listener_, accepted_));
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    site_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string Dial(const tls::RealityConfig& cfg, std::string name = "www.example.test") {
    return rt::RunSync([](uint16_t port, tls::RealityConfig cfg, std::string name) -> rt::awaitable<std::string> {
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
      if (!raw.ok()) co_return "dial";
      auto c = co_await tls::GetRealityConn(Background(), *raw, name, cfg, *tls::GetFingerprint("chrome"));
      if (!c.ok()) co_return std::string(c.error().Text());
      auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
      (void)w;
      std::vector<uint8_t> buf(64);
      auto r = co_await (*c)->Read(buf);
      char suite[16];
      std::snprintf(suite, sizeof suite, " suite %04x", (*c)->State().CipherSuite);
      co_return "read " + std::string(reinterpret_cast<const char*>(buf.data()), r.n) + suite;
    }(port_, cfg, std::move(name)));
  }
  // The record types and lengths tshark finds in the bytes a chrome client read in
  // its REALITY handshake, and in those the server read from the site meanwhile.
  std::pair<std::string, std::string> Records() {
    std::string wire = rt::RunSync([](uint16_t port, tls::RealityConfig cfg) -> rt::awaitable<std::string> {
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
      if (!raw.ok()) co_return "";
      auto rec = std::make_shared<Recording>(*raw);
      auto c = co_await tls::GetRealityConn(Background(), rec, "www.example.test", cfg, *tls::GetFingerprint("chrome"));
      (*raw)->Close();
      co_return c.ok() ? rec->read : "";
    }(port_, client_));
    const std::string fields = "-d tcp.port==443,tls -T fields -e tls.record.content_type -e tls.record.length";
    return {testsupport::Tshark(dir_ + "/", "reality", wire, "443", fields),
            testsupport::Tshark(dir_ + "/", "site", lastFallback_ ? lastFallback_->read : "", "443", fields)};
  }
  // A stream that keeps what is read from it.
  struct Recording final : network::Conn {
    explicit Recording(network::ConnPtr c) : c(std::move(c)) {}
    network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
      auto r = co_await c->Read(p);
      read.append(reinterpret_cast<const char*>(p.data()), r.n);
      co_return r;
    }
    network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return c->Write(p); }
    Error Close() override { return c->Close(); }
    network::AddrPtr LocalAddr() const override { return c->LocalAddr(); }
    network::AddrPtr RemoteAddr() const override { return c->RemoteAddr(); }
    Error SetReadDeadline(network::Time t) override { return c->SetReadDeadline(t); }
    Error SetWriteDeadline(network::Time t) override { return c->SetWriteDeadline(t); }
    network::ConnPtr c;
    std::string read;
  };
  int64_t maxTimeDifference_ = 0;  // 0: no time check (the fixture's clients pass)
  // Set: the fallback is the core's own, through this tunnel (stored by the subclass).
  std::shared_ptr<constant::InboundHandler> tunnel_;
  config::RealityLimitFallback upload_, download_;
  catest::Issued root_ = catest::MakeCA("REALITY site CA");
  catest::Issued leaf_;
  std::string dir_;
  std::unique_ptr<catest::SServer> site_;
  tls::RealityConfig client_;
  std::shared_ptr<Builder> builder_;
  std::shared_ptr<Recording> lastFallback_;
  network::ListenerPtr listener_;
  uint16_t port_ = 0;
  std::atomic<bool> throwNext_{false};
  std::shared_ptr<std::string> accepted_ = std::make_shared<std::string>();
};

TEST_F(RealityServer, OurClientIsVerifiedAndServedWithTheSitesSuite) {
  EXPECT_EQ(Dial(client_), "read pong suite 1302");
  EXPECT_EQ(*accepted_, "wrapper replaceable over TLS");
}

// An authenticated handshake shows what the site showed the server in the same
// moment: the same records, of the same lengths, as tshark reads them.
TEST_F(RealityServer, AuthenticatedFlightHasTheSitesRecordLengths) {
  if (!testsupport::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  auto [real, site] = Records();
  ASSERT_NE(site.find(",23"), std::string::npos) << site;  // protected records were seen
  EXPECT_EQ(real, site);
}

// A handshake that throws is logged with its stack and dropped; the listener goes on.
TEST_F(RealityServer, FailureInAHandshakeIsLoggedAndTheNextClientServed) {
  throwNext_ = true;
  std::string first;
  auto lines = testsupport::CaptureLogs([&] { first = Dial(client_); });
  EXPECT_EQ(first.rfind("read", 0), std::string::npos) << first;
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.rfind("reality server panic: the dialer broke\n", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(Dial(client_), "read pong suite 1302");
}

TEST_F(RealityServer, OtherClientsMeetTheRealSite) {
  const std::string port = std::to_string(port_);
  // curl over the REALITY port gets the site's page and certificate.
  std::string page = testsupport::ShOut("curl -s -m 10 --cacert " + dir_ + "/ca.pem --resolve www.example.test:" + port +
                                        ":127.0.0.1 https://www.example.test:" + port + "/ 2>&1");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
  std::string subject = testsupport::ShOut("echo | openssl s_client -connect 127.0.0.1:" + port +
                                           " -servername www.example.test 2>/dev/null | openssl x509 -noout -subject");
  EXPECT_NE(subject.find("the real site"), std::string::npos) << subject;
  // A wrong short id is relayed too: the site's certificate (trusted here) ends in the
  // fallback visit, never in a REALITY session.
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  tls::RealityConfig wrong = client_;
  wrong.ShortID[7] = 1;
  EXPECT_EQ(Dial(wrong), tls::kRealityAuthFailed);
  tls::RealityConfig otherKey = client_;
  otherKey.PublicKey[0] ^= 1;
  EXPECT_EQ(Dial(otherKey), tls::kRealityAuthFailed);
  // A name the server does not take is relayed: the site's certificate does not
  // name it either.
  EXPECT_EQ(Dial(client_, "other.example.test").rfind("tls: failed to verify certificate", 0), 0u);
  ::unsetenv("SSL_CERT_FILE");
}

// "max-time-difference" is in microseconds: 1 µs refuses a client whose time has a
// resolution of seconds (relayed to the site), while 0 above turns the check off.
class RealityTightClock : public RealityServer {
 protected:
  void SetUp() override {
    maxTimeDifference_ = 1;
    RealityServer::SetUp();
  }
};

TEST_F(RealityTightClock, ClientOutsideTheTimeWindowIsRelayed) {
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  EXPECT_EQ(Dial(client_), tls::kRealityAuthFailed);
  ::unsetenv("SSL_CERT_FILE");
}

// With limits on both directions the relay still carries the site's answer whole.
class RealityLimited : public RealityServer {
 protected:
  void SetUp() override {
    upload_ = {.AfterBytes = 512, .BytesPerSec = 4096, .BurstBytesPerSec = 0};
    download_ = {.AfterBytes = 1024, .BytesPerSec = 8192, .BurstBytesPerSec = 4096};
    RealityServer::SetUp();
  }
};

TEST_F(RealityLimited, LimitedRelayCarriesTheSite) {
  const std::string port = std::to_string(port_);
  std::string page = testsupport::ShOut("curl -s -m 20 --cacert " + dir_ + "/ca.pem --resolve www.example.test:" + port +
                                        ":127.0.0.1 https://www.example.test:" + port + "/ 2>&1");
  EXPECT_NE(page.find("</HTML>"), std::string::npos) << page;
}

}  // namespace
}  // namespace core::listener::reality

namespace core::listener::reality {
namespace {

// A tunnel that dials the destination on this host and runs the core's relay, as
// the tunnel does with DIRECT.
class SiteTunnel final : public constant::InboundHandler {
 public:
  network::awaitable<void> HandleTCPConn(network::ConnPtr in, constant::MetadataPtr m) override {
    auto out = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), m->DstPort});
    if (!out.ok()) {
      in->Close();
      co_return;
    }
    co_await net::Relay(in, *out);
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { co_return; }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

// The core's own fallback, through the tunnel: the site's answer is read over the
// in-memory pipe for a REALITY client, and a client relayed to the site is handed
// to the tunnel's relay, which moves its bytes socket to socket.
class RealityThroughTheTunnel : public RealityServer {
 protected:
  void SetUp() override {
    tunnel_ = std::make_shared<SiteTunnel>();
    inner::New(tunnel_);
    RealityServer::SetUp();
  }
  void TearDown() override {
    RealityServer::TearDown();
    inner::New(nullptr);
  }
};

TEST_F(RealityThroughTheTunnel, OurClientIsVerifiedAndOthersAreSplicedToTheSite) {
  EXPECT_EQ(Dial(client_), "read pong suite 1302");
  const std::string port = std::to_string(port_);
  const uint64_t spliced = network::GetCopyStats().spliced;
  std::string page = testsupport::ShOut("curl -s -m 10 --cacert " + dir_ + "/ca.pem --resolve www.example.test:" + port +
                                        ":127.0.0.1 https://www.example.test:" + port + "/ 2>&1");
  EXPECT_NE(page.find("s_server"), std::string::npos) << page;
  // Both directions of the relay went from the client's socket to the site's.
  EXPECT_GE(network::GetCopyStats().spliced, spliced + 2);
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  tls::RealityConfig wrong = client_;
  wrong.ShortID[7] = 1;
  EXPECT_EQ(Dial(wrong), tls::kRealityAuthFailed);
  ::unsetenv("SSL_CERT_FILE");
}

// A site that speaks first (its bytes wait in the tunnel's write on the pipe while
// the server decides) and answers the whole upload after the client's end: every
// byte arrives in order both ways, each end sees the other's half-close, and the
// handshake returns once the relay has ended.
TEST(RealityFallbackJoin, SiteSpeaksFirstAndHalfClosesPassBothWays) {
  auto site = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  rt::Spawn([](std::shared_ptr<network::TCPListener> l) -> rt::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return;
    const std::string banner = "site first\n";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(banner.data()), banner.size()));
    std::string got;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) break;
    }
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    (*c)->Close();
  }(site));
  inner::New(std::make_shared<SiteTunnel>());
  Config cfg;
  cfg.Dest = "127.0.0.1:" + std::to_string(site->Port());
  cfg.PrivateKey = utils::EncodeBase64(std::string(32, '\x07')).substr(0, 43);
  std::replace(cfg.PrivateKey.begin(), cfg.PrivateKey.end(), '+', '-');
  std::replace(cfg.PrivateKey.begin(), cfg.PrivateKey.end(), '/', '_');
  cfg.ServerNames = {"www.example.test"};
  auto server = Build(cfg);
  ASSERT_TRUE(server.ok()) << server.error().String();
  auto front = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto served = rt::SpawnFuture([](std::shared_ptr<network::TCPListener> l, std::shared_ptr<Builder> b) -> rt::awaitable<std::string> {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return "accept";
    auto s = co_await b->Handshake(*c);
    (*c)->Close();
    co_return s.ok() ? (*s ? "served" : "relayed") : std::string(s.error().Text());
  }(front, *server));

  auto cfgTls = std::make_shared<ca::TLSConfig>();
  cfgTls->ServerName = "www.example.test";
  auto hello = tls::BuildHello(*tls::GetFingerprint("chrome"), *cfgTls);
  ASSERT_TRUE(hello.ok());
  std::string upload = {22, 3, 1, static_cast<char>(hello->size() >> 8), static_cast<char>(hello->size() & 0xff)};
  upload.append(hello->begin(), hello->end());
  for (int i = 0; upload.size() < (3 << 20); i++) upload += "line " + std::to_string(i) + "\n";
  std::string got = rt::RunSync([](uint16_t port, std::string upload) -> rt::awaitable<std::string> {
    auto c = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!c.ok()) co_return "dial";
    co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(upload.data()), upload.size()));
    (void)(*c)->CloseWrite();
    std::string got;
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await (*c)->Read(b);
      got.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) break;
    }
    (*c)->Close();
    co_return got;
  }(front->Port(), upload));
  EXPECT_EQ(got.size(), upload.size() + 11);
  EXPECT_TRUE(got == "site first\n" + upload) << got.substr(0, 64);
  EXPECT_EQ(served.get(), "relayed");
  site->Close();
  front->Close();
  inner::New(nullptr);
}

}  // namespace
}  // namespace core::listener::reality
