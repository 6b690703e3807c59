// The REALITY client against a REALITY server made in the test on the engine's
// server: the session id opens to 1, 8, 2, the time and the short id under the key
// the server derives; a certificate with the HMAC proof is taken; a website's own
// certificate (valid under the roots) ends in the fallback visit; an Ed25519
// certificate without the proof and outside the roots is a verification error.
#include "core/component/tls/reality.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/common/network/socket.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/testing.h"
#include "core/ntp/ntp.h"
#include "tests/support/nginx.h"

namespace core::tls {
namespace {
namespace rt = core::runtime;
using engine::Bytes;
using engine::ByteView;

// Holds the server's long-term X25519 pair: tests copy `pub` into the client's config, and
// ServeOnce calls Shared to reach the same secret from the other side. The struct owns `key` and
// frees it in its destructor, so pass it by reference or pointer; a copy would free the same key
// twice.
struct Server {
  EVP_PKEY* key = nullptr;  // X25519
  Bytes pub;
  Server() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
    pub.resize(32);
    // `n` goes in as the room in the buffer and comes back as the length written; a raw X25519 key
    // is 32 bytes.
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
  }
  ~Server() { EVP_PKEY_free(key); }
  // Server half of the key agreement: `peer` is the raw public key from the client's key share,
  // and the derived secret is the input to RealityAuthKey. The peer can be set only after
  // derive_init.
  Bytes Shared(ByteView peer) const {
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    Bytes out(32);
    size_t n = 32;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, p);
    EVP_PKEY_derive(c, out.data(), &n);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
    return out;
  }
};

// An Ed25519 certificate whose signature field is replaced by `sig` (the proof, or
// anything else).
ca::CertificateRef Ed25519Cert(const std::function<Bytes(ByteView pub)>& sig) {
  // Builds and signs an ordinary self-made certificate first, then overwrites the signature, so
  // that everything except the signature is well formed.
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, which leaves the dates out of the test's result.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  // Ed25519 takes no separate digest, hence the null. Signing also fills in the algorithm fields
  // and creates the bit string that is replaced below.
  X509_sign(x, k, nullptr);
  uint8_t raw[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, raw, &n);
  // The callback gets the raw public key because the proof is computed over it, so it can run only
  // once the key pair exists.
  Bytes s = sig(ByteView(raw, 32));
  const ASN1_BIT_STRING* cs = nullptr;
  X509_get0_signature(&cs, nullptr, x);
  // X509_get0_signature hands out a pointer into `x`, so writing through it changes the
  // certificate in place. Both callers supply 64 bytes, the length of a real Ed25519 signature.
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(cs), s.data(), static_cast<int>(s.size()));
  // Re-read from DER so that nothing cached holds the old signature.
  uint8_t* der = nullptr;
  int len = i2d_X509(x, &der);
  // d2i_X509 moves the pointer it is given, so it gets `p` and `der` keeps the address to free.
  const uint8_t* p = der;
  X509* y = d2i_X509(nullptr, &p, len);
  OPENSSL_free(der);
  X509_free(x);
  auto cert = std::make_shared<ca::Certificate>();
  cert->Chain = {ca::AdoptX509(y)};
  // `k` is not freed here: the certificate takes over this reference, while `x` held one of its
  // own.
  cert->PrivateKey = ca::PkeyRef(k, EVP_PKEY_free);
  return cert;
}

// Fields stay empty for steps that were not reached or failed, so tests check the contents to
// learn how far the server got.
struct Seen {
  Bytes plain;            // the opened session id
  std::string afterHandshake;  // what the client sent after the handshake
  std::string err;
};

// Accepts one connection: reads the hello, derives the key and opens the session id,
// then serves `cert(authKey)` on the engine's server and reads what comes.
Seen ServeOnce(std::shared_ptr<network::TCPListener> l, const Server& s,
               std::function<ca::CertificateRef(const Bytes& authKey)> cert) {
  // The coroutine takes its values as parameters, not captures: parameters are kept in the
  // coroutine frame, while captures live in the lambda object. `s` is a plain pointer, valid
  // because the caller's Server outlives this blocking call.
  return rt::RunSync([](std::shared_ptr<network::TCPListener> l, const Server* s,
                        std::function<ca::CertificateRef(const Bytes&)> cert) -> rt::awaitable<Seen> {
    Seen seen;
    auto c = co_await l->Accept();
    if (!c.ok()) co_return seen;
    Bytes rec(16384 + 5);
    size_t have = 0;
    // Reads until one whole record is in. The first test keeps the length bytes from being used
    // before the 5-byte header has arrived; they are big-endian, so 2 and 0 give 2 << 8 | 0 = 512
    // and the loop runs until 517 bytes are there.
    while (have < 5 || have < 5 + (size_t{rec[3]} << 8 | rec[4])) {
      auto r = co_await (*c)->Read(std::span<uint8_t>(rec.data() + have, rec.size() - have));
      have += r.n;
      if (r.err) break;
    }
    rec.resize(have);
    // Drops the record header but keeps the 4-byte handshake header, since the sealing covers the
    // whole ClientHello message; only the parser below skips those 4 bytes.
    ByteView hello = ByteView(rec).subspan(5);
    auto ch = engine::ParseClientHello(hello.subspan(4));
    if (!ch.ok()) co_return seen;
    Bytes peer;
    // Shares of other groups are passed over, as the server's static key can only be combined with
    // an X25519 one.
    for (auto& [g, share] : ch->KeyShares) {
      if (g == engine::kGroupX25519) peer = share;
    }
    auto authKey = RealityAuthKey(s->Shared(peer), ch->Random);
    // The 32-byte session id is 16 bytes of ciphertext and the 16-byte GCM tag, so a successful
    // open yields 16 bytes.
    auto plain = RealityOpen(*authKey, Bytes(hello.begin(), hello.end()), ch->SessionID);
    // A failed open does not stop the handshake; it shows only as an empty `plain`.
    if (plain.ok()) seen.plain = *plain;
    auto cfg = std::make_shared<ca::ServerTLSConfig>();
    // The certificate is made per connection, after the key is known, because the proof depends on
    // that key.
    cfg->Certificates = {cert(*authKey)};
    engine::ServerOptions opts;
    // The hello has already been taken off the socket, so the engine must be given those bytes,
    // record header included, or it would wait for a hello that never comes.
    opts.Buffered = rec;
    opts.AnySignatureScheme = true;
    auto t = co_await engine::Server(Background(), *c, cfg, std::move(opts));
    if (!t.ok()) {
      seen.err = std::string(t.error().Text());
      co_return seen;
    }
    std::vector<uint8_t> buf(4096);
    // One read is enough for the tests' short expectations. If the client closes without sending,
    // `r.n` is 0 and `afterHandshake` stays empty.
    auto r = co_await (*t)->Read(buf);
    seen.afterHandshake.assign(reinterpret_cast<const char*>(buf.data()), r.n);
    co_return seen;
  }(std::move(l), &s, std::move(cert)));
}

class RealityClient : public ::testing::Test {
 protected:
  // Runs the client side to its end and returns either its error or "ok". The ping goes out only
  // on an accepted connection.
  std::pair<Error, std::string> Dial(uint16_t port, const RealityConfig& cfg, bool ping) {
    return rt::RunSync([](uint16_t port, RealityConfig cfg, bool ping) -> rt::awaitable<std::pair<Error, std::string>> {
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
      if (!raw.ok()) co_return std::pair<Error, std::string>{raw.error(), ""};
      auto c = co_await GetRealityConn(Background(), *raw, "www.example.test", cfg, *GetFingerprint("chrome"));
      if (!c.ok()) co_return std::pair<Error, std::string>{c.error(), ""};
      if (ping) {
        auto w = co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4));
        (void)w;
      }
      co_return std::pair<Error, std::string>{Error(), "ok"};
    }(port, cfg, ping));
  }
  Server server_;
};

TEST_F(RealityClient, ProofIsTakenAndTheSessionIdCarriesTimeAndShortId) {
  // Port 0 lets the system pick a free port, read back through Port(). Listening starts before the
  // server thread does, so the dial cannot come too early.
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l.ok());
  RealityConfig cfg;
  std::copy(server_.pub.begin(), server_.pub.end(), cfg.PublicKey.begin());
  cfg.ShortID = {1, 2, 3, 4, 5, 6, 7, 8};
  Seen seen;
  // ServeOnce and Dial both block until their side is done, so the server needs a thread of its
  // own. `seen` may be read only after the join.
  std::thread t([&] {
    seen = ServeOnce(*l, server_, [](const Bytes& authKey) {
      return Ed25519Cert([&](ByteView pub) { return engine::Hmac(EVP_sha512(), authKey, pub); });
    });
  });
  auto [err, out] = Dial((*l)->Port(), cfg, true);
  t.join();
  ASSERT_FALSE(err) << err.String();
  EXPECT_EQ(seen.afterHandshake, "ping");
  ASSERT_EQ(seen.plain.size(), 16u);
  EXPECT_EQ(Bytes(seen.plain.begin(), seen.plain.begin() + 3), (Bytes{1, 8, 2}));
  // Bytes 4 to 7 hold the seconds in big-endian order: 0, 0, 1, 2 would be 258. Byte 3 is not
  // checked.
  uint32_t t32 = static_cast<uint32_t>(seen.plain[4]) << 24 | seen.plain[5] << 16 | seen.plain[6] << 8 | seen.plain[7];
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  // The session id has room for 32 bits of the time, so the clock is cut to its low 32 bits before
  // comparing; 5 seconds allow for a slow run.
  EXPECT_LE(std::llabs(static_cast<int64_t>(t32) - (now & 0xffffffff)), 5);
  EXPECT_EQ(Bytes(seen.plain.begin() + 8, seen.plain.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(RealityClient, WebsiteCertificateEndsInTheFallbackVisit) {
  const std::string dir = catest::TempDir("reality");
  auto root = catest::MakeCA("REALITY test CA");
  catest::LeafOptions o;
  o.dnsNames = {"www.example.test"};
  auto leaf = catest::MakeLeaf(&root, "site", o);
  // Making this root trusted is what separates this case from the bad-proof one: the leaf
  // verifies, so the client makes the visit. The variable is set before the server thread starts
  // and removed after it is joined.
  catest::WriteFile(dir + "/ca.pem", root.CertPEM());
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l.ok());
  RealityConfig cfg;
  std::copy(server_.pub.begin(), server_.pub.end(), cfg.PublicKey.begin());
  Seen seen;
  std::thread t([&] { seen = ServeOnce(*l, server_, [&](const Bytes&) { return leaf.Pair({&root}); }); });
  auto [err, out] = Dial((*l)->Port(), cfg, false);
  t.join();
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), kRealityAuthFailed);
  // The visit speaks HTTP/2 on the connection: its preface first.
  EXPECT_EQ(seen.afterHandshake.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0), 0u) << seen.afterHandshake;
}

TEST_F(RealityClient, BadProofOutsideTheRootsIsAVerificationError) {
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l.ok());
  RealityConfig cfg;
  std::copy(server_.pub.begin(), server_.pub.end(), cfg.PublicKey.begin());
  Seen seen;
  std::thread t([&] {
    // The signature has the length of a real proof but the wrong content, so only the comparison
    // can reject it.
    seen = ServeOnce(*l, server_, [](const Bytes&) { return Ed25519Cert([](ByteView) { return Bytes(64, 7); }); });
  });
  auto [err, out] = Dial((*l)->Port(), cfg, false);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String().rfind("tls: failed to verify certificate", 0), 0u) << err.String();
  // No visit follows a verification error, so the server gets no application data.
  EXPECT_TRUE(seen.afterHandshake.empty());
}

// A hello without a usable key share is tried again up to four times, then fails:
// with no share at all (a randomized profile that stops at TLS 1.2) "nil
// keyShareKeys", with only a P-256 share "nil ecdheKey"; nothing ever goes out.
TEST(RealityClientAttempts, NoUsableKeyShareFailsWithoutSendingAByte) {
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l.ok());
  struct Case {
    double tls13, p256;
    std::string err;
  };
  // Weights of 0 and 1 leave nothing to chance, so each case reaches its own error on every run.
  for (const Case& c : {Case{0, 0, "nil keyShareKeys"}, Case{1, 1, "nil ecdheKey"}}) {
    SCOPED_TRACE(c.err);
    RandomizedWeights w = DefaultWeights();
    w.TLSVersMax_Set_VersionTLS13 = c.tls13;
    w.CurveIDs_Append_X25519MLKEM768 = 0;
    w.FirstKeyShare_Set_CurveP256 = c.p256;
    const ClientHelloID id{"Randomized", "0", 7, w};
    auto [err, received] = rt::RunSync([](std::shared_ptr<network::TCPListener> l,
                                          ClientHelloID id) -> rt::awaitable<std::pair<std::string, size_t>> {
      // Both ends fit in one coroutine because the listener's backlog completes the connection
      // before Accept is called.
      auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), l->Port()});
      auto peer = co_await l->Accept();
      if (!raw.ok() || !peer.ok()) co_return std::pair<std::string, size_t>{"dial", 0};
      auto c = co_await GetRealityConn(Background(), *raw, "www.example.test", RealityConfig{}, id);
      (*raw)->Close();
      std::vector<uint8_t> buf(4096);
      size_t n = 0;
      // Counts everything the client sent up to the end of the stream. The close just above is
      // what ends this loop; without it the read would keep waiting.
      for (;;) {
        auto r = co_await (*peer)->Read(buf);
        n += r.n;
        if (r.err) break;
      }
      co_return std::pair<std::string, size_t>{c.ok() ? "ok" : std::string(c.error().Text()), n};
    }(*l, id));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(received, 0u);
  }
}

// Our client at nginx itself (its certificate trusted through SSL_CERT_FILE): no
// proof, so "REALITY authentication failed", and nginx logs the browser's HTTP/2 GET
// of the site with the Chrome User-Agent and the 30 to 61 "0" padding cookie.
TEST(RealityAtARealSite, NginxSeesTheFallbackVisit) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  const std::string dir = catest::TempDir("reality-nginx");
  auto root = catest::MakeCA("REALITY nginx CA");
  catest::LeafOptions o;
  o.dnsNames = {"www.example.test"};
  auto leaf = catest::MakeLeaf(&root, "nginx", o);
  // nginx runs as its own process and reads its certificate and key from files.
  catest::WriteFile(dir + "/leaf.pem", leaf.CertPEM());
  catest::WriteFile(dir + "/leaf.key", leaf.KeyPEM());
  catest::WriteFile(dir + "/ca.pem", root.CertPEM());
  testsupport::Nginx web;
  const uint16_t port = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(port) + " ssl http2; ssl_certificate " + dir +
                            "/leaf.pem; ssl_certificate_key " + dir + "/leaf.key; location / { return 200 ok; } }\n",
                        "$server_protocol $request_method $request_uri [$http_user_agent] [$http_cookie]"));
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  Server server;  // a key nginx knows nothing of
  RealityConfig cfg;
  std::copy(server.pub.begin(), server.pub.end(), cfg.PublicKey.begin());
  auto err = rt::RunSync([](uint16_t port, RealityConfig cfg) -> rt::awaitable<Error> {
    auto raw = co_await network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!raw.ok()) co_return raw.error();
    auto c = co_await GetRealityConn(Background(), *raw, "www.example.test", cfg, *GetFingerprint("chrome"));
    co_return c.ok() ? Error() : c.error();
  }(port, cfg));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), kRealityAuthFailed);
  auto log = web.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("HTTP/2.0 GET / [Chrome] [padding=", 0), 0u) << log[0];
  // Takes off what stands before the zeros, the 8 characters of "padding=" and the closing
  // bracket. With "padding=" at 25 and a line of 64 characters, 64 - 25 - 8 - 1 = 30.
  size_t zeros = log[0].size() - log[0].find("padding=") - 8 - 1;
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  // The first character that is not a zero must be the last one of the line, the bracket, so the
  // cookie holds nothing but zeros.
  EXPECT_EQ(log[0].find_first_not_of('0', log[0].find("padding=") + 8), log[0].size() - 1) << log[0];
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::tls
