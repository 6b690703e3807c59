// Handshakes between the core's TLS client and server records on loopback: trust
// from the store, pins, the network-time clock, client certificates, an unusable ECH list,
// and the system pool switched off by its environment variable (in a child process).
// The TLS engine's tests run these cases again with the engine's client
// (catest::SetLoopbackClient): both paths give the same answers and texts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/common/clock/clock.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/paths.h"
#include "core/component/ca/tls_openssl.h"

namespace core::ca {
namespace {

using catest::Issued;

Option With(std::function<void(Option&)> f) {
  Option o;
  f(o);
  return o;
}

struct Pki {
  Issued root = catest::MakeCA("Test Root");
  Issued inter = catest::MakeIntermediate(root, "Test Intermediate");
  Issued leaf = catest::MakeLeaf(&inter, "leaf");
};

std::shared_ptr<ServerTLSConfig> ServeChain(const Issued& leaf, const Issued& inter) {
  auto s = std::make_shared<ServerTLSConfig>();
  s->Certificates.push_back(leaf.Pair({&inter}));
  return s;
}

std::shared_ptr<TLSConfig> Client(Option opt, const std::string& serverName = "example.test") {
  auto cfg = GetTLSConfig(std::move(opt));
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  if (!cfg.ok()) return nullptr;
  (*cfg)->ServerName = serverName;
  return *cfg;
}

TEST(TlsTest, StoreTrustAddedAndReset) {
  Pki pki;
  auto server = ServeChain(pki.leaf, pki.inter);
  ResetCertificate();
  std::string read;
  Error err = catest::LoopbackHandshake(Client({}), server, &read);
  EXPECT_EQ(err.Text(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");
  EXPECT_EQ(read, "");  // nothing reached the server

  ASSERT_FALSE(AddCertificate(pki.root.CertPEM()));
  auto trusting = Client({});
  EXPECT_FALSE(catest::LoopbackHandshake(trusting, server, &read)) << "trusted root";
  EXPECT_EQ(read, "ping");

  // Another host name is refused even with the right root.
  EXPECT_EQ(catest::LoopbackHandshake(Client({}, "other.test"), server).Text(),
            "tls: failed to verify certificate: x509: certificate is not valid for other.test");

  // After a reset, new configurations no longer trust the root; the one made before does.
  ResetCertificate();
  EXPECT_TRUE(catest::LoopbackHandshake(Client({}), server));
  EXPECT_FALSE(catest::LoopbackHandshake(trusting, server));
}

TEST(TlsTest, VerificationTimeIsTheNetworkClockAtEachHandshake) {
  Pki pki;
  auto server = ServeChain(pki.leaf, pki.inter);
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(pki.root.CertPEM()));
  auto cfg = Client({});
  clock::FakeClock fake(clock::WallTime(std::chrono::duration_cast<clock::Duration>(
      std::chrono::system_clock::now().time_since_epoch())));
  clock::ScopedClock scoped(&fake);
  EXPECT_FALSE(catest::LoopbackHandshake(cfg, server));
  fake.Advance(std::chrono::hours(48));  // past the leaf's end
  EXPECT_EQ(catest::LoopbackHandshake(cfg, server).Text(),
            "tls: failed to verify certificate: x509: certificate has expired or is not yet valid");
}

TEST(TlsTest, PinOnLeafAcceptsItAsItIs) {
  Pki pki;
  catest::LeafOptions expired;
  expired.dnsNames = {"elsewhere.test"};
  expired.notBefore = std::chrono::hours(-72);
  expired.notAfter = std::chrono::hours(-48);
  Issued old = catest::MakeLeaf(&pki.inter, "old", expired);
  auto server = ServeChain(old, pki.inter);
  ResetCertificate();

  std::string read;
  auto pinned = Client(With([&](Option& o) { o.Fingerprint = CalculateFingerprint(old.DER()); }));
  EXPECT_FALSE(catest::LoopbackHandshake(pinned, server, &read));
  EXPECT_EQ(read, "ping");

  auto wrong = Client(With([&](Option& o) { o.Fingerprint = CalculateFingerprint(pki.leaf.DER()); }));
  EXPECT_EQ(catest::LoopbackHandshake(wrong, server, &read).Text(), "certificate fingerprints do not match");
  EXPECT_EQ(read, "");
}

TEST(TlsTest, PinOnIntermediateVerifiesTheLeaf) {
  Pki pki;
  ResetCertificate();  // the store does not trust the root: the pin alone decides
  auto pin = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(pki.inter.DER()); });

  EXPECT_FALSE(catest::LoopbackHandshake(Client(pin), ServeChain(pki.leaf, pki.inter)));
  EXPECT_EQ(catest::LoopbackHandshake(Client(pin, "other.test"), ServeChain(pki.leaf, pki.inter)).Text(),
            "x509: certificate is not valid for other.test");

  catest::LeafOptions expired;
  expired.notBefore = std::chrono::hours(-72);
  expired.notAfter = std::chrono::hours(-48);
  Issued old = catest::MakeLeaf(&pki.inter, "old", expired);
  EXPECT_EQ(catest::LoopbackHandshake(Client(pin), ServeChain(old, pki.inter)).Text(),
            "x509: certificate has expired or is not yet valid");

  // A leaf of another authority that merely sends the pinned certificate along.
  Issued otherRoot = catest::MakeCA("Other");
  Issued stranger = catest::MakeLeaf(&otherRoot, "stranger");
  EXPECT_EQ(catest::LoopbackHandshake(Client(pin), ServeChain(stranger, pki.inter)).Text(),
            "x509: certificate signed by unknown authority");

  // The root is not sent by the server, so a pin on it matches nothing.
  auto rootPin = With([&](Option& o) { o.Fingerprint = CalculateFingerprint(pki.root.DER()); });
  EXPECT_EQ(catest::LoopbackHandshake(Client(rootPin), ServeChain(pki.leaf, pki.inter)).Text(),
            "certificate fingerprints do not match");
}

TEST(TlsTest, ClientCertificateWhenTheServerAsks) {
  Pki pki;
  catest::LeafOptions co;
  co.clientAuth = true;
  Issued client = catest::MakeLeaf(&pki.inter, "client", co);
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(pki.root.CertPEM()));
  auto server = ServeChain(pki.leaf, pki.inter);
  server->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  server->ClientCAs = CertPool::New();
  server->ClientCAs->AddCert(pki.inter.cert);

  std::string read;
  auto with = Client(With([&](Option& o) {
    o.Certificate = client.CertPEM();
    o.PrivateKey = client.KeyPEM();
  }));
  EXPECT_FALSE(catest::LoopbackHandshake(with, server, &read));
  EXPECT_EQ(read, "ping");

  // Without one the server refuses; the client may only notice on its first read
  // in TLS 1.3, but the server never accepts the bytes.
  catest::LoopbackHandshake(Client({}), server, &read);
  EXPECT_EQ(read, "");
}

// An ECH configuration is never dropped silently: the OpenSSL layer refuses ECH; the
// engine runs it, so a list it cannot use (here one configuration with no body) fails
// on the client, before a hello goes out, never falling back to the name in the clear.
TEST(TlsTest, EchConfigurationIsNeverDroppedSilently) {
  Pki pki;
  ResetCertificate();
  ASSERT_FALSE(AddCertificate(pki.root.CertPEM()));
  auto cfg = Client({});
  cfg->EncryptedClientHelloConfigList = std::string("\x00\x04\xfe\x0d\x00\x00", 6);
  std::string read;
  Error err = catest::LoopbackHandshake(cfg, ServeChain(pki.leaf, pki.inter), &read);
  if (catest::LoopbackClientName() == "openssl") {
    EXPECT_TRUE(Is(err, ErrECHUnsupported)) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), "tls: malformed ECHConfig, invalid config_id field");
  }
  EXPECT_EQ(read, "");
}

TEST(TlsTest, MissingServerName) {
  const std::string want = "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config";
  auto cfg = std::make_shared<TLSConfig>();
  if (catest::LoopbackClientName() == "openssl") {
    auto ssl = NewClientSSL(cfg);
    ASSERT_FALSE(ssl.ok());
    EXPECT_EQ(ssl.error().Text(), want);
  }
  Pki pki;
  std::string read;
  EXPECT_EQ(catest::LoopbackHandshake(cfg, ServeChain(pki.leaf, pki.inter), &read).Text(), want);
  EXPECT_EQ(read, "");
}

TEST(TlsTest, ConnectionsOfOneRecordShareOneContext) {
  if (catest::LoopbackClientName() != "openssl") GTEST_SKIP() << "the OpenSSL layer's contexts";
  auto record = [](const char* name, uint16_t maxVersion) {
    auto cfg = std::make_shared<TLSConfig>();
    cfg->ServerName = name;
    cfg->MaxVersion = maxVersion;
    return cfg;
  };
  auto a = record("a.example", 0);
  auto b = record("b.example", kVersionTLS12);
  auto a1 = NewClientSSL(a), a2 = NewClientSSL(a), b1 = NewClientSSL(b);
  ASSERT_TRUE(a1.ok() && a2.ok() && b1.ok());
  EXPECT_EQ(SSL_get_SSL_CTX(a1->get()), SSL_get_SSL_CTX(a2->get()));
  EXPECT_NE(SSL_get_SSL_CTX(a1->get()), SSL_get_SSL_CTX(b1->get()));
  // Each connection still carries its own record's settings.
  EXPECT_EQ(SSL_get_max_proto_version(b1->get()), kVersionTLS12);
  EXPECT_EQ(SSL_get_max_proto_version(a1->get()), kVersionTLS13);
  // Records that go take their contexts with them, however many come and go.
  size_t kept = ClientContextCount();
  for (int i = 0; i < 300; ++i) {
    auto gone = record("c.example", 0);
    ASSERT_TRUE(NewClientSSL(gone).ok());
  }
  EXPECT_LE(ClientContextCount(), kept);
}

// ---- the system pool and DISABLE_SYSTEM_CA, in child processes ----

// Runs this binary again with one test selected and extra environment.
int RunChild(const std::string& test, const std::vector<std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISABLE_SYSTEM_CA");
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    ::setenv("CA_TEST_CHILD", "1", 1);
    std::string filter = "--gtest_filter=" + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child: a server whose root is the "system" bundle (SSL_CERT_FILE). Expects
// CHILD_WANT_STORE to say whether the store's pool trusts it.
TEST(SystemPoolChild, Check) {
  if (std::getenv("CA_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of SystemPool tests";
  const std::string dir = std::getenv("CHILD_DIR");
  auto pair = X509KeyPair(ReadSmallFile(dir + "/leaf.pem").value(), ReadSmallFile(dir + "/leaf.key").value());
  ASSERT_TRUE(pair.ok());
  auto server = std::make_shared<ServerTLSConfig>();
  server->Certificates.push_back(*pair);
  const bool wantStore = std::string(std::getenv("CHILD_WANT_STORE")) == "1";
  EXPECT_EQ(!catest::LoopbackHandshake(Client({}), server), wantStore);
  // Zero trust always uses the system's roots.
  EXPECT_FALSE(catest::LoopbackHandshake(Client(With([](Option& o) { o.ZeroTrust = true; })), server));
}

TEST(SystemPool, DisabledByEnvironment) {
  const std::string dir = catest::TempDir("syspool");
  Issued root = catest::MakeCA("System Root");
  Issued leaf = catest::MakeLeaf(&root, "leaf");
  catest::WriteFile(dir + "/root.pem", root.CertPEM());
  catest::WriteFile(dir + "/leaf.pem", leaf.CertPEM());
  catest::WriteFile(dir + "/leaf.key", leaf.KeyPEM());
  const std::string common[] = {"SSL_CERT_FILE=" + dir + "/root.pem", "CHILD_DIR=" + dir};
  struct Case {
    const char* value;  // of DISABLE_SYSTEM_CA, or null for unset
    const char* wantStore;
  } cases[] = {{nullptr, "1"}, {"true", "0"}, {"1", "0"}, {"True", "0"}, {"yes", "1"}, {"0", "1"}, {"", "1"}};
  for (const Case& c : cases) {
    std::vector<std::string> env(std::begin(common), std::end(common));
    env.push_back(std::string("CHILD_WANT_STORE=") + c.wantStore);
    if (c.value != nullptr) env.push_back(std::string("DISABLE_SYSTEM_CA=") + c.value);
    EXPECT_EQ(RunChild("SystemPoolChild.Check", env), 0) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace core::ca
