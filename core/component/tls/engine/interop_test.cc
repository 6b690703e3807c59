// The engine's client against a real TLS 1.3 server: openssl s_server on loopback.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/tls/engine/compress.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/testing.h"
#include "core/component/tls/tls.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/own_netns.h"
#include "tests/support/wait.h"

namespace core::tls::engine {
namespace {
namespace rt = core::runtime;
using network::testing::Bytes;

// This binary and every peer it starts share a loopback of their own.
[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

// Lets a call to Talk carry a hand-made hello in its last argument. The other options keep their
// defaults, so a test that also needs a session cache or a hook fills in ClientOptions itself.
ClientOptions WithSpec(ClientHelloSpec spec) {
  ClientOptions o;
  o.Spec = std::move(spec);
  return o;
}

// Fixture for runs against a separate server process. GoogleTest builds a new fixture per test, so
// the CA, the leaf and the temporary directory are not shared between tests. The usual path is
// Serve to start the peer, Config for a client that trusts root_, Dial for the TCP connection, and
// Talk for the handshake and one request; the test then checks the Exchange it gets back. Tests
// that need the connection itself call Client directly.
class SServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("engine");
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
  }
  // Also removes what tests add to the directory later, such as rsa.pem, rsa.key and ca.pem.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts s_server with the fixture's leaf unless a certificate and key are given. The two fall
  // back separately, so pass both or neither: one alone would be paired with the other half of the
  // leaf. Serve({"-rev"}) runs with -tls1_3, -cert, -key and then -rev.
  std::unique_ptr<catest::SServer> Serve(std::vector<std::string> extra, const std::string& cert = "",
                                         const std::string& key = "") {
    // TLS 1.3 only unless the arguments name a version.
    bool version = std::any_of(extra.begin(), extra.end(),
                               [](const std::string& a) { return a.rfind("-tls1", 0) == 0 || a.rfind("-no_tls", 0) == 0; });
    std::vector<std::string> args = {"-cert", cert.empty() ? dir_ + "/leaf.pem" : cert, "-key",
                                     key.empty() ? dir_ + "/leaf.key" : key};
    // The prefix test above also matches the -no_tls switches, so an argument such as -no_tls1_1
    // leaves the server open to both 1.2 and 1.3.
    if (!version) args.insert(args.begin(), "-tls1_3");
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<catest::SServer>(args);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this method
    // returns one. A failed start is recorded and the test goes on.
    EXPECT_TRUE(s->Ok());
    return s;
  }

  // Builds a new config per call, so a test may edit its copy without touching another
  // connection's. The name is both sent to the server and checked against the certificate, which
  // is issued for example.test; another name needs InsecureSkipVerify or a caller's own chain
  // check to get through.
  std::shared_ptr<ca::TLSConfig> Config(const std::string& name = "example.test") {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = name;
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root_.cert);
    return c;
  }

  // Blocks until the connection is up. A failed dial is recorded as a test failure and yields
  // null.
  static network::ConnPtr Dial(int port) {
    auto c = rt::RunSync(network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                               static_cast<uint16_t>(port)}));
    EXPECT_TRUE(c.ok());
    return c.ok() ? network::ConnPtr(*c) : nullptr;
  }

  // Handshakes, sends `request` and reads until the server closes or `until` is seen.
  struct Exchange {
    // Set by a failed handshake, write or read. An orderly end of the stream leaves it empty, so a
    // reply that stopped short of the awaited text has to be caught by looking at `reply`.
    Error err;
    std::string reply;
    // Taken right after the handshake, before the request is written. It keeps its default values
    // when the handshake failed.
    ConnectionState state;
  };
  // Handshake, write and read errors all land in the same `err`, so a test need not know at which
  // step a refusal shows up. That matters in TLS 1.3, where the client may finish its side before
  // the server has judged the client's certificate.
  static Exchange Talk(network::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> cfg, std::string request,
                       std::string until, ClientOptions opts = {}) {
    // The coroutine takes its state as by-value parameters, which are copied into its frame.
    // Lambda captures would live in the closure object instead and have to outlive each
    // suspension.
    return rt::RunSync([](network::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> cfg, std::string request,
                          std::string until, ClientOptions opts) -> rt::awaitable<Exchange> {
      Exchange ex;
      auto c = co_await Client(Background(), raw, cfg, std::move(opts));
      if (!c.ok()) {
        ex.err = c.error();
        co_return ex;
      }
      ex.state = (*c)->State();
      auto w = co_await (*c)->Write(Bytes(request));
      if (w.err) {
        ex.err = w.err;
        co_return ex;
      }
      std::vector<uint8_t> buf(4096);
      // Searches the whole reply after each read, so the awaited text is found even when it is
      // split between two records. An empty `until` matches at once and nothing is read.
      while (ex.reply.find(until) == std::string::npos) {
        auto r = co_await (*c)->Read(buf);
        // Appended before the error is looked at, since a read may return its last bytes together
        // with the end of the stream.
        ex.reply.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          // A server that closes after its reply is the normal end for the HTTP/1.0 requests, so
          // EOF is not reported.
          if (!Is(r.err, ErrEOF)) ex.err = r.err;
          break;
        }
      }
      (*c)->Close();
      co_return ex;
    }(std::move(raw), std::move(cfg), std::move(request), std::move(until), std::move(opts)));
  }

  // A self-signed RSA certificate for example.test (key in rsa.key), and a client
  // that trusts it.
  std::string RsaCert() {
    std::string cert = dir_ + "/rsa.pem";
    // The first call generates the pair and later ones reuse it, so the server and RsaConfig see
    // the same certificate within a test. rsa.key exists only after this has run.
    if (!std::filesystem::exists(cert)) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/rsa.key -out " + cert +
                        " -days 1 -subj /CN=example.test -addext subjectAltName=DNS:example.test 2>/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return cert;
  }
  std::shared_ptr<ca::TLSConfig> RsaConfig() {
    auto cfg = Config();
    // Replaces the pool that Config filled: the certificate is self-signed, so it is its own root
    // and root_ has no part in it.
    cfg->RootCAs = ca::CertPool::New();
    std::ifstream f(RsaCert());
    std::string pem(std::istreambuf_iterator<char>(f), {});
    EXPECT_TRUE(cfg->RootCAs->AppendCertsFromPEM(pem));
    return cfg;
  }

  std::string dir_;
  catest::Issued root_ = catest::MakeCA("Engine Root");
  // Must stay below root_: members are initialised in the order of their declaration, and this one
  // is signed with the root's key.
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "example.test");
};

// Limits the server to one TLS 1.3 suite at a time. A reversed line in the reply shows that the
// server decrypted the request and the client decrypted an answer that differs from what it sent.
TEST_F(SServerTest, EverySuiteCarriesDataBothWays) {
  for (std::string suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    // -rev answers each line reversed.
    auto server = Serve({"-rev", "-ciphersuites", suite});
    auto cfg = Config();
    auto ex = Talk(Dial(server->Port()), cfg, "hello engine\n", "enigne olleh");
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_NE(ex.reply.find("enigne olleh"), std::string::npos) << ex.reply;
    EXPECT_EQ(SuiteByID(ex.state.CipherSuite)->name, suite);
    EXPECT_EQ(ex.state.Group, kGroupX25519);
    // The server is given the leaf only, and the root is not part of what it sends.
    EXPECT_EQ(ex.state.PeerCertificates.size(), 1u);
  }
}

// Checks the negotiated values from both ends: the state as the client recorded it, and the status
// page as OpenSSL saw the same connection. The server lists h2 first, but the client offers only
// http/1.1, so that is the common choice.
TEST_F(SServerTest, LargeWritesAndAlpnThroughTheStatusPage) {
  auto server = Serve({"-www", "-alpn", "h2,http/1.1"});
  auto cfg = Config();
  cfg->NextProtos = {"http/1.1"};
  // A request larger than one record, split by the engine and read whole by OpenSSL.
  std::string request = "GET / HTTP/1.0\r\nX-Fill: " + std::string(40000, 'a') + "\r\n\r\n";
  // The request is 40028 bytes. At 16384 bytes of plaintext to a record that takes at least three:
  // two full ones and 7260 bytes.
  auto ex = Talk(Dial(server->Port()), cfg, request, "</HTML>");
  ASSERT_FALSE(ex.err) << ex.err.Text();
  EXPECT_EQ(ex.state.NegotiatedProtocol, "http/1.1");
  EXPECT_NE(ex.reply.find("TLSv1.3"), std::string::npos) << ex.reply.substr(0, 400);
  EXPECT_NE(ex.reply.find("TLS_AES_128_GCM_SHA256"), std::string::npos);
}

// Counts the handshake records (ClientHellos) the client sends.
class HelloCounter final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    // 22 is the handshake content type. Only the first byte of each write is looked at, so a hello
    // behind another record in the same write would not count. The count means hellos only in TLS
    // 1.3, where the client's later handshake messages travel in records of type 23; in 1.2 its
    // key exchange is type 22 too.
    if (!p.empty() && p[0] == 22) ++hellos;
    co_return co_await ConnWrapper::Write(p);
  }
  std::atomic<int> hellos{0};
};

// Reaches each group by two paths and tells them apart by the number of hellos: one when the spec
// already shares the server's group, two when the server has to ask for it. Without the count, a
// needless retry on the direct path would go unnoticed.
TEST_F(SServerTest, NistKeySharesFromASpecAndAfterAHelloRetryRequest) {
  for (auto [name, group] : {std::pair{"P-256", kGroupP256}, std::pair{"P-384", kGroupP384},
                             std::pair{"P-521", kGroupP521}}) {
    SCOPED_TRACE(name);
    auto server = Serve({"-rev", "-groups", name});
    auto cfg = Config();
    ClientHelloSpec spec = DefaultClientHelloSpec(*cfg);
    // Changes only the share. The list of offered groups stays the default one.
    spec.KeyShareGroups = {group};
    auto direct = std::make_shared<HelloCounter>(Dial(server->Port()));
    auto ex = Talk(direct, cfg, "abc\n", "cba", WithSpec(spec));
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.Group, group);
    EXPECT_EQ(direct->hellos.load(), 1);
    // With only an X25519 share the server asks for its group in a HelloRetryRequest,
    // and the second hello carries it.
    auto retried = std::make_shared<HelloCounter>(Dial(server->Port()));
    auto hrr = Talk(retried, cfg, "abc\n", "cba");
    ASSERT_FALSE(hrr.err) << hrr.err.Text();
    EXPECT_EQ(hrr.state.Group, group);
    EXPECT_EQ(retried->hellos.load(), 2);
  }
  // Every suite after a retry (the message_hash takes the suite's hash).
  for (std::string suite : {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    auto server = Serve({"-rev", "-groups", "P-256", "-ciphersuites", suite});
    // The retry comes from -groups P-256 against a default hello that shares X25519 only. The
    // handshake completes only if both sides hash the replaced first hello in the same way, here
    // with SHA-384 for the first suite and SHA-256 for the second.
    auto ex = Talk(Dial(server->Port()), Config(), "retry\n", "yrter");
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(SuiteByID(ex.state.CipherSuite)->name, suite);
  }
}

TEST_F(SServerTest, FiniteFieldGroupsFromASpecAndAfterAHelloRetryRequest) {
  for (auto [name, group] : {std::pair{"ffdhe2048", kGroupFFDHE2048}, std::pair{"ffdhe3072", kGroupFFDHE3072}}) {
    SCOPED_TRACE(name);
    auto server = Serve({"-rev", "-groups", name});
    auto cfg = Config();
    ClientHelloSpec spec = DefaultClientHelloSpec(*cfg);
    // The finite-field group has to be listed here as well as shared. In the second half it is
    // offered without a share, and a retry naming a group outside this list is refused by the
    // client, as BadAnswersToTheHelloAreClearErrors checks.
    spec.Groups = {kGroupX25519, group};
    spec.KeyShareGroups = {group};
    auto ex = Talk(Dial(server->Port()), cfg, "abc\n", "cba", WithSpec(spec));
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.Group, group);
    // Same offer, but the only share is one the server does not take, which forces the retry.
    spec.KeyShareGroups = {kGroupX25519};
    auto retried = std::make_shared<HelloCounter>(Dial(server->Port()));
    auto hrr = Talk(retried, cfg, "abc\n", "cba", WithSpec(spec));
    ASSERT_FALSE(hrr.err) << hrr.err.Text();
    EXPECT_EQ(hrr.state.Group, group);
    EXPECT_EQ(retried->hellos.load(), 2);
  }
}

// Connects twice with one cache and compares both ends' view: State().Resumed on the client, and
// "New" or "Reused" on the server's status page. Two further blocks cover a server that cannot use
// the ticket and a client asking for another name.
TEST_F(SServerTest, ASecondConnectionResumesWithTheTicket) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string version = "TLSv1.3";
  };
  const Case cases[] = {
      {"plain", {"-www"}},
      {"after a retry both times", {"-www", "-groups", "P-256"}},
      {"aes-256", {"-www", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}},
      // TLS 1.2: the ticket in the session_ticket extension, an abbreviated handshake.
      {"tls 1.2", {"-www", "-tls1_2"}, "TLSv1.2"},
      {"tls 1.2 chacha20", {"-www", "-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLSv1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Serve(c.args);
    ClientOptions opts;
    // Talk takes the options by value, but the copies share this cache through the pointer. That
    // is how the second connection finds what the first one stored.
    opts.Sessions = std::make_shared<ClientSessionCache>();
    std::string get = "GET / HTTP/1.0\r\n\r\n";
    // Reading to the end of the page matters here: TLS 1.3 tickets arrive after the handshake, so
    // a connection dropped right after it could leave the cache empty.
    auto first = Talk(Dial(server->Port()), Config(), get, "</HTML>", opts);
    ASSERT_FALSE(first.err) << first.err.Text();
    EXPECT_FALSE(first.state.Resumed);
    EXPECT_NE(first.reply.find("New, " + c.version), std::string::npos) << first.reply.substr(0, 800);
    auto second = Talk(Dial(server->Port()), Config(), get, "</HTML>", opts);
    ASSERT_FALSE(second.err) << second.err.Text();
    EXPECT_TRUE(second.state.Resumed);
    EXPECT_NE(second.reply.find("Reused, " + c.version), std::string::npos) << second.reply.substr(0, 800);
    // A resumed handshake carries no Certificate message, so this one certificate has to come from
    // the stored session.
    EXPECT_EQ(second.state.PeerCertificates.size(), 1u);
    EXPECT_EQ(second.state.CipherSuite, first.state.CipherSuite);
  }
  {
    // A server that no longer knows the ticket answers with a full handshake.
    auto server = Serve({"-www", "-tls1_2"});
    ClientOptions opts;
    opts.Sessions = std::make_shared<ClientSessionCache>();
    ASSERT_FALSE(Talk(Dial(server->Port()), Config(), "GET / HTTP/1.0\r\n\r\n", "</HTML>", opts).err);
    // A second process with ticket keys of its own, running beside the first. The name is the
    // same, so the cached session is still the one for this peer, but the server cannot open the
    // ticket.
    auto restarted = Serve({"-www", "-tls1_2"});
    auto again = Talk(Dial(restarted->Port()), Config(), "GET / HTTP/1.0\r\n\r\n", "</HTML>", opts);
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_FALSE(again.state.Resumed);
    EXPECT_NE(again.reply.find("New, TLSv1.2"), std::string::npos) << again.reply.substr(0, 800);
  }
  // A ticket is only offered to the name it came from.
  auto server = Serve({"-www"});
  ClientOptions opts;
  opts.Sessions = std::make_shared<ClientSessionCache>();
  std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_FALSE(Talk(Dial(server->Port()), Config(), get, "</HTML>", opts).err);
  auto other = Config("other.test");
  // The server's certificate is for example.test only. Without this the full handshake would fail
  // on the name before Resumed could be looked at.
  other->InsecureSkipVerify = true;
  auto ex = Talk(Dial(server->Port()), other, get, "</HTML>", opts);
  ASSERT_FALSE(ex.err) << ex.err.Text();
  EXPECT_FALSE(ex.state.Resumed);
}

TEST_F(SServerTest, ABrowserLikeHelloIsAccepted) {
  // GREASE in every slot, shuffled extensions, padding: through a retry and in 1.2.
  for (std::vector<std::string> args : {std::vector<std::string>{"-rev"},
                                        std::vector<std::string>{"-rev", "-groups", "P-256"},
                                        std::vector<std::string>{"-rev", "-tls1_2"}}) {
    // The last argument is enough to tell the cases apart: -rev, P-256 and -tls1_2.
    SCOPED_TRACE(args.back());
    auto server = Serve(args);
    auto cfg = Config();
    cfg->NextProtos = {"http/1.1"};
    auto ex = Talk(Dial(server->Port()), cfg, "grease\n", "esaerg", WithSpec(testing::GreasedSpec(*cfg)));
    ASSERT_FALSE(ex.err) << ex.err.Text();
  }
}

// Upper case to match the way s_server prints keying material: the byte 0x0a becomes "0A". The
// type is written engine::Bytes because the using-declaration at the top gives plain Bytes another
// meaning here.
std::string UpperHex(const engine::Bytes& b) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

// Both ends derive 20 bytes from the same label, and the server prints its own, so the comparison
// is with OpenSSL's result and not with a stored value. The two versions are run separately
// because they derive exported material differently.
TEST_F(SServerTest, ExportedKeyingMaterialMatchesOpenSSLs) {
  for (std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto server = Serve({version, "-keymatexport", "EXPERIMENTAL-engine", "-keymatexportlen", "20"});
    // Calls Client directly, since Talk closes the connection and returns only a copy of the
    // state.
    auto c = rt::RunSync(Client(Background(), Dial(server->Port()), Config()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The context is absent, not empty. TLS 1.2 gives different results for the two.
    auto km = (*c)->ExportKeyingMaterial("EXPERIMENTAL-engine", std::nullopt, 20);
    ASSERT_TRUE(km.ok()) << km.error().Text();
    EXPECT_TRUE(server->WaitOutput("Keying material: " + UpperHex(*km))) << UpperHex(*km);
    (*c)->Close();
  }
}

TEST_F(SServerTest, AStatelessServersCookieIsSentBack) {
  // -stateless puts a cookie in its HelloRetryRequest (forced by -groups) and goes
  // on only when the second hello returns it.
  auto server = Serve({"-rev", "-stateless", "-groups", "P-256"});
  auto counted = std::make_shared<HelloCounter>(Dial(server->Port()));
  // The reply alone shows the cookie was accepted; the two hellos below show that the retry really
  // took place.
  auto ex = Talk(counted, Config(), "cookie\n", "eikooc");
  ASSERT_FALSE(ex.err) << ex.err.Text();
  EXPECT_EQ(counted->hellos.load(), 2);
  EXPECT_EQ(ex.state.Group, kGroupP256);
}

TEST_F(SServerTest, AnEditedHelloIsTheOneHashed) {
  auto server = Serve({"-rev"});
  ClientOptions opts;
  engine::Bytes sent;
  opts.EditHello = [&](engine::Bytes& hello, const BuiltHello& built) -> Error {
    // The session id sits at offset 39: header 4, version 2, random 32, length 1.
    if (hello.size() < 71 || hello[38] != 32 || !std::equal(built.SessionID.begin(), built.SessionID.end(),
                                                           hello.begin() + 39)) {
      // Returned from the hook, this ends the handshake, so a changed layout shows up as a clear
      // message instead of 32 overwritten bytes somewhere else in the hello.
      return Error::New("session id not where expected");
    }
    // Overwrites the 32 bytes from 39 to 70 in place. The hello keeps its size, so none of its
    // length fields need changing.
    std::fill(hello.begin() + 39, hello.begin() + 71, 0x5a);
    sent = hello;
    return {};
  };
  // The server echoes the edited id; the handshake holds because the transcript has
  // the bytes that went out.
  auto ex = Talk(Dial(server->Port()), Config(), "edited\n", "detide", opts);
  EXPECT_FALSE(ex.err) << ex.err.Text();
  // Offset 50 lies inside the overwritten id. The size check keeps the test from indexing an empty
  // vector when the hook did not run.
  EXPECT_EQ(sent.size() > 71 ? sent[50] : 0, 0x5a);
  opts.EditHello = [](engine::Bytes&, const BuiltHello&) { return Error::New("hook refused"); };
  // An error from the hook reaches the caller with its text unchanged.
  EXPECT_EQ(Talk(Dial(server->Port()), Config(), "x\n", "x", opts).err.Text(), "hook refused");
}

// TLS 1.3 does not allow PKCS#1 v1.5 signatures in the handshake, so an RSA key has to sign with
// PSS.
TEST_F(SServerTest, RsaCertificateWithPss) {
  auto server = Serve({"-rev"}, RsaCert(), dir_ + "/rsa.key");
  auto ex = Talk(Dial(server->Port()), RsaConfig(), "rsa\n", "asr");
  EXPECT_FALSE(ex.err) << ex.err.Text();
}

// The suite name fixes the kind of certificate: the ECDSA suites run with the fixture's leaf, the
// RSA ones with the self-signed RSA certificate and a client that trusts it. Each server offers a
// single cipher, so the suite in the state must be the one asked for.
TEST_F(SServerTest, Tls12EverySuiteWithEcdsaAndRsaCertificates) {
  struct Case {
    std::string cipher;
    bool rsa;
    uint16_t suite;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, kECDHE_ECDSA_AES_128_GCM_SHA256},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, kECDHE_ECDSA_AES_256_GCM_SHA384},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, kECDHE_ECDSA_CHACHA20_POLY1305},
      {"ECDHE-RSA-AES128-GCM-SHA256", true, kECDHE_RSA_AES_128_GCM_SHA256},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, kECDHE_RSA_AES_256_GCM_SHA384},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, kECDHE_RSA_CHACHA20_POLY1305},
  };
  std::string rsa = RsaCert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    std::vector<std::string> args = {"-tls1_2", "-rev", "-cipher", c.cipher};
    auto server = c.rsa ? Serve(args, rsa, dir_ + "/rsa.key") : Serve(args);
    auto ex = Talk(Dial(server->Port()), c.rsa ? RsaConfig() : Config(), "twelve\n", "evlewt");
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.Version, ca::kVersionTLS12);
    EXPECT_EQ(ex.state.CipherSuite, c.suite);
    EXPECT_EQ(ex.state.Group, kGroupX25519);
  }
}

// TLS 1.2 needs no retry for P-384: the server names the curve in its own key exchange message and
// the client makes its key afterwards. The second half checks how the version limits on the client
// meet what the server offers.
TEST_F(SServerTest, Tls12GroupsAlpnAndTheExtendedMasterSecret) {
  // A large request split into records, read whole; the status page shows what the
  // server agreed on.
  auto server = Serve({"-tls1_2", "-www", "-groups", "P-384", "-alpn", "h2,http/1.1"});
  auto cfg = Config();
  cfg->NextProtos = {"http/1.1"};
  std::string request = "GET / HTTP/1.0\r\nX-Fill: " + std::string(40000, 'a') + "\r\n\r\n";
  auto ex = Talk(Dial(server->Port()), cfg, request, "</HTML>");
  ASSERT_FALSE(ex.err) << ex.err.Text();
  EXPECT_EQ(ex.state.Version, ca::kVersionTLS12);
  EXPECT_EQ(ex.state.Group, kGroupP384);
  EXPECT_EQ(ex.state.NegotiatedProtocol, "http/1.1");
  EXPECT_NE(ex.reply.find("Protocol  : TLSv1.2"), std::string::npos) << ex.reply.substr(0, 600);
  EXPECT_NE(ex.reply.find("Extended master secret: yes"), std::string::npos) << ex.reply.substr(0, 1200);
  // A client held to TLS 1.3 refuses; one held to 1.2 talks to a 1.3 server in 1.2.
  cfg->MinVersion = ca::kVersionTLS13;
  // Reads as a remote error because it is the server that gives up: it speaks only 1.2, finds no
  // common version and sends an alert.
  EXPECT_EQ(Talk(Dial(server->Port()), cfg, "x", "x").err.Text(), "remote error: tls: protocol version not supported");
  auto both = Serve({"-rev", "-no_tls1_1"});
  auto old = Config();
  // Caps the client at 1.2 while the server has both versions, so the result depends on the
  // client's limit alone.
  old->MaxVersion = ca::kVersionTLS12;
  auto ex12 = Talk(Dial(both->Port()), old, "old\n", "dlo");
  ASSERT_FALSE(ex12.err) << ex12.err.Text();
  EXPECT_EQ(ex12.state.Version, ca::kVersionTLS12);
  // The default client prefers 1.3 where the server has it.
  EXPECT_EQ(Talk(Dial(both->Port()), Config(), "new\n", "wen").state.Version, ca::kVersionTLS13);
}

// Each case starts from a config that works and changes one thing, so the error can only come from
// that change. The texts are compared whole, since callers see them as they are.
TEST_F(SServerTest, RefusesWhatItMustRefuse) {
  auto server = Serve({"-rev"});
  struct Case {
    const char* what;
    std::function<void(ca::TLSConfig&)> edit;
    std::string want;
  };
  auto other = catest::MakeCA("Other Root");
  const Case cases[] = {
      {"wrong name", [](ca::TLSConfig& c) { c.ServerName = "other.test"; },
       "tls: failed to verify certificate: x509: certificate is not valid for other.test"},
      {"untrusted", [&](ca::TLSConfig& c) { c.RootCAs = ca::CertPool::New(); c.RootCAs->AddCert(other.cert); },
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"expired by the clock", [](ca::TLSConfig& c) { c.Time = [] { return clock::Now() + std::chrono::hours(48); }; },
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
      {"verify connection", [](ca::TLSConfig& c) {
         // The text comes through as written, without the "failed to verify certificate" prefix
         // that the chain and name checks add.
         c.VerifyConnection = [](const ca::ConnectionState&) { return Error::New("certificate fingerprints do not match"); };
       },
       "certificate fingerprints do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = Config();
    c.edit(*cfg);
    auto ex = Talk(Dial(server->Port()), cfg, "x\n", "x");
    EXPECT_EQ(ex.err.Text(), c.want);
  }
  // InsecureSkipVerify skips the chain and the name, not the signature checks.
  auto cfg = Config("other.test");
  // With an empty pool and a name the leaf does not carry, both checks would fail if they were
  // still made.
  cfg->RootCAs = ca::CertPool::New();
  cfg->InsecureSkipVerify = true;
  auto ex = Talk(Dial(server->Port()), cfg, "skip\n", "piks");
  EXPECT_FALSE(ex.err) << ex.err.Text();
}

// Runs four clients against a server that demands a certificate: none, a good one, one the server
// does not trust, and a getter that fails. The later steps keep editing the same config, so their
// order matters.
TEST_F(SServerTest, ClientCertificatesWhenTheServerAsks) {
  catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
  for (std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    // The capital -Verify makes a client certificate mandatory, where -verify only asks for one.
    // -verify_return_error makes a failed check end the handshake instead of just being printed.
    auto server = Serve({version, "-rev", "-Verify", "1", "-verify_return_error", "-CAfile", dir_ + "/ca.pem"});
    // None configured: the server's alert reads as a remote error.
    auto ex = Talk(Dial(server->Port()), Config(), "x\n", "x");
    // TLS 1.2 has no alert of its own for it.
    EXPECT_EQ(ex.err.Text(), version == "-tls1_3" ? "remote error: tls: certificate required"
                                                  : "remote error: tls: handshake failure");

    catest::LeafOptions opt;
    opt.clientAuth = true;
    catest::Issued client = catest::MakeLeaf(&root_, "client", opt);
    auto cfg = Config();
    cfg->Certificates = {client.Pair({})};
    ex = Talk(Dial(server->Port()), cfg, "signed\n", "dengis");
    EXPECT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.Version, version == "-tls1_3" ? ca::kVersionTLS13 : ca::kVersionTLS12);
    // The getter wins over the list; one from another root is refused by the server.
    catest::Issued stranger = catest::MakeLeaf(nullptr, "stranger", opt);
    // The good certificate is still in the list, so the refusal below shows that the getter's one
    // was sent. The lambda holds a reference to `stranger`, which lives to the end of this round.
    cfg->GetClientCertificate = [&]() -> Result<ca::CertificateRef> { return stranger.Pair({}); };
    ex = Talk(Dial(server->Port()), cfg, "x\n", "x");
    // The client's side is complete before the server has checked: the refusal comes
    // with the first read.
    EXPECT_EQ(ex.err.Text(), "remote error: tls: unknown certificate authority");
    cfg->GetClientCertificate = []() -> Result<ca::CertificateRef> { return Error::New("no certificate today"); };
    // The getter's error ends the handshake with its own text. The usable certificate in the list
    // is not taken instead.
    EXPECT_EQ(Talk(Dial(server->Port()), cfg, "x\n", "x").err.Text(), "no certificate today");
  }
}

// Flips one byte of the n-th protected record the server sends.
class Tamper final : public network::ConnWrapper {
 public:
  // Records are counted from 1, and only those of type 23, so a plaintext ServerHello or a
  // change_cipher_spec does not count.
  Tamper(network::ConnPtr c, int record) : ConnWrapper(std::move(c)), target_(record) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await ConnWrapper::Read(p);
    // Follows record boundaries byte by byte. The state is kept between reads, because one read
    // may end inside a header or hold several records.
    for (size_t i = 0; i < r.n; ++i, ++pos_) {
      if (pos_ < 5) hdr_[pos_] = p[i];
      if (pos_ == 4) len_ = static_cast<size_t>(hdr_[3]) << 8 | hdr_[4];
      // Position 5 is the first byte after the header. The && order matters: seen_ goes up once
      // per protected record and not for other types. The length field stays intact, so the damage
      // shows only when the record is decrypted.
      if (pos_ == 5 && hdr_[0] == 23 && ++seen_ == target_) p[i] ^= 0x80;
      // At the last byte pos_ becomes the largest size_t, and the loop's ++ wraps it to 0 for the
      // next header. With a length of 1 that happens at position 5, since 5 + 1 == 5 + 1; an empty
      // record ends at position 4, its last header byte.
      if (pos_ >= 4 && pos_ + 1 == 5 + len_) pos_ = static_cast<size_t>(-1);
    }
    co_return r;
  }

 private:
  int target_;
  int seen_ = 0;
  size_t pos_ = 0, len_ = 0;
  uint8_t hdr_[5] = {};
};

// Covers two hooks. The first replaces the chain check and can accept or refuse; the second may
// rewrite the first protected record before it is decrypted.
TEST_F(SServerTest, HooksForTheRawChainAndTheFirstServerRecord) {
  auto server = Serve({"-rev"});
  // A chain no root vouches for, accepted by the caller's own check.
  auto untrusted = Config("other.test");
  // An empty pool and a wrong name: the default check would refuse on either, so success means
  // that the hook's answer decided.
  untrusted->RootCAs = ca::CertPool::New();
  ClientOptions opts;
  size_t seen = 0;
  opts.VerifyPeerChain = [&](const std::vector<X509*>& chain) -> Error {
    seen = chain.size();
    return {};
  };
  auto ex = Talk(Dial(server->Port()), untrusted, "chain\n", "niahc", opts);
  EXPECT_FALSE(ex.err) << ex.err.Text();
  EXPECT_EQ(seen, 1u);
  opts.VerifyPeerChain = [](const std::vector<X509*>&) { return Error::New("not the expected key"); };
  EXPECT_EQ(Talk(Dial(server->Port()), untrusted, "x\n", "x", opts).err.Text(), "not the expected key");

  // The first protected record arrives damaged and the transform repairs it; one
  // that makes it worse falls back to the record as it came.
  ClientOptions repair;
  repair.TransformFirstServerRecord = [](ByteView rec) {
    engine::Bytes out(rec.begin(), rec.end());
    // The hook gets the record with its 5-byte header, so index 5 is the byte Tamper flipped. The
    // same XOR a second time restores it.
    out[5] ^= 0x80;
    return out;
  };
  ex = Talk(std::make_shared<Tamper>(Dial(server->Port()), 1), Config(), "fixed\n", "dexif", repair);
  EXPECT_FALSE(ex.err) << ex.err.Text();
  ClientOptions worse;
  // Not a usable record: its length field would read 0x1717, which is 5911, while 35 bytes follow
  // the header. No Tamper is used here, so the original record is intact and can serve as the
  // fallback.
  worse.TransformFirstServerRecord = [](ByteView) { return engine::Bytes(40, 0x17); };
  ex = Talk(Dial(server->Port()), Config(), "kept\n", "tpek", worse);
  EXPECT_FALSE(ex.err) << ex.err.Text();
}

TEST_F(SServerTest, TamperedRecordsEndTheConnectionWithAnError) {
  auto server = Serve({"-rev"});
  for (int record : {1, 4, 6}) {
    // 1: EncryptedExtensions; 4: the server's Finished or later; 6: application data.
    SCOPED_TRACE(record);
    auto ex = Talk(std::make_shared<Tamper>(Dial(server->Port()), record), Config(), "hello\n", "olleh");
    // "local error" because the client itself finds the damage; an alert sent by the server would
    // read "remote error".
    EXPECT_EQ(ex.err.Text(), "local error: tls: bad record MAC");
  }
}

// The peer end stays open and unanswered until the last line, so neither data nor a close can end
// the handshake; only the cancellation can. It may fire before or during the handshake, and both
// must give the same error.
TEST_F(SServerTest, ContextEndsAHandshakeWithASilentPeer) {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto c = rt::RunSync(Client(ctx, a, Config()));
  // Joined before the assertion: ASSERT returns from the test, and destroying a thread that is
  // still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
  b->Close();
}

// A HelloRetryRequest record for a hello without a session id, asking for `group`
// (0: no key_share extension).
std::string Retry(uint16_t group) {
  // Lengths are given explicitly here and below because the literals contain zero bytes, at which
  // a plain C string would end. This one is supported_versions (0x002b) with two bytes, 0x0304 for
  // TLS 1.3.
  std::string exts = std::string("\x00\x2b\x00\x02\x03\x04", 6);
  if (group != 0) {
    exts += std::string("\x00\x33\x00\x02", 4) + static_cast<char>(group >> 8) + static_cast<char>(group);
  }
  // A HelloRetryRequest is a ServerHello with this fixed random, which is how the client tells the
  // two apart. After it come an empty session id, suite 0x1301, null compression and the length of
  // the extensions.
  std::string body = std::string("\x03\x03", 2) +
                     std::string(reinterpret_cast<const char*>(kHelloRetryRandom), 32) +
                     std::string("\x00\x13\x01\x00", 4) + static_cast<char>(exts.size() >> 8) +
                     static_cast<char>(exts.size()) + exts;
  // Type 2 and then a three-byte length whose top byte is written as zero, enough for a body below
  // 65536 bytes.
  std::string msg = std::string("\x02\x00", 2) + static_cast<char>(body.size() >> 8) +
                    static_cast<char>(body.size()) + body;
  return std::string("\x16\x03\x03", 3) + static_cast<char>(msg.size() >> 8) + static_cast<char>(msg.size()) + msg;
}

// A TLS 1.2 ServerHello whose random ends in the sentinel of a server that has 1.3.
std::string Downgraded() {
  std::string body = std::string("\x03\x03", 2) + std::string(24, 'r') + std::string("DOWNGRD\x01", 8) +
                     std::string("\x00\xc0\x2b\x00", 4);
  std::string msg = std::string("\x02\x00\x00", 3) + static_cast<char>(body.size()) + body;
  return std::string("\x16\x03\x03\x00", 4) + static_cast<char>(msg.size()) + msg;
}

// A raw peer that reads the ClientHello and answers with fixed bytes.
TEST_F(SServerTest, BadAnswersToTheHelloAreClearErrors) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want;
  };
  // The oversized records announce 0x4fff (20479) and 0x4001 (16385) bytes but carry 64, so the
  // client has to refuse on the header alone. 16385 is one more than a plaintext record may hold.
  // The huge message does the same one layer up, with a handshake length of 0xffffff.
  const Case cases[] = {
      {"not TLS", "HTTP/1.1 400 Bad Request\r\n\r\n", "tls: received a record that does not look like TLS"},
      {"oversized record", std::string("\x16\x03\x03\x4f\xff", 5) + std::string(64, 0),
       "local error: tls: record overflow"},
      {"plaintext record of a protected one's size", std::string("\x16\x03\x03\x40\x01", 5) + std::string(64, 0),
       "local error: tls: record overflow"},
      {"plain alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), "remote error: tls: handshake failure"},
      {"closed at once", "", "unexpected EOF"},
      {"cut record", std::string("\x16\x03\x03\x00\x40\x02", 6), "unexpected EOF"},
      {"not a ServerHello", std::string("\x16\x03\x03\x00\x04\x0b\x00\x00\x00", 9),
       "tls: unexpected message, want ServerHello"},
      {"huge message", std::string("\x16\x03\x03\x00\x04\x02\xff\xff\xff", 9), "tls: handshake message too long"},
      {"retry for the group already shared", Retry(kGroupX25519), "tls: server sent an unnecessary HelloRetryRequest key_share"},
      {"retry for a group not offered", Retry(0x0100), "tls: server selected unsupported group"},
      {"retry asking for nothing", Retry(0), "tls: server sent an unnecessary HelloRetryRequest message"},
      {"two retries", Retry(kGroupP256) + Retry(kGroupP256), "tls: server sent two HelloRetryRequest messages"},
      {"TLS 1.2 from a server that has 1.3", Downgraded(),
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 0 lets the system choose a free port, and each case gets a listener of its own.
    auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    std::thread peer([&] {
      rt::RunSync([](std::shared_ptr<network::TCPListener> l, std::string answer) -> rt::awaitable<void> {
        auto s = co_await l->Accept();
        if (!s.ok()) co_return;
        std::vector<uint8_t> buf(4096);
        // Waits for the hello to arrive. Its content is not looked at, as the answer is fixed.
        co_await (*s)->Read(buf);
        // For the empty answer the peer closes right after the hello, which the client must report
        // as an unexpected end.
        if (!answer.empty()) {
          co_await network::testing::WriteStr(*s, answer);
          // Read on until the client gives up, so no reset overtakes the answer.
          (*s)->SetReadDeadline(clock::Now() + std::chrono::seconds(3));
          // Ends when the client closes or at the deadline, so the thread can be joined even if
          // the client hangs on. Closing with unread data could make the system send a reset, and
          // the client might then lose the answer.
          while (!(co_await (*s)->Read(buf)).err) {
          }
        }
        (*s)->Close();
      }(*l, c.answer));
    });
    auto cfg = Config();
    ClientHelloSpec spec = DefaultClientHelloSpec(*cfg);
    spec.SessionID = false;  // the fixed answers echo an empty id
    auto ex = Talk(Dial((*l)->Port()), cfg, "x", "x", WithSpec(spec));
    // The thread uses the listener and the case by reference, so it must be done before this round
    // of the loop ends.
    peer.join();
    EXPECT_EQ(ex.err.Text(), c.want);
  }
}

// Counts the bytes read from the connection below.
class Counting final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    auto r = co_await ConnWrapper::Read(p);
    // Atomic because the test polls the count from its own thread while another one waits in the
    // read.
    bytes += r.n;
    co_return r;
  }
  std::atomic<size_t> bytes{0};
};

// Drives s_server through its input: without -rev or -www it sends typed lines to the client, and
// a line starting with K makes it send a KeyUpdate. The second round starts from keys that have
// already been updated once, so a client that could follow only one update would fail there.
TEST_F(SServerTest, KeyUpdatesOfTheServerAreFollowedAndAnswered) {
  auto server = Serve({});
  auto counting = std::make_shared<Counting>(Dial(server->Port()));
  auto c = rt::RunSync(Client(Background(), counting, Config()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  network::ConnPtr conn = *c;
  // A key the engine failed to follow would leave the reads waiting: bound them.
  conn->SetReadDeadline(clock::Now() + std::chrono::seconds(10));
  // Returns what was read so far with the error text in brackets on failure, so the caller's
  // search fails and the message shows why.
  auto readUntil = [](network::ConnPtr conn, std::string want) {
    return rt::RunSync([](network::ConnPtr c, std::string want) -> rt::awaitable<std::string> {
      std::string out;
      std::vector<uint8_t> buf(4096);
      while (out.find(want) == std::string::npos) {
        auto r = co_await c->Read(buf);
        out.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) co_return out + "[" + std::string(r.err.Text()) + "]";
      }
      co_return out;
    }(conn, want));
  };
  // A first line takes the session tickets in, so the next bytes are the KeyUpdate.
  server->Input("hello\n");
  ASSERT_NE(readUntil(conn, "hello").find("hello"), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string ping = "ping" + std::to_string(round), pong = "pong" + std::to_string(round);
    // Taken before the reader starts and before the K is typed. A higher count afterwards means
    // bytes of the KeyUpdate have come in, and only then is the next line typed, so the two do not
    // reach s_server as one piece of input.
    size_t before = counting->bytes.load();
    // On a thread of its own because the read blocks until the ping line, which this thread has
    // yet to type.
    auto reader = std::async(std::launch::async, readUntil, conn, ping);
    // A KeyUpdate that asks for ours, alone on the server's input line.
    server->Input("K\n");
    EXPECT_TRUE(testsupport::WaitUntil([&] { return counting->bytes.load() > before; }));
    server->Input(ping + "\n");
    std::string got = reader.get();
    EXPECT_NE(got.find(ping), std::string::npos) << got;
    // Our answer went out before this record: the server reads it under our new key.
    EXPECT_FALSE(rt::RunSync(network::testing::WriteStr(conn, pong + "\n")).err);
    EXPECT_TRUE(server->WaitOutput(pong));
  }
  conn->Close();
}

// Fetches a 300 KB file over each version, so the reply spans many records, and compares it byte
// for byte.
TEST_F(SServerTest, FetchesAFileFromNginx) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx not installed";
  testsupport::Nginx nginx;
  uint16_t port = nginx.NewPort();
  std::string file(300 * 1024, 0);
  // A pattern that can be computed again: i = 1 gives 7919 >> 3 = 989, whose low byte is 0xdd.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7919) >> 3);
  nginx.WriteFile("html/blob.bin", file);
  nginx.WriteFile("leaf.pem", leaf_.CertPEM());
  nginx.WriteFile("leaf.key", leaf_.KeyPEM());
  uint16_t port12 = nginx.NewPort();
  auto block = [&](uint16_t p, const char* protocols) {
    return "  server {\n    listen 127.0.0.1:" + std::to_string(p) + " ssl;\n    ssl_protocols " + protocols +
           ";\n    ssl_certificate " + nginx.Path("leaf.pem") + ";\n    ssl_certificate_key " +
           nginx.Path("leaf.key") + ";\n    root " + nginx.Path("html") + ";\n  }\n";
  };
  ASSERT_TRUE(nginx.Start(block(port, "TLSv1.3") + block(port12, "TLSv1.2")));
  for (auto [p, version] : {std::pair{port, ca::kVersionTLS13}, std::pair{port12, ca::kVersionTLS12}}) {
    SCOPED_TRACE(version);
    // The awaited text cannot occur, so Talk reads until nginx closes, which it does after an
    // HTTP/1.0 reply. Neighbouring bytes of the file differ by 221 or 222 modulo 256, so 0x01 is
    // not followed by 0x02.
    auto ex = Talk(Dial(p), Config(), "GET /blob.bin HTTP/1.0\r\nHost: example.test\r\n\r\n", "\x01\x02\x03-never");
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.Version, version);
    size_t body = ex.reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(ex.reply.substr(0, 15), "HTTP/1.1 200 OK");
    // EXPECT_TRUE on the comparison, with only the size as a message, keeps a failure from
    // printing the whole file.
    EXPECT_TRUE(ex.reply.substr(body + 4) == file) << ex.reply.size();
  }
}

// Repeats the echo against a second TLS library. The priority string narrows the server to one
// version and, in some cases, to one cipher or to PSS signatures.
TEST_F(SServerTest, EchoesThroughGnutlsServ) {
  if (::access("/usr/bin/gnutls-serv", X_OK) != 0) GTEST_SKIP() << "gnutls-bin not installed";
  struct Case {
    std::string priority;
    uint16_t suite;
    bool rsa = false;  // an RSA certificate, signed with RSA-PSS only
  };
  // Appended to a priority: it drops the signature algorithms and adds back two RSA-PSS ones, so
  // the server cannot sign with PKCS#1 even in TLS 1.2.
  const std::string pss = ":-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384";
  for (const Case& c : {Case{"NORMAL:-VERS-ALL:+VERS-TLS1.3", kTLS_AES_128_GCM_SHA256},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305",
                             kTLS_CHACHA20_POLY1305_SHA256},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2", kECDHE_ECDSA_AES_128_GCM_SHA256},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305",
                             kECDHE_ECDSA_CHACHA20_POLY1305},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.3" + pss, kTLS_AES_128_GCM_SHA256, true},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2" + pss, kECDHE_RSA_AES_128_GCM_SHA256, true}}) {
    SCOPED_TRACE(c.priority);
    uint16_t port = network::testing::FreeLoopbackPort();
    // The arguments are built before the process starts, so RsaCert has written both files by the
    // time the server opens them.
    testsupport::Child serv({"gnutls-serv", "--echo", "-q", "-p", std::to_string(port), "--x509certfile",
                             c.rsa ? RsaCert() : dir_ + "/leaf.pem", "--x509keyfile",
                             dir_ + (c.rsa ? "/rsa.key" : "/leaf.key"), "--priority", c.priority},
                            {.quiet = true});
    ASSERT_TRUE(serv.WaitListening(port));
    auto ex = Talk(Dial(port), c.rsa ? RsaConfig() : Config(), "through gnutls\n", "through gnutls");
    ASSERT_FALSE(ex.err) << ex.err.Text();
    EXPECT_EQ(ex.state.CipherSuite, c.suite);
  }
}

// The core's OpenSSL-based server as the peer, echoing while the engine's client
// writes from one task and reads from another.
TEST_F(SServerTest, ReadsAndWritesFromTwoTasksAgainstTheOpenSSLServer) {
  // The server echoes each piece before it reads the next. If the client wrote the whole megabyte
  // before reading, the socket buffers would fill with echoes, the server would stop reading and
  // both sides would wait for each other; so writing and reading have to overlap.
  auto scfg = std::make_shared<ca::ServerTLSConfig>();
  scfg->Certificates = {leaf_.Pair({})};
  auto serverCtx = ca::NewServerContext(scfg);
  ASSERT_TRUE(serverCtx.ok());
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  std::string payload(1 << 20, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  // Needs its own thread because the client's handshake below blocks until this side answers. The
  // raw SSL_CTX pointer stays valid: the future is declared after serverCtx, and the destructor of
  // a std::async future waits for its task, even when an assertion leaves the test early.
  auto server = std::async(std::launch::async, [&, b = b] {
    return rt::RunSync([](network::ConnPtr b, SSL_CTX* ctx, size_t n) -> rt::awaitable<std::string> {
      auto s = co_await tls::Server(Background(), b, ctx);
      if (!s.ok()) co_return "server: " + std::string(s.error().Text());
      std::vector<uint8_t> buf(8192);
      // Counts bytes and not reads, since record boundaries need not match the buffer. The server
      // stops once it has echoed the payload's full size.
      for (size_t seen = 0; seen < n;) {
        auto r = co_await (*s)->Read(buf);
        if (r.err) co_return "server read: " + std::string(r.err.Text());
        seen += r.n;
        auto w = co_await (*s)->Write(std::span(buf.data(), r.n));
        if (w.err) co_return "server write";
      }
      co_return "ok";
    }(b, serverCtx->get(), payload.size()));
  });
  auto c = rt::RunSync(Client(Background(), a, Config()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  network::ConnPtr conn = *c;
  // Runs beside the read loop below on the same connection, which is what the test is about:
  // sending and receiving must not disturb each other's state.
  auto writer = std::async(std::launch::async, [&] { return rt::RunSync(network::testing::WriteStr(conn, payload)).err; });
  std::string echoed = rt::RunSync([](network::ConnPtr c, size_t n) -> rt::awaitable<std::string> {
    std::string out;
    std::vector<uint8_t> buf(65536);
    while (out.size() < n) {
      auto r = co_await c->Read(buf);
      out.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    co_return out;
  }(conn, payload.size()));
  // Waits for the writer, then for the server, before the connection is closed, so neither loses
  // it while still at work.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(server.get(), "ok");
  EXPECT_TRUE(echoed == payload);
  conn->Close();
}

}  // namespace
}  // namespace core::tls::engine
