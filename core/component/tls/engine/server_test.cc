// The engine's TLS 1.3 server: against the engine's own client over a socket pair,
// and against openssl s_client on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/paths.h"
#include "core/component/tls/engine/compress.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/engine/testing.h"
#include "core/common/utils/hash.h"
#include "tests/support/wire.h"

namespace core::tls::engine {
namespace {
namespace rt = core::runtime;

// What one side saw: its error, what it read, what the handshake agreed on.
struct Side {
  // Empty means no error. A failed handshake leaves this as the only field set; otherwise it can
  // still be filled by a later read that ends in anything but end of stream. The tests compare the
  // exact text, where "remote error:" marks an alert received from the peer.
  std::string err;
  // Can hold more than the text waited for, since ReadUntil appends whole reads.
  std::string read;
  ConnectionState state;
  // Set by ServeOne alone; the client half of Run leaves it empty.
  engine::Bytes exported;  // 16 bytes for "EXPERIMENTAL-engine", no context
};

// Reads until `until` is seen or the stream ends.
rt::awaitable<std::string> ReadUntil(network::ConnPtr c, std::string until, std::string& err) {
  // The whole of `out` is searched after each read, so a marker split over two reads is still
  // found. Bytes that came in behind the marker stay in the result and are not put back. `err` is
  // a reference held across suspensions, so the caller's string must outlive the coroutine;
  // callers here await it or block on it at once.
  std::string out;
  std::vector<uint8_t> buf(4096);
  while (out.find(until) == std::string::npos) {
    auto r = co_await c->Read(buf);
    // Append before looking at the error: a read may deliver its last bytes together with the end
    // of the stream, and they would be lost in the other order.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      // End of stream is a normal way to stop: `err` is left as it was and the caller notices from
      // the text that the marker is absent.
      if (!Is(r.err, ErrEOF)) err = r.err.Text();
      break;
    }
  }
  co_return out;
}

// Keeps every byte a side writes to the stream below, in order.
class Recorder final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    // Recorded before the write is awaited, so the bytes count as written even if the write below
    // then fails or comes up short.
    Keep(p);
    co_return co_await conn_->Write(p);
  }
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override {
    // Must come before the move in the next statement, which gives the buffer away.
    Keep(b.Bytes());
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  // Returns a copy made under the lock. Run asks for it after both sides have finished, when
  // nothing more will be added.
  std::string Wire() {
    std::lock_guard<std::mutex> g(mu_);
    return wire_;
  }

 private:
  void Keep(std::span<const uint8_t> p) {
    std::lock_guard<std::mutex> g(mu_);
    wire_.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  // Guards wire_, which is appended to by the connection's writes and read by the thread that runs
  // the test.
  std::mutex mu_;
  std::string wire_;
};

// The server side: handshake, read a line, answer "pong <alpn> <sni>", close.
Side ServeOne(network::ConnPtr raw, std::shared_ptr<const ca::ServerTLSConfig> cfg, ServerOptions opts) {
  // Blocks the calling thread until the one connection is served, so callers that also drive the
  // client need a second thread. The lambda captures nothing: coroutine parameters are copied into
  // the coroutine's frame, while captures would stay behind in the lambda object.
  return rt::RunSync([](network::ConnPtr raw, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                        ServerOptions opts) -> rt::awaitable<Side> {
    Side side;
    auto s = co_await Server(Background(), raw, cfg, std::move(opts));
    if (!s.ok()) {
      side.err = s.error().Text();
      co_return side;
    }
    side.state = (*s)->State();
    // The label and the length have to equal the `-keymatexport EXPERIMENTAL-engine
    // -keymatexportlen 16` arguments given to s_client elsewhere, because those tests compare the
    // two outputs as hex.
    side.exported = *(*s)->ExportKeyingMaterial("EXPERIMENTAL-engine", std::nullopt, 16);
    side.read = co_await ReadUntil(*s, "\n", side.err);
    // With no protocol agreed on the middle part is empty, which is why many tests expect two
    // spaces: "pong  example.test\n".
    std::string answer = "pong " + side.state.NegotiatedProtocol + " " + side.state.ServerName + "\n";
    // rfind with position 0 can only match at the start, so this is a prefix test. The read above
    // stops after the first line at the earliest, hence the second wait for the blank line that
    // ends the head.
    if (side.read.rfind("GET ", 0) == 0) {
      // An HTTP client: the request's head, then one short answer.
      if (side.read.find("\r\n\r\n") == std::string::npos) side.read += co_await ReadUntil(*s, "\r\n\r\n", side.err);
      // The length is taken from the plain answer before the head is put in front of it. For "pong
      // http/1.1 example.test\n" it is 5 + 8 + 1 + 12 + 1 = 27.
      answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
               "\r\nConnection: close\r\n\r\n" + answer;
    }
    // The result of the write is dropped: a client that has gone away shows up in what the client
    // side read, not in side.err.
    co_await network::testing::WriteStr(*s, answer);
    (*s)->Close();
    co_return side;
  }(std::move(raw), std::move(cfg), std::move(opts)));
}

// A command line client against a server of the engine; gives its output.
std::pair<std::string, Side> CommandClient(std::shared_ptr<const ca::ServerTLSConfig> scfg, ServerOptions sopts,
                                           const std::function<std::string(uint16_t)>& command) {
  // Port 0 lets the system choose a free port. The listener exists before the command is started,
  // so a client that connects before Accept runs waits in the backlog rather than being refused.
  auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(l.ok());
  std::string cmd = command((*l)->Port());
  // Runs on a thread of its own because reading the pipe blocks until the command ends, while this
  // thread has to accept and serve the same client.
  auto client = std::async(std::launch::async, [cmd] {
    std::string out;
    // popen hands the string to a shell, so commands may use pipes and loops. It captures standard
    // output only; commands whose diagnostics matter add 2>&1 themselves.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  });
  auto accepted = rt::RunSync((*l)->Accept());
  // Exactly one connection is accepted. A failed accept is turned into a Side with its error text,
  // so that tests report it like a failed handshake.
  Side side = accepted.ok() ? ServeOne(*accepted, scfg, sopts) : Side{std::string(accepted.error().Text()), "", {}, {}};
  // get() waits for the command to exit, so the output is complete when the pair is returned. The
  // client's half comes first, as in Run.
  return {client.get(), side};
}

// Holds a small PKI made anew for each test: a root, a server leaf for example.test and a client
// certificate under it, and a stranger that the root did not issue. Run connects two engine sides
// in memory of one process; SClient and CommandClient put an outside program on the client side.
// The temporary directory passes certificates, keys and saved sessions to those programs.
class EngineServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the command line tools need these files; the engine's own sides use the objects in
    // memory. Tests with an RSA certificate overwrite ca.pem, which affects the later s_client
    // calls of the same test only.
    dir_ = catest::TempDir("engine-server");
    catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
    catest::WriteFile(dir_ + "/client.pem", client_.CertPEM());
    catest::WriteFile(dir_ + "/client.key", client_.KeyPEM());
  }
  // Also removes what the tests add to the directory: RSA keys, saved sessions and s_client's
  // output.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call gives a new object, so a test may change it without touching another connection.
  // Ticket keys are not in here but in ServerOptions, which is why resumption works across two
  // calls.
  std::shared_ptr<ca::ServerTLSConfig> ServerConfig() {
    auto c = std::make_shared<ca::ServerTLSConfig>();
    c->Certificates = {leaf_.Pair({})};
    return c;
  }
  // Trusts the fixture's root and nothing else. The server name does three jobs in these tests: it
  // is sent to the server, checked against the certificate, and used as the key under which a
  // ClientSessionCache keeps the session.
  std::shared_ptr<ca::TLSConfig> ClientConfig() {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = "example.test";
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root_.cert);
    return c;
  }

  // Both engine sides over a TCP pair: the client sends "ping\n" and reads the answer.
  // With `clientWire`, it receives every byte the client wrote.
  std::pair<Side, Side> Run(std::shared_ptr<const ca::ServerTLSConfig> scfg, ServerOptions sopts,
                            std::shared_ptr<const ca::TLSConfig> ccfg, ClientOptions copts = {},
                            std::string* clientWire = nullptr, std::string* serverWire = nullptr) {
    // The server runs on a second thread and the client on this one, since each blocks until its
    // side is done. The result is the client's Side first, then the server's.
    auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
    std::shared_ptr<Recorder> recorder, serverRecorder;
    // The wrapper takes the socket's place in `a`, and the typed pointer is kept beside it so that
    // the recorded bytes can be fetched at the end. It has to be in place before the handshake
    // starts or the first records would be missing.
    if (clientWire) {
      recorder = std::make_shared<Recorder>(a);
      a = recorder;
    }
    if (serverWire) {
      serverRecorder = std::make_shared<Recorder>(b);
      b = serverRecorder;
    }
    // `b = b` copies the structured binding into the capture, so the thread holds its own
    // reference to the connection.
    auto server = std::async(std::launch::async, [b = b, scfg, sopts] { return ServeOne(b, scfg, sopts); });
    Side client = rt::RunSync([](network::ConnPtr a, std::shared_ptr<const ca::TLSConfig> cfg,
                                 ClientOptions opts) -> rt::awaitable<Side> {
      Side side;
      auto c = co_await Client(Background(), a, cfg, std::move(opts));
      if (!c.ok()) {
        side.err = c.error().Text();
        // Without this close a server still waiting for handshake bytes would not see the stream
        // end, and server.get() below could wait on.
        a->Close();
        co_return side;
      }
      // Taken straight after the handshake. On TLS 1.3 the server may not have judged a client
      // certificate yet, so a state can be filled here although the read below then fails with the
      // server's alert.
      side.state = (*c)->State();
      // The result is not looked at: if the server has refused the client, the read that follows
      // reports it.
      co_await network::testing::WriteStr(*c, "ping\n");
      side.read = co_await ReadUntil(*c, "\n", side.err);
      (*c)->Close();
      co_return side;
    }(a, ccfg, std::move(copts)));
    Side served = server.get();
    // Copied only after server.get(), when neither side writes any more.
    if (recorder) *clientWire = recorder->Wire();
    if (serverRecorder) *serverWire = serverRecorder->Wire();
    return {client, served};
  }

  // openssl s_client with `args` against a server of the engine; gives its output
  // and what the server saw. `input` (shell commands) writes the client's standard
  // input.
  std::pair<std::string, Side> SClient(std::shared_ptr<const ca::ServerTLSConfig> scfg, ServerOptions sopts,
                                       const std::string& args, const std::string& input = "printf 'ping\\n'",
                                       const std::string& version = "-tls1_3") {
    // The lambda may capture by reference because CommandClient calls it before returning.
    // Removing the old output first matters to inputs that grep s_client.out: text left by an
    // earlier case would end their wait before the new handshake is over.
    return CommandClient(std::move(scfg), std::move(sopts), [&](uint16_t port) {
      // The output is also kept in a file, for input that waits on what s_client printed.
      std::filesystem::remove(dir_ + "/s_client.out");
      // `sleep 1` keeps s_client's standard input open after the last line, giving the answer time
      // to arrive before end of input makes it quit. `timeout 20` bounds a hanging client, and
      // -verify_return_error turns a certificate that does not verify into a failed handshake
      // instead of a printed note.
      return "(" + input + "; sleep 1) | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
             " " + version + " -servername example.test -CAfile " + dir_ + "/ca.pem -verify_return_error " + args +
             " 2>&1 | tee " + dir_ + "/s_client.out";
    });
  }

  // A self-signed RSA certificate for example.test, its PEM written to rsa.pem.
  ca::CertificateRef RsaPair() {
    std::string cert = dir_ + "/rsa.pem", key = dir_ + "/rsa.key";
    // A second call in the same test loads the files already written and so gives the same key and
    // certificate. Being self-signed, the certificate is its own root: clients have to be told to
    // trust it.
    if (!std::filesystem::exists(cert)) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                        " -days 1 -subj /CN=example.test -addext subjectAltName=DNS:example.test 2>/dev/null";
      // A null result stands for each kind of failure here, be it the openssl command, a file or
      // the parsing; the tests assert on it before connecting.
      if (std::system(cmd.c_str()) != 0) return nullptr;
    }
    auto pem = ca::ReadSmallFile(cert);
    auto keyPem = ca::ReadSmallFile(key);
    if (!pem.ok() || !keyPem.ok()) return nullptr;
    auto pair = ca::X509KeyPair(*pem, *keyPem);
    return pair.ok() ? *pair : nullptr;
  }

  std::string dir_;
  // Has to be declared before leaf_ and client_: members are initialised in order of declaration,
  // and both are issued from it.
  catest::Issued root_ = catest::MakeCA("Engine Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "example.test");
  // Has no issuer from the fixture, so a server that verifies against root_ rejects it. clientAuth
  // is set as for client_, which leaves the unknown authority as the reason for the rejection.
  catest::Issued stranger_ = catest::MakeLeaf(nullptr, "stranger", [] {
    catest::LeafOptions o;
    o.clientAuth = true;
    return o;
  }());
  catest::Issued client_ = catest::MakeLeaf(&root_, "client", [] {
    catest::LeafOptions o;
    o.clientAuth = true;
    return o;
  }());
};

// Runs one full connection per row and checks that both sides report the same version, suite,
// group and protocol. An empty list in a row leaves that choice to the engine's defaults.
TEST_F(EngineServerTest, EngineClientAndServerAgree) {
  struct Case {
    const char* what;
    std::vector<uint16_t> serverSuites, serverGroups, clientShares;
    std::vector<std::string> serverAlpn, clientAlpn;
    uint16_t suite, group;
    std::string alpn;
  };
  // The orders in the rows are chosen to show who decides. Client shares X25519, P-256 against
  // server groups P-256, X25519 end in P-256; client protocols http/1.1, h2 against server
  // protocols h2, http/1.1 end in h2. A server without protocols ignores the client's offer
  // instead of failing, so the last row expects an empty name.
  const Case cases[] = {
      {"defaults", {}, {}, {}, {}, {}, kTLS_AES_128_GCM_SHA256, kGroupX25519, ""},
      {"aes-256", {kTLS_AES_256_GCM_SHA384}, {}, {}, {}, {}, kTLS_AES_256_GCM_SHA384, kGroupX25519, ""},
      {"chacha and a retry for P-384", {kTLS_CHACHA20_POLY1305_SHA256}, {kGroupP384}, {}, {}, {},
       kTLS_CHACHA20_POLY1305_SHA256, kGroupP384, ""},
      {"the server's group order among shares", {}, {kGroupP256, kGroupX25519}, {kGroupX25519, kGroupP256}, {}, {},
       kTLS_AES_128_GCM_SHA256, kGroupP256, ""},
      {"P-521 after a retry", {}, {kGroupP521}, {}, {}, {}, kTLS_AES_128_GCM_SHA256, kGroupP521, ""},
      {"alpn by the server's order", {}, {}, {}, {"h2", "http/1.1"}, {"http/1.1", "h2"}, kTLS_AES_128_GCM_SHA256,
       kGroupX25519, "h2"},
      {"alpn the server does not set", {}, {}, {}, {}, {"h2"}, kTLS_AES_128_GCM_SHA256, kGroupX25519, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    scfg->NextProtos = c.serverAlpn;
    auto ccfg = ClientConfig();
    ccfg->NextProtos = c.clientAlpn;
    ClientOptions copts;
    // The spec is set only when a row names its key shares; otherwise it stays unset and Client
    // picks its own hello.
    if (!c.clientShares.empty()) {
      copts.Spec = DefaultClientHelloSpec(*ccfg);
      copts.Spec->KeyShareGroups = c.clientShares;
    }
    // ServerOptions is filled by position here, suites first and groups second. A change to the
    // order of its members has to be carried over to all initialisers of this form.
    auto [client, server] = Run(scfg, {c.serverSuites, c.serverGroups, {}, nullptr, {}, {}}, ccfg, copts);
    // Assertions rather than expectations: after a failed handshake the state is empty and the
    // checks below would only add noise.
    ASSERT_EQ(client.err, "");
    ASSERT_EQ(server.err, "");
    EXPECT_EQ(server.read, "ping\n");
    EXPECT_EQ(client.read, "pong " + c.alpn + " example.test\n");
    for (const Side* s : {&client, &server}) {
      EXPECT_EQ(s->state.Version, ca::kVersionTLS13);
      EXPECT_EQ(s->state.CipherSuite, c.suite);
      EXPECT_EQ(s->state.Group, c.group);
      EXPECT_EQ(s->state.NegotiatedProtocol, c.alpn);
    }
    EXPECT_EQ(server.state.ServerName, "example.test");
    EXPECT_EQ(client.state.PeerCertificates.size(), 1u);
    // Verified up to the root.
    ASSERT_EQ(client.state.VerifiedChains.size(), 1u);
    // The server sends the leaf alone, and the verifier adds the root from the client's pool:
    // index 0 is the leaf, index 1 the root. X509_cmp gives 0 for equal certificates.
    ASSERT_EQ(client.state.VerifiedChains[0].size(), 2u);
    EXPECT_EQ(X509_cmp(client.state.VerifiedChains[0][1].get(), root_.cert.get()), 0);
    // No client certificate was asked for, so the server has nothing to verify.
    EXPECT_TRUE(server.state.VerifiedChains.empty());
  }
  // Nothing verified, no verified chain.
  auto insecure = ClientConfig();
  // The certificate is still received and reported, but without a check there is no chain to
  // report. Callers can therefore tell the two apart by VerifiedChains.
  insecure->InsecureSkipVerify = true;
  auto [client, server] = Run(ServerConfig(), {}, insecure);
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(client.state.PeerCertificates.size(), 1u);
  EXPECT_TRUE(client.state.VerifiedChains.empty());
}

// Covers both paths of the handshake: with no groups set the server takes X25519 from the first
// hello, and with P-384 as its sole group it must find that among the GREASE entries and ask for a
// second hello.
TEST_F(EngineServerTest, ABrowserLikeHelloIsAnswered) {
  // GREASE values are passed over, also in the second hello after a retry.
  for (std::vector<uint16_t> groups : {std::vector<uint16_t>{}, std::vector<uint16_t>{kGroupP384}}) {
    auto ccfg = ClientConfig();
    ClientOptions copts;
    copts.Spec = testing::GreasedSpec(*ccfg);
    auto [client, server] = Run(ServerConfig(), {{}, groups, {}, nullptr, {}, {}}, ccfg, copts);
    ASSERT_EQ(client.err, "");
    ASSERT_EQ(server.err, "");
    EXPECT_EQ(server.state.Group, groups.empty() ? kGroupX25519 : kGroupP384);
  }
}

// Goes through the client authentication modes with a good certificate, a stranger's and none, and
// adds the AdmitClient callback, which has the last word after the mode's own check.
TEST_F(EngineServerTest, ClientAuthModes) {
  using M = ca::ClientAuthType;
  catest::LeafOptions opt;
  opt.clientAuth = true;
  catest::Issued stranger = catest::MakeLeaf(nullptr, "stranger", opt);
  struct Case {
    const char* what;
    M mode;
    const catest::Issued* cert;
    std::string serverErr, clientErr;
    // Compared only in rows where the server succeeds; in the others it is a filler.
    size_t peerCerts;
    bool refuse = false;  // AdmitClient says no
  };
  // Two rows differ in nothing but the callback: RequestClientCert with the stranger passes when
  // AdmitClient agrees and ends in access denied when it does not. RequireAnyClientCert also takes
  // the stranger, as it asks for a certificate without verifying it.
  const Case cases[] = {
      {"verified", M::RequireAndVerifyClientCert, &client_, "", "", 1},
      {"verified, refused", M::RequireAndVerifyClientCert, &client_, "tls: client certificate refused",
       "remote error: tls: access denied", 0, true},
      {"request, a stranger refused", M::RequestClientCert, &stranger, "tls: client certificate refused",
       "remote error: tls: access denied", 0, true},
      {"required, none", M::RequireAndVerifyClientCert, nullptr, "tls: client didn't provide a certificate",
       "remote error: tls: certificate required", 0},
      {"any, none", M::RequireAnyClientCert, nullptr, "tls: client didn't provide a certificate",
       "remote error: tls: certificate required", 0},
      {"any, a stranger", M::RequireAnyClientCert, &stranger, "", "", 1},
      {"verify if given, none", M::VerifyClientCertIfGiven, nullptr, "", "", 0},
      {"verify if given, a stranger", M::VerifyClientCertIfGiven, &stranger,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       "remote error: tls: bad certificate", 0},
      {"request, a stranger", M::RequestClientCert, &stranger, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    scfg->ClientAuth = c.mode;
    scfg->ClientCAs = ca::CertPool::New();
    scfg->ClientCAs->AddCert(root_.cert);
    size_t asked = 0;
    // Called on the server's thread. Capturing `asked` and `c` by reference works because Run
    // joins that thread before it returns, so the count below is final too.
    scfg->AdmitClient = [&](const ca::ConnectionState& st) {
      asked++;
      return !c.refuse && st.PeerCertificates.size() == 1;
    };
    auto ccfg = ClientConfig();
    if (c.cert != nullptr) ccfg->Certificates = {c.cert->Pair({})};
    auto [client, server] = Run(scfg, {}, ccfg);
    // The callback runs once when a certificate was given and passed the mode's check, whether or
    // not it then refuses. With "verify if given, a stranger" the verification fails first, so 0
    // calls; with "verified, refused" it is 1; without a certificate it is 0.
    EXPECT_EQ(asked, c.cert != nullptr && (c.refuse || c.serverErr.empty()) ? 1u : 0u);
    EXPECT_EQ(server.err, c.serverErr);
    // The client's side is complete before the server has checked: a refusal comes
    // with its first read.
    EXPECT_EQ(client.err, c.clientErr);
    if (c.serverErr.empty()) {
      EXPECT_EQ(server.state.PeerCertificates.size(), c.peerCerts);
      // A chain exists only for the two modes that verify. The stranger accepted under
      // RequestClientCert shows up in PeerCertificates and has no chain.
      bool verified = c.peerCerts != 0 && (c.mode == M::RequireAndVerifyClientCert || c.mode == M::VerifyClientCertIfGiven);
      EXPECT_EQ(server.state.VerifiedChains.size(), verified ? 1u : 0u);
    }
  }
}

// Each row removes the overlap in one parameter and leaves the others at values that would work,
// so the error names that parameter. The server's text is its local reason; the client's text is
// the alert that reached it.
TEST_F(EngineServerTest, RefusesWhatItCannotAgreeOn) {
  struct Case {
    const char* what;
    std::vector<uint16_t> serverSuites, serverGroups;
    std::vector<std::string> serverAlpn;
    // Applied to a default spec after it is built, so a row states only what it changes.
    std::function<void(ClientHelloSpec&)> edit;
    std::string serverErr, clientErr;
    uint16_t serverMinVersion = 0;
  };
  const Case cases[] = {
      {"no common suite", {kTLS_AES_256_GCM_SHA384}, {}, {},
       [](ClientHelloSpec& s) { s.CipherSuites = {kTLS_AES_128_GCM_SHA256}; },
       "tls: no cipher suite supported by both client and server", "remote error: tls: handshake failure"},
      {"no common group", {}, {kGroupP521}, {}, [](ClientHelloSpec& s) { s.Groups = {kGroupX25519}; },
       "tls: no ECDHE curve supported by both client and server", "remote error: tls: handshake failure"},
      {"no common protocol", {}, {}, {"h2"}, [](ClientHelloSpec&) {},
       "tls: client requested unsupported application protocols", "remote error: tls: no application protocol"},
      {"TLS 1.2 only", {}, {}, {}, [](ClientHelloSpec& s) { s.SupportedVersions = {ca::kVersionTLS12}; },
       "tls: client offered only unsupported versions", "remote error: tls: protocol version not supported",
       ca::kVersionTLS13},
      {"no signature scheme for the key", {}, {}, {},
       [](ClientHelloSpec& s) {
         for (auto& e : s.Extensions) {
           // The body is a two-byte list length, here 2, followed by a single two-byte scheme. The
           // key in leaf_ cannot sign with it, so the server has no scheme to use.
           if (e.Type == kExtSignatureAlgorithms) e.Body = {0, 2, 0x08, 0x07};  // Ed25519 only
         }
       },
       "tls: peer doesn't support any of the certificate's signature algorithms",
       "remote error: tls: handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    scfg->NextProtos = c.serverAlpn;
    // Zero in all rows but the TLS 1.2 one. There the minimum of 1.3 is what makes an offer of 1.2
    // unacceptable, since the server would otherwise go on with 1.2.
    scfg->MinVersion = c.serverMinVersion;
    auto ccfg = ClientConfig();
    // Offered in every row. It causes a failure only against the server that lists h2; servers
    // without a list pass it over.
    ccfg->NextProtos = {"http/1.1"};
    ClientOptions copts;
    copts.Spec = DefaultClientHelloSpec(*ccfg);
    c.edit(*copts.Spec);
    auto [client, server] = Run(scfg, {c.serverSuites, c.serverGroups, {}, nullptr, {}, {}}, ccfg, copts);
    EXPECT_EQ(server.err, c.serverErr);
    EXPECT_EQ(client.err, c.clientErr);
  }
}

TEST_F(EngineServerTest, AHelloReadBeforeTheHandshakeIsUsed) {
  // A caller that peeked at the first bytes hands them over; the rest is read from
  // the connection.
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  auto server = std::async(std::launch::async, [this, b = b] {
    ServerOptions opts;
    // Ten bytes are the 5-byte record header and the first 5 of its body, so the cut falls inside
    // the ClientHello and the server has to join the two parts.
    opts.Buffered.resize(10);
    // These bytes are gone from the socket afterwards. If Server did not start with opts.Buffered,
    // it would take the middle of the hello for a record header.
    auto r = rt::RunSync(network::ReadFull(*b, opts.Buffered));
    if (r.err) return Side{"peek: " + std::string(r.err.Text()), "", {}, {}};
    return ServeOne(b, ServerConfig(), opts);
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  network::ConnPtr conn = *c;
  rt::RunSync(network::testing::WriteStr(conn, "ping\n"));
  std::string err;
  // The empty protocol leaves two spaces; neither side sets one.
  EXPECT_EQ(rt::RunSync(ReadUntil(conn, "\n", err)), "pong  example.test\n");
  EXPECT_EQ(server.get().err, "");
  conn->Close();
}

// Checks the server against an independent TLS 1.3 implementation. Each row passes s_client
// arguments and looks for the line in which s_client reports the negotiated value, so the result
// is confirmed from the client's point of view.
TEST_F(EngineServerTest, OpenSSLClientConnects) {
  struct Case {
    const char* what;
    std::string args;
    ServerOptions opts;
    ca::ClientAuthType auth;
    std::string want;  // in s_client's output
    std::string input = "printf 'ping\\n'";
  };
  // A group row either restricts s_client to one group or, for a retry, sets the server's sole
  // group to one that s_client supports. The wait in the key update row polls up to 400 times at
  // 0.05 seconds, about 20 seconds, which matches the timeout around s_client.
  const Case cases[] = {
      {"aes-128", "-ciphersuites TLS_AES_128_GCM_SHA256", {}, ca::ClientAuthType::NoClientCert,
       "Cipher is TLS_AES_128_GCM_SHA256"},
      {"aes-256", "-ciphersuites TLS_AES_256_GCM_SHA384", {}, ca::ClientAuthType::NoClientCert,
       "Cipher is TLS_AES_256_GCM_SHA384"},
      {"chacha", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", {}, ca::ClientAuthType::NoClientCert,
       "Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"P-384 share", "-groups P-384", {}, ca::ClientAuthType::NoClientCert, "Server Temp Key: ECDH, secp384r1"},
      {"retry for P-256", "", {{}, {kGroupP256}, {}, nullptr, {}, {}}, ca::ClientAuthType::NoClientCert,
       "Server Temp Key: ECDH, prime256v1"},
      {"ffdhe2048", "-groups ffdhe2048", {}, ca::ClientAuthType::NoClientCert, "Server Temp Key: DH, 2048 bits"},
      {"retry for ffdhe3072", "-groups X25519:ffdhe3072", {{}, {kGroupFFDHE3072}, {}, nullptr, {}, {}},
       ca::ClientAuthType::NoClientCert, "Server Temp Key: DH, 3072 bits"},
      {"alpn", "-alpn h2,http/1.1", {}, ca::ClientAuthType::NoClientCert, "ALPN protocol: http/1.1"},
      {"client certificate", "-cert " + dir_ + "/client.pem -key " + dir_ + "/client.key", {},
       ca::ClientAuthType::RequireAndVerifyClientCert, "Verify return code: 0 (ok)"},
      {"key update", "", {}, ca::ClientAuthType::NoClientCert, "KEYUPDATE",
       // s_client takes a line "K" as a command to send a KeyUpdate that asks for ours,
       // and drops the rest of what it read with it: the line goes only once the
       // handshake is over (s_client has printed the session), the ping well after it.
       "for i in $(seq 400); do grep -q '^Verify return code' " + dir_ +
           "/s_client.out 2>/dev/null && break; sleep 0.05; done; printf 'K\\n'; sleep 0.5; printf 'ping\\n'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    // Set for all rows, though only the alpn row offers protocols. It offers h2 first, and
    // http/1.1 wins as the one name both have.
    scfg->NextProtos = {"http/1.1"};
    scfg->ClientAuth = c.auth;
    scfg->ClientCAs = ca::CertPool::New();
    scfg->ClientCAs->AddCert(root_.cert);
    auto [out, server] = SClient(scfg, c.opts, c.args, c.input);
    EXPECT_EQ(server.err, "");
    EXPECT_EQ(server.read, "ping\n");
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    // s_client trusts the fixture's root through ca.pem, so this shows that the server's
    // certificate was accepted and not just received.
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.auth != ca::ClientAuthType::NoClientCert) {
      EXPECT_GE(server.state.PeerCertificates.size(), 1u);
    }
  }
}

// Connects several times with one ticket key and one client cache. Each Run gets new
// configurations, so the key and the cache are all that links one connection to the next.
TEST_F(EngineServerTest, TicketsResumeAndBadOnesDoNot) {
  for (std::vector<uint16_t> groups : {std::vector<uint16_t>{}, std::vector<uint16_t>{kGroupP256}}) {
    SCOPED_TRACE(groups.empty() ? "plain" : "after a retry");
    ServerOptions sopts;
    sopts.Groups = groups;
    // Held by shared pointer: copies of sopts made for each Run still refer to the same key, which
    // is what lets the second server open the first one's ticket.
    sopts.Tickets = std::make_shared<SessionTicketKey>();
    ClientOptions copts;
    copts.Sessions = std::make_shared<ClientSessionCache>();
    auto [c1, s1] = Run(ServerConfig(), sopts, ClientConfig(), copts);
    ASSERT_EQ(c1.err, "");
    // Guards against a false pass later: with an empty cache nothing can be resumed yet.
    EXPECT_FALSE(c1.state.Resumed || s1.state.Resumed);
    auto [c2, s2] = Run(ServerConfig(), sopts, ClientConfig(), copts);
    ASSERT_EQ(c2.err, "");
    ASSERT_EQ(s2.err, "");
    EXPECT_TRUE(c2.state.Resumed);
    EXPECT_TRUE(s2.state.Resumed);
    EXPECT_EQ(c2.read, "pong  example.test\n");
    EXPECT_EQ(c2.state.PeerCertificates.size(), 1u);
    // No certificate is sent on a resumed TLS 1.3 handshake, so both counts come from what the
    // cache kept.
    EXPECT_EQ(c2.state.VerifiedChains.size(), 1u);  // those of the first handshake
    // Another server key cannot open the ticket: a full handshake.
    ServerOptions other = sopts;
    other.Tickets = std::make_shared<SessionTicketKey>();
    auto [c3, s3] = Run(ServerConfig(), other, ClientConfig(), copts);
    ASSERT_EQ(c3.err, "");
    // The handshake succeeds all the same: a ticket that cannot be opened is ignored, not treated
    // as an error.
    EXPECT_FALSE(s3.state.Resumed);
  }
  // A ticket that opens with a binder from another PSK ends the handshake.
  ServerOptions sopts;
  sopts.Tickets = std::make_shared<SessionTicketKey>();
  ClientOptions copts;
  copts.Sessions = std::make_shared<ClientSessionCache>();
  ASSERT_EQ(Run(ServerConfig(), sopts, ClientConfig(), copts).first.err, "");
  auto session = copts.Sessions->Get("example.test", clock::Now());
  ASSERT_TRUE(session.has_value());
  // Changes one bit of the client's copy of the secret and leaves the ticket alone. The server
  // opens the ticket, gets the true PSK and computes a binder that differs from the client's.
  // Damaging the ticket instead would only lead to a full handshake, as above.
  session->Psk[0] ^= 1;
  copts.Sessions->Put("example.test", *session);
  auto [client, server] = Run(ServerConfig(), sopts, ClientConfig(), copts);
  EXPECT_EQ(server.err, "tls: invalid PSK binder");
  EXPECT_EQ(client.err, "remote error: tls: error decrypting message");
}

TEST_F(EngineServerTest, OpenSSLClientResumesFromASavedSession) {
  ServerOptions sopts;
  // The second call starts a new listener with a new configuration; the state of the session
  // travels in the ticket that s_client saved to the file, and this key opens it.
  sopts.Tickets = std::make_shared<SessionTicketKey>();
  std::string sess = dir_ + "/session.pem";
  auto [out1, s1] = SClient(ServerConfig(), sopts, "-sess_out " + sess);
  EXPECT_EQ(s1.err, "");
  // "New" and "Reused" are s_client's words for a full and a resumed handshake, so the two outputs
  // and s2.state.Resumed confirm each other.
  EXPECT_NE(out1.find("New, TLSv1.3"), std::string::npos) << out1;
  EXPECT_NE(out1.find("pong"), std::string::npos) << out1;
  auto [out2, s2] = SClient(ServerConfig(), sopts, "-sess_in " + sess);
  EXPECT_EQ(s2.err, "");
  EXPECT_TRUE(s2.state.Resumed);
  EXPECT_NE(out2.find("Reused, TLSv1.3"), std::string::npos) << out2;
  EXPECT_NE(out2.find("pong"), std::string::npos) << out2;
}

// The type and length of each record in `wire`.
std::vector<std::pair<int, size_t>> RecordsOf(const std::string& wire) {
  // Follows the TLS record framing: one byte of type, two of version, two of length, then the
  // body. For 17 03 03 00 64 it adds {23, 100} and moves on by 105 bytes.
  std::vector<std::pair<int, size_t>> out;
  // Stops when fewer than 5 bytes are left. A last record whose body was cut off is still listed
  // with the length its header claims.
  for (size_t off = 0; off + 5 <= wire.size();) {
    // The casts to uint8_t are needed because char may be signed: a length byte of 0x80 or more
    // would otherwise be sign-extended and spoil the sum.
    size_t len = static_cast<uint8_t>(wire[off + 3]) << 8 | static_cast<uint8_t>(wire[off + 4]);
    out.emplace_back(static_cast<uint8_t>(wire[off]), len);
    off += 5 + len;
  }
  return out;
}

// Records the server's raw bytes and compares the lengths in the record headers with those the
// caller asked for. Lengths count what follows the 5-byte header, so each includes one byte of
// inner type and the 16-byte tag.
TEST_F(EngineServerTest, TheProtectedFlightTakesTheCallersRecordLengths) {
  struct Case {
    const char* what;
    std::vector<size_t> lengths;
    std::vector<size_t> want;  // the first protected records' lengths
    std::string serverErr;
  };
  // The flight (EncryptedExtensions to Finished) is some 700 bytes long here.
  const Case cases[] = {
      {"cut and padded", {100, 18, 2000}, {100, 18, 2000}, ""},
      {"the rest in an ordinary record", {64}, {64}, ""},
      {"every length takes a part", {2000, 18, 18}, {2000, 18, 18}, ""},
      {"too short for a byte", {17}, {}, "tls: a protected record cannot be 17 bytes long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions sopts;
    sopts.ProtectedRecordLengths = c.lengths;
    std::string wire;
    auto [client, server] = Run(ServerConfig(), sopts, ClientConfig(), {}, nullptr, &wire);
    EXPECT_EQ(server.err, c.serverErr);
    // With a refused length there is no flight to look at, so the row ends with the server's
    // error.
    if (!c.serverErr.empty()) continue;
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(client.read, "pong  example.test\n");
    auto records = RecordsOf(wire);
    // The ServerHello, the wanted records and at least one more, such as the answer to the ping.
    ASSERT_GE(records.size(), 2 + c.want.size());
    EXPECT_EQ(records[0].first, 22);  // ServerHello
    std::vector<size_t> got;
    // Starts behind the ServerHello and skips other record types. Protected records of TLS 1.3 all
    // carry the outer type 23, whatever they hold, so handshake records are found by it as well.
    for (size_t i = 1; i < records.size() && got.size() < c.want.size(); ++i) {
      if (records[i].first == 23) got.push_back(records[i].second);
    }
    EXPECT_EQ(got, c.want);
  }
  // OpenSSL's client takes a flight cut and padded so.
  ServerOptions sopts;
  sopts.ProtectedRecordLengths = {40, 300, 3000};
  auto [out, server] = SClient(ServerConfig(), sopts, "-quiet");
  EXPECT_EQ(server.err, "");
  EXPECT_EQ(server.read, "ping\n");
}

// Offers compress_certificate with different lists and looks at which certificate message the
// server really sent. The client has to decompress it and verify the certificate for the ping to
// get its answer.
TEST_F(EngineServerTest, TheCertificateIsCompressedWhenTheClientAsks) {
  struct Case {
    const char* what;
    // One byte gives the length of the list in bytes, then come two-byte identifiers. {4, 0, 3, 0,
    // 1} is 4 bytes holding 3 and then 1, that is zstd before zlib.
    engine::Bytes offer;  // compress_certificate's algorithm list
    uint16_t compressed;  // the algorithm the server used, 0: none
  };
  const Case cases[] = {
      {"brotli", {2, 0, 2}, kCertCompressionBrotli},
      {"zlib", {2, 0, 1}, kCertCompressionZlib},
      {"zstd", {2, 0, 3}, kCertCompressionZstd},
      {"the client's order", {4, 0, 3, 0, 1}, kCertCompressionZstd},
      {"only unknown algorithms", {2, 0x12, 0x34}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ccfg = ClientConfig();
    ClientOptions copts;
    copts.Spec = DefaultClientHelloSpec(*ccfg);
    // Added by hand to the default spec, so the row controls the exact bytes of the offer.
    copts.Spec->Extensions.push_back(HelloExtension::Fixed(kExtCompressCertificate, c.offer));
    ServerOptions sopts;
    // The server's handshake records before protection: which certificate message went.
    auto seen = std::make_shared<std::vector<uint16_t>>();
    // Runs on the server's side during the handshake. `seen` is shared so that the callback and
    // the test hold the same list, and it is read only after Run has joined the server.
    sopts.EditHandshakeRecord = [seen](engine::Bytes& record) {
      for (size_t off = 0; off + 4 <= record.size();) {
        // Walks the handshake messages packed in the record: one byte of type and a 24-bit
        // big-endian length, then the body. 00 01 2c, for instance, is 300, and the next message
        // starts 304 bytes on.
        size_t len = size_t{record[off + 1]} << 16 | size_t{record[off + 2]} << 8 | record[off + 3];
        // A compressed certificate starts with its two-byte algorithm, so two bytes beyond the
        // 4-byte header must be there before they are read.
        if (record[off] == kCompressedCertificate && off + 6 <= record.size()) {
          seen->push_back(static_cast<uint16_t>(record[off + 4] << 8 | record[off + 5]));
        } else if (record[off] == static_cast<uint8_t>(HandshakeType::kCertificate)) {
          seen->push_back(0);
        }
        off += 4 + len;
      }
    };
    auto [client, server] = Run(ServerConfig(), sopts, ccfg, copts);
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(server.err, "");
    EXPECT_EQ(client.read, "pong  example.test\n");
    // Comparing the whole list also checks the count: one certificate message went out, either
    // compressed with this algorithm or plain, marked 0.
    EXPECT_EQ(*seen, std::vector<uint16_t>{c.compressed});
  }
}

// The TLS 1.2 counterpart of the ticket test above. The same ServerOptions and ClientOptions are
// used, and capping the client's version is what selects the older handshake.
TEST_F(EngineServerTest, Tls12TicketsResumeBothWaysAndAWrongMasterSecretFails) {
  ServerOptions sopts;
  sopts.Tickets = std::make_shared<SessionTicketKey>();
  ClientOptions copts;
  copts.Sessions = std::make_shared<ClientSessionCache>();
  auto ccfg = ClientConfig();
  ccfg->MaxVersion = ca::kVersionTLS12;
  auto [c1, s1] = Run(ServerConfig(), sopts, ccfg, copts);
  ASSERT_EQ(c1.err, "");
  EXPECT_FALSE(c1.state.Resumed || s1.state.Resumed);
  auto [c2, s2] = Run(ServerConfig(), sopts, ccfg, copts);
  ASSERT_EQ(c2.err, "");
  ASSERT_EQ(s2.err, "");
  EXPECT_TRUE(c2.state.Resumed);
  EXPECT_TRUE(s2.state.Resumed);
  EXPECT_EQ(c2.read, "pong  example.test\n");
  EXPECT_EQ(c2.state.Version, ca::kVersionTLS12);
  EXPECT_EQ(c2.state.VerifiedChains.size(), 1u);  // those of the first handshake
  // Another server key cannot open the ticket: a full handshake.
  ServerOptions other = sopts;
  other.Tickets = std::make_shared<SessionTicketKey>();
  auto [c3, s3] = Run(ServerConfig(), other, ccfg, copts);
  ASSERT_EQ(c3.err, "");
  EXPECT_FALSE(c3.state.Resumed || s3.state.Resumed);
  // A kept master secret that is not the server's: keys of its own, so the server's
  // protected Finished does not open.
  ASSERT_EQ(Run(ServerConfig(), sopts, ccfg, copts).first.err, "");
  auto session = copts.Sessions->Get("example.test", clock::Now());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->Version, ca::kVersionTLS12);
  // For a TLS 1.2 session this field holds the master secret. The ticket itself is untouched, so
  // the server agrees to resume with the right secret while the client derives different keys.
  session->Psk[0] ^= 1;
  copts.Sessions->Put("example.test", *session);
  auto [client, server] = Run(ServerConfig(), sopts, ccfg, copts);
  // The client notices first, in contrast to TLS 1.3, where the server rejects the binder: on a
  // resumed 1.2 handshake the server sends its Finished before the client does.
  EXPECT_EQ(client.err, "local error: tls: bad record MAC");
  // The client gives up before it sends any data.
  EXPECT_EQ(server.read, "");
}

TEST_F(EngineServerTest, OpenSSLClientResumesATls12SessionFromItsTicket) {
  ServerOptions sopts;
  sopts.Tickets = std::make_shared<SessionTicketKey>();
  std::string sess = dir_ + "/session12.pem";
  auto [out1, s1] = SClient(ServerConfig(), sopts, "-sess_out " + sess, "printf 'ping\\n'", "-tls1_2");
  EXPECT_EQ(s1.err, "");
  EXPECT_FALSE(s1.state.Resumed);
  EXPECT_NE(out1.find("New, TLSv1.2"), std::string::npos) << out1;
  // The hint is in seconds, so the server announces tickets that last two hours.
  EXPECT_NE(out1.find("TLS session ticket lifetime hint: 7200"), std::string::npos) << out1;
  // The file is written only by the first call, so both rounds present the same ticket; using it
  // once does not use it up.
  for (const char* round : {"resumed", "resumed again"}) {
    SCOPED_TRACE(round);
    auto [out2, s2] = SClient(ServerConfig(), sopts, "-sess_in " + sess, "printf 'ping\\n'", "-tls1_2");
    EXPECT_EQ(s2.err, "");
    EXPECT_TRUE(s2.state.Resumed);
    EXPECT_EQ(s2.read, "ping\n");
    EXPECT_NE(out2.find("Reused, TLSv1.2"), std::string::npos) << out2;
    EXPECT_NE(out2.find("pong"), std::string::npos) << out2;
  }
  // Another key cannot open the ticket: a full handshake.
  ServerOptions other;
  other.Tickets = std::make_shared<SessionTicketKey>();
  auto [out3, s3] = SClient(ServerConfig(), other, "-sess_in " + sess, "printf 'ping\\n'", "-tls1_2");
  EXPECT_EQ(s3.err, "");
  EXPECT_FALSE(s3.state.Resumed);
  EXPECT_NE(out3.find("New, TLSv1.2"), std::string::npos) << out3;
}

// Holds back the rest of the next write, after its first `first` bytes, until `go`.
class SplitWrite final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Zero means that writes pass through unchanged. The exchange in Write resets it, so one setting
  // affects a single write. Tests set it after the handshake, which keeps the handshake's own
  // writes whole.
  std::atomic<size_t> first{0};
  // Set by the test's thread to let the held bytes go; the writer waits on it in the middle of its
  // write.
  runtime::Event go;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    const size_t n = first.exchange(0);
    // A write no longer than `first` goes out whole. With first = 100 and a write of 5022 bytes,
    // 100 go at once and 4922 wait for `go`.
    if (n == 0 || n >= p.size()) co_return co_await conn_->Write(p);
    network::IOResult r = co_await conn_->Write(p.first(n));
    if (r.err) co_return r;
    co_await go.Wait();
    network::IOResult rest = co_await conn_->Write(p.subspan(n));
    // The two parts are added up, so the engine above sees one complete write and does not know
    // about the pause.
    co_return network::IOResult{n + rest.n, rest.err};
  }
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override {
    // Goes through Write so that buffers are split by the same rule. The bytes are only viewed
    // there, which leaves releasing the buffer to this method.
    network::IOResult r = co_await Write(b.Bytes());
    b.Release();
    co_return r.err;
  }
};

// A read deadline that passes while a record is half in fails that read alone;
// the record is read whole once the rest arrives. (The tunnel cuts its look at
// a connection's first bytes short this way once its dial is done; the
// connection then failed every read with "i/o timeout".)
TEST_F(EngineServerTest, ADeadlineInsideARecordFailsThatReadAlone) {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  // Wraps the server's end, while the test keeps the same pointer to decide when the rest of the
  // record arrives.
  auto split = std::make_shared<SplitWrite>(b);
  const std::string payload(5000, 'x');
  auto server = std::async(std::launch::async, [this, split, payload] {
    return rt::RunSync([](std::shared_ptr<SplitWrite> split, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                          std::string payload) -> rt::awaitable<bool> {
      auto s = co_await Server(Background(), split, cfg);
      if (!s.ok()) co_return false;
      // Set after Server has returned, so it hits the payload's record. The write that follows
      // stays pending until the test sets `go`, which is why the server needs its own thread.
      split->first = 100;  // the record's header and a little of its body
      co_await network::testing::WriteStr(*s, payload);
      co_return true;
    }(split, ServerConfig(), payload));
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<uint8_t> buf(8192);
  (*c)->SetReadDeadline(clock::Now() + std::chrono::milliseconds(200));
  // 200 milliseconds are enough for the first 100 bytes to arrive but not for a complete record,
  // so the read has to give up in the middle of it.
  auto cut = rt::RunSync((*c)->Read(buf));
  EXPECT_TRUE(Is(cut.err, ErrDeadlineExceeded)) << cut.err.Text();
  // Nothing may be handed out from a partial record: its tag stands at the end, so none of it can
  // be authenticated yet.
  EXPECT_EQ(cut.n, 0u);
  (*c)->SetReadDeadline(network::kNoDeadline);
  // Comes after the deadline is lifted, so the following reads cannot fail because of the old one.
  split->go.Set();
  std::string got;
  // A read may return less than the payload, so collect until the length is right and stop at the
  // first error rather than loop on it.
  while (got.size() < payload.size()) {
    auto r = rt::RunSync((*c)->Read(buf));
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      ADD_FAILURE() << r.err.Text();
      break;
    }
  }
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 5000 characters.
  EXPECT_TRUE(got == payload) << got.size();
  EXPECT_TRUE(server.get());
  (*c)->Close();
}

// An idle reader waits on the connection below (holding no read buffer there), unless
// bytes are already held: plaintext not handed out, or part of a record. A deadline
// already passed tells which: a wait that goes below fails with it. Reads after the
// waits still get every record whole.
TEST_F(EngineServerTest, AnIdleReaderWaitsBelowUnlessBytesAreHeld) {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  auto split = std::make_shared<SplitWrite>(b);
  const std::string payload(5000, 'x');
  // Declared before `server`, which refers to it. Locals are destroyed in reverse order, and the
  // destructor of a future from std::async waits for its thread, so the event outlives its user
  // even if an assertion leaves early.
  runtime::Event sentFirst;
  auto server = std::async(std::launch::async, [this, split, payload, &sentFirst] {
    return rt::RunSync([](std::shared_ptr<SplitWrite> split, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                          std::string payload, runtime::Event* sentFirst) -> rt::awaitable<bool> {
      auto s = co_await Server(Background(), split, cfg);
      if (!s.ok()) co_return false;
      co_await network::testing::WriteStr(*s, "ab");
      // Holds the payload back until the test has checked the state in which nothing is held. If
      // it came earlier, that check could find bytes waiting.
      co_await sentFirst->Wait();
      split->first = 100;  // the record's header and a little of its body
      co_await network::testing::WriteStr(*s, payload);
      co_return true;
    }(split, ServerConfig(), payload, &sentFirst));
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto& conn = **c;
  EXPECT_TRUE(conn.CanWaitReadable());
  // A deadline in the past makes the waits below answer at once: success means that the engine
  // already held bytes, ErrDeadlineExceeded means that it had to ask the connection.
  auto past = [&] { conn.SetReadDeadline(clock::Now() - std::chrono::seconds(1)); };

  EXPECT_FALSE(rt::RunSync(conn.WaitReadable())) << "the first record comes";
  // One byte of room takes "a" out of the record and leaves "b" as decrypted text inside the
  // engine.
  std::vector<uint8_t> one(1);
  ASSERT_EQ(rt::RunSync(conn.Read(one)).n, 1u);
  EXPECT_EQ(one[0], 'a');
  past();
  // A falsy result means no error, that is readable, even though the deadline has passed.
  EXPECT_FALSE(rt::RunSync(conn.WaitReadable())) << "plaintext is held";
  ASSERT_EQ(rt::RunSync(conn.Read(one)).n, 1u);
  EXPECT_EQ(one[0], 'b');
  // Both characters have been handed out, so the wait goes to the connection below and meets the
  // expired deadline.
  EXPECT_TRUE(Is(rt::RunSync(conn.WaitReadable()), ErrDeadlineExceeded)) << "nothing is held";

  sentFirst.Set();
  conn.SetReadDeadline(clock::Now() + std::chrono::milliseconds(300));
  std::vector<uint8_t> buf(8192);
  // Takes in the first 100 bytes of the record and then runs into the deadline, leaving the engine
  // with part of a record. The next wait must not go below in that state.
  auto cut = rt::RunSync(conn.Read(buf));
  EXPECT_TRUE(Is(cut.err, ErrDeadlineExceeded)) << cut.err.Text();
  past();
  EXPECT_FALSE(rt::RunSync(conn.WaitReadable())) << "part of a record is held";

  // Lift the deadline before releasing the rest; otherwise the loop's first wait that needs the
  // connection would fail.
  conn.SetReadDeadline(network::kNoDeadline);
  split->go.Set();
  std::string got;
  while (got.size() < payload.size()) {
    EXPECT_FALSE(rt::RunSync(conn.WaitReadable()));
    auto r = rt::RunSync(conn.Read(buf));
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      ADD_FAILURE() << r.err.Text();
      break;
    }
  }
  EXPECT_TRUE(got == payload) << got.size();
  EXPECT_TRUE(server.get());
  conn.Close();
}

// After TakeRaw the caller continues on the bare connection, so it has to receive everything the
// engine had already taken from it: decrypted text not yet read, and raw bytes not yet decrypted.
TEST_F(EngineServerTest, TheRawStreamCarriesWhatWasNotHandedOut) {
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  auto server = std::async(std::launch::async, [this, b = b] {
    return rt::RunSync([](network::ConnPtr b, std::shared_ptr<const ca::ServerTLSConfig> cfg) -> rt::awaitable<bool> {
      auto s = co_await Server(Background(), b, cfg);
      if (!s.ok()) co_return false;
      // Two records, then plain bytes on the stream below.
      co_await network::testing::WriteStr(*s, "abc");
      co_await network::testing::WriteStr(*s, "def");
      // Written to `b` itself and not to the TLS connection, so these three bytes travel
      // unprotected behind the two records.
      co_await network::testing::WriteStr(b, "raw");
      co_return true;
    }(b, ServerConfig()));
  });
  auto c = rt::RunSync(Client(Background(), a, ClientConfig()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The server has written everything before the first read, so one read from the socket can bring
  // in both records and the plain bytes.
  ASSERT_TRUE(server.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // everything has arrived
  std::vector<uint8_t> one(1);
  // Decrypts the first record and hands out one of its three characters; "bc" stays behind as
  // plaintext.
  auto r = rt::RunSync((*c)->Read(one));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(one[0], 'a');
  auto raw = (*c)->TakeRaw();
  EXPECT_EQ(std::string(raw.Plaintext.begin(), raw.Plaintext.end()), "bc");
  // The second record (5 header, 3 data, 1 type, 16 tag) and the plain bytes.
  ASSERT_EQ(raw.Pending.size(), 25u + 3);
  EXPECT_EQ(raw.Pending[0], 23);
  EXPECT_EQ(std::string(raw.Pending.end() - 3, raw.Pending.end()), "raw");
  // Once the raw stream is taken the TLS connection reads no more; closing is done through
  // raw.Conn.
  EXPECT_TRUE(rt::RunSync((*c)->Read(one)).err);
  raw.Conn->Close();
}

// Tries two further client programs. curl goes through the HTTP branch of ServeOne, gnutls-cli
// through the line-based one.
TEST_F(EngineServerTest, CurlAndGnutlsCliConnect) {
  auto scfg = ServerConfig();
  scfg->NextProtos = {"http/1.1"};
  auto [curl, s1] = CommandClient(scfg, {}, [&](uint16_t port) {
    std::string p = std::to_string(port);
    // --resolve points the name at loopback without DNS, so curl still sends and verifies
    // example.test. -sS hides the progress display but keeps errors, which leaves the response
    // body as the whole output on success.
    return "timeout 20 curl -sS --http1.1 --tlsv1.3 --cacert " + dir_ + "/ca.pem --resolve example.test:" + p +
           ":127.0.0.1 https://example.test:" + p + "/ 2>&1";
  });
  EXPECT_EQ(s1.err, "");
  EXPECT_EQ(curl, "pong http/1.1 example.test\n");
  // Leaves the test here and marks it as skipped; curl's checks above have already run.
  if (::access("/usr/bin/gnutls-cli", X_OK) != 0) GTEST_SKIP() << "gnutls-bin not installed";
  for (std::string priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"}) {
    SCOPED_TRACE(priority);
    auto [out, s2] = CommandClient(ServerConfig(), {}, [&](uint16_t port) {
      // The connection goes to an address, so the name to send and the name to verify have to be
      // given separately.
      return "(printf 'ping\\n'; sleep 1) | timeout 20 gnutls-cli --priority " + priority + " --x509cafile " + dir_ +
             "/ca.pem --sni-hostname example.test --verify-hostname example.test -p " + std::to_string(port) + " 127.0.0.1 2>&1";
    });
    EXPECT_EQ(s2.err, "");
    EXPECT_EQ(s2.read, "ping\n");
    EXPECT_NE(out.find("pong  example.test"), std::string::npos) << out;
    EXPECT_EQ(s2.state.ServerName, "example.test");
  }
}

// Both ends must derive the same bytes for the same label, context and length. The engine's two
// sides are compared directly, then its server against s_client.
TEST_F(EngineServerTest, ExportedKeyingMaterialAgrees) {
  // The engine's two sides, with and without a context.
  auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
  // Started without blocking, since the server's handshake cannot finish until the client below
  // has run; get() collects it afterwards.
  auto server = rt::SpawnFuture(Server(Background(), b, ServerConfig()));
  auto c = rt::RunSync(Client(Background(), a, ClientConfig()));
  auto s = server.get();
  ASSERT_TRUE(c.ok() && s.ok());
  engine::Bytes ctx = {1, 2, 3};
  // The context is a view, so `ctx` must outlive the loop. The first round passes no context at
  // all.
  for (std::optional<ByteView> context : {std::optional<ByteView>{}, std::optional<ByteView>{ctx}}) {
    auto x = (*c)->ExportKeyingMaterial("EXPERIMENTAL-x", context, 32);
    auto y = (*s)->ExportKeyingMaterial("EXPERIMENTAL-x", context, 32);
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_EQ(*x, *y);
  }
  // Another label has to give other bytes, or the equality above would also hold for a constant.
  EXPECT_NE(*(*c)->ExportKeyingMaterial("EXPERIMENTAL-x", std::nullopt, 32),
            *(*c)->ExportKeyingMaterial("EXPERIMENTAL-y", std::nullopt, 32));
  (*c)->Close();
  (*s)->Close();
  // openssl s_client prints what it derives from the engine's server.
  auto [out, side] = SClient(ServerConfig(), {}, "-keymatexport EXPERIMENTAL-engine -keymatexportlen 16");
  EXPECT_EQ(side.err, "");
  std::string hex = utils::HexEncode(side.exported);
  // s_client prints the material in upper case, while the comparison is an exact text search.
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(out.find("Keying material: " + hex), std::string::npos) << out;
}

// Presents an RSA certificate to both clients over TLS 1.3, where the handshake signature made
// with an RSA key has to be RSA-PSS.
TEST_F(EngineServerTest, RsaCertificate) {
  std::string cert = dir_ + "/rsa.pem", key = dir_ + "/rsa.key";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                    " -days 1 -subj /CN=example.test -addext subjectAltName=DNS:example.test 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto pem = ca::ReadSmallFile(cert);
  auto keyPem = ca::ReadSmallFile(key);
  ASSERT_TRUE(pem.ok() && keyPem.ok());
  auto pair = ca::X509KeyPair(*pem, *keyPem);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto scfg = std::make_shared<ca::ServerTLSConfig>();
  scfg->Certificates = {*pair};
  // Replaces the fixture's root in the file that s_client is told to trust: the certificate is
  // self-signed and must itself be the trust anchor.
  catest::WriteFile(dir_ + "/ca.pem", *pem);
  auto [out, server] = SClient(scfg, {}, "");
  EXPECT_EQ(server.err, "");
  EXPECT_NE(out.find("Peer signature type: RSA-PSS"), std::string::npos) << out;
  EXPECT_NE(out.find("pong"), std::string::npos) << out;
  auto ccfg = ClientConfig();
  ccfg->RootCAs = ca::CertPool::New();
  ASSERT_TRUE(ccfg->RootCAs->AppendCertsFromPEM(*pem));
  auto [client, s2] = Run(scfg, {}, ccfg);
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(client.read, "pong  example.test\n");
}

// The same kind of table as for TLS 1.3, with one more condition: a 1.2 suite names the key type,
// so the suite has to match the certificate too.
TEST_F(EngineServerTest, Tls12EngineClientAndServerAgree) {
  auto rsa = RsaPair();
  ASSERT_TRUE(rsa);
  using M = ca::ClientAuthType;
  struct Case {
    const char* what;
    bool rsa;
    std::vector<uint16_t> serverSuites, serverGroups, clientSuites;
    std::vector<std::string> serverAlpn, clientAlpn;
    M auth;
    const catest::Issued* clientCert;
    // Zero in the rows that expect an error; the loop moves on before these are compared.
    uint16_t suite, group;
    std::string alpn, serverErr, clientErr;
  };
  // An RSA certificate moves the choice to an ECDHE_RSA suite, and the ECDSA leaf with only RSA
  // suites on offer ends as "no cipher suite", though the server knows the suite. A missing
  // certificate gives the handshake failure alert here, where TLS 1.3 has certificate required.
  const Case cases[] = {
      {"defaults", false, {}, {}, {}, {}, {}, M::NoClientCert, nullptr, kECDHE_ECDSA_AES_128_GCM_SHA256,
       kGroupX25519, "", "", ""},
      {"AES-256 by the server's list", false, {kECDHE_ECDSA_AES_256_GCM_SHA384}, {}, {}, {}, {}, M::NoClientCert,
       nullptr, kECDHE_ECDSA_AES_256_GCM_SHA384, kGroupX25519, "", "", ""},
      {"ChaCha20 by the client's list and P-384", false, {}, {kGroupP384}, {kECDHE_ECDSA_CHACHA20_POLY1305}, {}, {},
       M::NoClientCert, nullptr, kECDHE_ECDSA_CHACHA20_POLY1305, kGroupP384, "", "", ""},
      {"an RSA key takes an ECDHE_RSA suite", true, {}, {kGroupP256}, {}, {}, {}, M::NoClientCert, nullptr,
       kECDHE_RSA_AES_128_GCM_SHA256, kGroupP256, "", "", ""},
      {"alpn by the server's order", false, {}, {}, {}, {"h2", "http/1.1"}, {"http/1.1", "h2"}, M::NoClientCert,
       nullptr, kECDHE_ECDSA_AES_128_GCM_SHA256, kGroupX25519, "h2", "", ""},
      {"a verified client certificate", false, {}, {}, {}, {}, {}, M::RequireAndVerifyClientCert, &client_,
       kECDHE_ECDSA_AES_128_GCM_SHA256, kGroupX25519, "", "", ""},
      {"a certificate asked for, none given", false, {}, {}, {}, {}, {}, M::RequestClientCert, nullptr,
       kECDHE_ECDSA_AES_128_GCM_SHA256, kGroupX25519, "", "", ""},
      {"a certificate required, none given", false, {}, {}, {}, {}, {}, M::RequireAnyClientCert, nullptr, 0, 0, "",
       "tls: client didn't provide a certificate", "remote error: tls: handshake failure"},
      {"a stranger's certificate", false, {}, {}, {}, {}, {}, M::RequireAndVerifyClientCert, &stranger_, 0, 0, "",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       "remote error: tls: bad certificate"},
      {"no common suite", false, {kECDHE_ECDSA_AES_256_GCM_SHA384}, {}, {kECDHE_ECDSA_AES_128_GCM_SHA256}, {}, {},
       M::NoClientCert, nullptr, 0, 0, "", "tls: no cipher suite supported by both client and server",
       "remote error: tls: handshake failure"},
      {"an ECDSA key and RSA suites only", false, {}, {}, {kECDHE_RSA_AES_128_GCM_SHA256}, {}, {}, M::NoClientCert,
       nullptr, 0, 0, "", "tls: no cipher suite supported by both client and server",
       "remote error: tls: handshake failure"},
      {"no common protocol", false, {}, {}, {}, {"h2"}, {"http/1.1"}, M::NoClientCert, nullptr, 0, 0, "",
       "tls: client requested unsupported application protocols", "remote error: tls: no application protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    if (c.rsa) scfg->Certificates = {rsa};
    scfg->NextProtos = c.serverAlpn;
    scfg->ClientAuth = c.auth;
    scfg->ClientCAs = ca::CertPool::New();
    scfg->ClientCAs->AddCert(root_.cert);
    auto ccfg = ClientConfig();
    ccfg->MaxVersion = ca::kVersionTLS12;
    ccfg->NextProtos = c.clientAlpn;
    if (c.rsa) {
      ccfg->RootCAs = ca::CertPool::New();
      // The self-signed certificate is added as the root, replacing the pool that held root_.
      ccfg->RootCAs->AddCert(rsa->Chain[0]);
    }
    if (c.clientCert != nullptr) ccfg->Certificates = {c.clientCert->Pair({})};
    ClientOptions copts;
    copts.Spec = DefaultClientHelloSpec(*ccfg);
    if (!c.clientSuites.empty()) copts.Spec->CipherSuites = c.clientSuites;
    auto [client, server] = Run(scfg, {c.serverSuites, c.serverGroups, {}, nullptr, {}, {}}, ccfg, copts);
    EXPECT_EQ(server.err, c.serverErr);
    EXPECT_EQ(client.err, c.clientErr);
    if (!c.serverErr.empty()) continue;
    EXPECT_EQ(server.read, "ping\n");
    EXPECT_EQ(client.read, "pong " + c.alpn + " example.test\n");
    for (const Side* side : {&client, &server}) {
      EXPECT_EQ(side->state.Version, ca::kVersionTLS12);
      EXPECT_EQ(side->state.CipherSuite, c.suite);
      EXPECT_EQ(side->state.Group, c.group);
      EXPECT_EQ(side->state.NegotiatedProtocol, c.alpn);
    }
    EXPECT_EQ(server.state.ServerName, "example.test");
    EXPECT_EQ(server.state.PeerCertificates.size(), c.clientCert != nullptr ? 1u : 0u);
    // A certificate that was merely asked for has no chain; RequireAndVerifyClientCert produces
    // one.
    EXPECT_EQ(server.state.VerifiedChains.size(),
              c.clientCert != nullptr && c.auth == M::RequireAndVerifyClientCert ? 1u : 0u);
    EXPECT_EQ(client.state.VerifiedChains.size(), 1u);
  }
}

TEST_F(EngineServerTest, Tls12KeyingMaterialAndBulkAgree) {
  // Many records each way (sequence numbers past the first few), and the exporter.
  auto ccfg = ClientConfig();
  ccfg->MaxVersion = ca::kVersionTLS12;
  for (uint16_t suite : {kECDHE_ECDSA_AES_128_GCM_SHA256, kECDHE_ECDSA_CHACHA20_POLY1305}) {
    SCOPED_TRACE(suite);
    auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
    ServerOptions sopts;
    // A single suite on the server fixes the result, so AES-GCM and ChaCha20 each get tested with
    // their own way of forming nonces.
    sopts.CipherSuites = {suite};
    auto server = rt::SpawnFuture(Server(Background(), b, ServerConfig(), sopts));
    auto c = rt::RunSync(Client(Background(), a, ccfg));
    auto s = server.get();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ((*c)->State().CipherSuite, suite);
    auto x = (*c)->ExportKeyingMaterial("EXPERIMENTAL-x", std::nullopt, 32);
    auto y = (*s)->ExportKeyingMaterial("EXPERIMENTAL-x", std::nullopt, 32);
    ASSERT_TRUE(x.ok() && y.ok());
    EXPECT_EQ(*x, *y);
    // 204800 bytes at no more than 16384 per record need at least 13 records in each direction.
    std::string big(200 * 1024, 'x');
    // The pattern repeats every 26 bytes, which does not divide 16384, so records of full size
    // that were swapped or repeated would change the text.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Reads the whole amount before it writes. The client likewise writes everything first and
    // then reads, so the two never both wait for room to write.
    auto echo = rt::SpawnFuture([](ConnPtr s, size_t n) -> rt::awaitable<Error> {
      std::vector<uint8_t> buf(n);
      auto r = co_await network::ReadFull(*s, buf);
      if (r.err) co_return r.err;
      co_return (co_await s->Write(buf)).err;
    }(*s, big.size()));
    rt::RunSync(network::testing::WriteStr(*c, big));
    std::vector<uint8_t> back(big.size());
    auto r = rt::RunSync(network::ReadFull(**c, back));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(echo.get());
    EXPECT_EQ(std::string(back.begin(), back.end()), big);
    (*c)->Close();
    (*s)->Close();
  }
}

// Imitates a middlebox that removes TLS 1.3 from the client's offer. The server then settles on
// 1.2 and marks its ServerHello; the client knows what it really offered and stops.
TEST_F(EngineServerTest, Tls12DowngradeSentinel) {
  // The engine's server speaks 1.3; a hello whose 1.3 offer was taken out on the way
  // gets TLS 1.2 with the sentinel, which the client that offered 1.3 refuses.
  auto ccfg = ClientConfig();
  ClientOptions copts;
  copts.EditHello = [](engine::Bytes& hello, const BuiltHello&) {
    // The body of supported_versions: a list length of 4, then 0x0304 and 0x0303. Setting the
    // third byte to 3 turns the first entry into 0x0303 as well, and no length in the hello
    // changes.
    const engine::Bytes offer = {0x04, 0x03, 0x04, 0x03, 0x03};
    auto at = std::search(hello.begin(), hello.end(), offer.begin(), offer.end());
    // If the default hello ever lists its versions differently, the test fails with this text
    // instead of passing without having altered anything.
    if (at == hello.end()) return Error::New("no supported_versions offer of 1.3 and 1.2");
    at[2] = 0x03;  // 1.2 twice
    return Error();
  };
  auto [client, server] = Run(ServerConfig(), {}, ccfg, copts);
  // Comes from the client's own check, and the server learns of it through the alert expected
  // below.
  EXPECT_EQ(client.err, "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  EXPECT_EQ(server.err, "remote error: tls: illegal parameter");
  // A server capped at 1.2 does not claim 1.3: the same client goes on with 1.2.
  auto scfg = ServerConfig();
  // The same client without the edit now accepts 1.2: a server that cannot speak 1.3 sends no
  // mark, so an honest older peer is not mistaken for a downgrade.
  scfg->MaxVersion = ca::kVersionTLS12;
  auto [c2, s2] = Run(scfg, {}, ccfg);
  EXPECT_EQ(c2.err, "");
  EXPECT_EQ(s2.err, "");
  EXPECT_EQ(c2.state.Version, ca::kVersionTLS12);
}

// Runs the s_client rows once more with -tls1_2 and then the RSA certificate with the exporter. A
// row can list several strings, all of which must be in the output.
TEST_F(EngineServerTest, OpenSSLClientConnectsOverTls12) {
  struct Case {
    const char* what;
    std::string args;
    ServerOptions opts;
    ca::ClientAuthType auth;
    std::vector<std::string> want;  // in s_client's output
  };
  const Case cases[] = {
      {"aes-128", "-cipher ECDHE-ECDSA-AES128-GCM-SHA256", {}, ca::ClientAuthType::NoClientCert,
       {"Cipher is ECDHE-ECDSA-AES128-GCM-SHA256", "Extended master secret: yes",
        "Secure Renegotiation IS supported", "Server Temp Key: X25519"}},
      {"aes-256", "-cipher ECDHE-ECDSA-AES256-GCM-SHA384", {}, ca::ClientAuthType::NoClientCert,
       {"Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"}},
      {"chacha", "-cipher ECDHE-ECDSA-CHACHA20-POLY1305", {}, ca::ClientAuthType::NoClientCert,
       {"Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"}},
      // The certificate's curve must be among the client's groups too.
      {"P-384", "-groups P-384:P-256", {{}, {kGroupP384}, {}, nullptr, {}, {}}, ca::ClientAuthType::NoClientCert,
       {"Server Temp Key: ECDH, secp384r1"}},
      {"alpn", "-alpn h2,http/1.1", {}, ca::ClientAuthType::NoClientCert, {"ALPN protocol: http/1.1"}},
      {"client certificate", "-cert " + dir_ + "/client.pem -key " + dir_ + "/client.key", {},
       ca::ClientAuthType::RequireAndVerifyClientCert, {"Verify return code: 0 (ok)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scfg = ServerConfig();
    scfg->NextProtos = {"http/1.1"};
    scfg->ClientAuth = c.auth;
    scfg->ClientCAs = ca::CertPool::New();
    scfg->ClientCAs->AddCert(root_.cert);
    auto [out, server] = SClient(scfg, c.opts, c.args, "printf 'ping\\n'", "-tls1_2");
    EXPECT_EQ(server.err, "");
    EXPECT_EQ(server.read, "ping\n");
    EXPECT_EQ(server.state.Version, ca::kVersionTLS12);
    EXPECT_NE(out.find("pong"), std::string::npos) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    // The missing string is printed ahead of the output, since a row may have several.
    for (const std::string& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    if (c.auth != ca::ClientAuthType::NoClientCert) {
      EXPECT_GE(server.state.PeerCertificates.size(), 1u);
    }
  }
  // An RSA certificate, and the exporter.
  auto scfg = ServerConfig();
  scfg->Certificates = {RsaPair()};
  ASSERT_TRUE(scfg->Certificates[0]);
  // Done after the rows, because from here on ca.pem no longer holds the root that issued leaf_.
  // It makes the self-signed certificate trusted by s_client.
  std::filesystem::copy_file(dir_ + "/rsa.pem", dir_ + "/ca.pem", std::filesystem::copy_options::overwrite_existing);
  auto [out, side] = SClient(scfg, {}, "-keymatexport EXPERIMENTAL-engine -keymatexportlen 16", "printf 'ping\\n'",
                             "-tls1_2");
  EXPECT_EQ(side.err, "");
  // The server has no suite list of its own here, so the choice follows what s_client prefers,
  // within the suites that fit an RSA key.
  EXPECT_NE(out.find("Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << out;
  std::string hex = utils::HexEncode(side.exported);
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(out.find("Keying material: " + hex), std::string::npos) << out;
}

// The command is sent only when s_client has printed its session, which it does after the
// handshake; the poll looks for a line of that printout. No ping is sent, so the server's read
// ends with the renegotiation attempt.
TEST_F(EngineServerTest, Tls12RenegotiationIsRefused) {
  // s_client takes a line "R" as a command to renegotiate once the handshake is over.
  auto [out, server] = SClient(ServerConfig(), {}, "",
                               "for i in $(seq 400); do grep -q 'Extended master secret' " + dir_ +
                                   "/s_client.out 2>/dev/null && break; sleep 0.05; done; printf 'R\\n'; sleep 0.5",
                               "-tls1_2");
  // The handshake itself succeeded; this error comes from the server's first read after it.
  EXPECT_EQ(server.err, "tls: client asked for a renegotiation");
  EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
  // The client's side of the refusal: the server answers with the alert of this name.
  EXPECT_NE(out.find("no renegotiation"), std::string::npos) << out;
}

// As the TLS 1.3 test with these programs, with both capped at 1.2.
TEST_F(EngineServerTest, CurlAndGnutlsCliConnectOverTls12) {
  auto scfg = ServerConfig();
  scfg->NextProtos = {"http/1.1"};
  auto [curl, s1] = CommandClient(scfg, {}, [&](uint16_t port) {
    std::string p = std::to_string(port);
    // --tlsv1.2 sets only the lowest version for curl, so --tls-max is needed to keep it from
    // choosing 1.3.
    return "timeout 20 curl -sS --http1.1 --tlsv1.2 --tls-max 1.2 --cacert " + dir_ + "/ca.pem --resolve example.test:" +
           p + ":127.0.0.1 https://example.test:" + p + "/ 2>&1";
  });
  EXPECT_EQ(s1.err, "");
  EXPECT_EQ(curl, "pong http/1.1 example.test\n");
  EXPECT_EQ(s1.state.Version, ca::kVersionTLS12);
  if (::access("/usr/bin/gnutls-cli", X_OK) != 0) GTEST_SKIP() << "gnutls-bin not installed";
  struct Case {
    std::string priority;
    uint16_t suite;
  };
  // The first row leaves the suite to gnutls-cli's own order; the next two restrict its ciphers to
  // one. The last switches off the session hash, so the keys come from the original master secret
  // derivation, which the server must support as well.
  for (const Case& c : {Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2", kECDHE_ECDSA_AES_256_GCM_SHA384},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305", kECDHE_ECDSA_CHACHA20_POLY1305},
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM", kECDHE_ECDSA_AES_128_GCM_SHA256},
                        // without the extended master secret
                        Case{"NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", kECDHE_ECDSA_AES_256_GCM_SHA384}}) {
    SCOPED_TRACE(c.priority);
    auto [out, s2] = CommandClient(ServerConfig(), {}, [&](uint16_t port) {
      return "(printf 'ping\\n'; sleep 1) | timeout 20 gnutls-cli --priority " + c.priority + " --x509cafile " + dir_ +
             "/ca.pem --sni-hostname example.test --verify-hostname example.test -p " + std::to_string(port) +
             " 127.0.0.1 2>&1";
    });
    EXPECT_EQ(s2.err, "");
    EXPECT_EQ(s2.read, "ping\n");
    EXPECT_NE(out.find("pong  example.test"), std::string::npos) << out;
    EXPECT_EQ(s2.state.Version, ca::kVersionTLS12);
    EXPECT_EQ(s2.state.CipherSuite, c.suite);
  }
}

// Looks at how a connection ends in three ways: after its own close_notify, after the peer's, and
// on an oversized record. Each version runs all of them.
TEST_F(EngineServerTest, CloseNotifyAndRecordOverflow) {
  for (uint16_t version : {ca::kVersionTLS13, ca::kVersionTLS12}) {
    SCOPED_TRACE(version);
    auto ccfg = ClientConfig();
    // For 1.3 the cap changes nothing; for 1.2 it selects the older protocol.
    ccfg->MaxVersion = version;
    auto [a, b] = rt::RunSync(network::testing::TcpPair(rt::GetExecutor()));
    auto server = rt::SpawnFuture(Server(Background(), b, ServerConfig()));
    auto c = rt::RunSync(Client(Background(), a, ccfg));
    auto s = server.get();
    ASSERT_TRUE(c.ok() && s.ok());
    // The server's close_notify ends the client's reads after the data before it;
    // the client may still write, the server no more.
    rt::RunSync(network::testing::WriteStr(*s, "last"));
    EXPECT_FALSE(rt::RunSync((*s)->CloseNotify()));
    // Checked on the server while the connection stays open below: only its sending half has
    // ended.
    EXPECT_EQ(rt::RunSync(network::testing::WriteStr(*s, "more")).err.Text(), "tls: protocol is shutdown");
    std::string err;
    // The marker does not occur in the data, so this reads up to the end of the stream and shows
    // that "last" was delivered ahead of the close.
    EXPECT_EQ(rt::RunSync(ReadUntil(*c, "never", err)), "last");
    EXPECT_EQ(err, "");  // the end of the stream, no error
    rt::RunSync(network::testing::WriteStr(*c, "reply\n"));
    // The server can still read after its own close_notify, so the two directions close
    // independently.
    EXPECT_EQ(rt::RunSync(ReadUntil(*s, "\n", err)), "reply\n");
    // A record longer than any protected one ends the server's reads.
    std::string huge = std::string("\x17\x03\x03\x48\x01", 5) + std::string(0x4801, 'x');
    // Goes to the socket under the client's TLS connection, so no record layer checks or encrypts
    // it. The length 0x4801 is 18433, one more than the 16384 + 2048 that TLS 1.2 permits and also
    // above the smaller limit of 1.3.
    rt::RunSync(network::testing::WriteStr(a, huge));
    std::vector<uint8_t> buf(16);
    // "local error" means that the server itself found the fault, from the length in the header
    // and not from a failed decryption.
    EXPECT_EQ(rt::RunSync((*s)->Read(buf)).err.Text(), "local error: tls: record overflow");
    (*s)->Close();
    (*c)->Close();
  }
}

TEST_F(EngineServerTest, PinsOfTheCoresConfigurationOnBothVersions) {
  // A pinned leaf is taken as it is (an expired one for another name); a wrong pin
  // ends the handshake before any application record: the server reads nothing.
  catest::LeafOptions old;
  // Served to a client that asks for example.test, with a validity that ran from 72 to 48 hours
  // ago. Name and time would both fail the usual verification, so only the pin can let this
  // certificate through.
  old.dnsNames = {"elsewhere.test"};
  old.notBefore = std::chrono::hours(-72);
  old.notAfter = std::chrono::hours(-48);
  catest::Issued expired = catest::MakeLeaf(&root_, "old", old);
  auto scfg = std::make_shared<ca::ServerTLSConfig>();
  scfg->Certificates = {expired.Pair({})};
  for (uint16_t version : {ca::kVersionTLS13, ca::kVersionTLS12}) {
    SCOPED_TRACE(version);
    struct Case {
      std::string pin, clientErr;
    };
    // The second pin belongs to leaf_, a certificate that would pass the usual checks but is not
    // the one served.
    for (const Case& c : {Case{ca::CalculateFingerprint(expired.DER()), ""},
                          Case{ca::CalculateFingerprint(leaf_.DER()), "certificate fingerprints do not match"}}) {
      ca::Option opt;
      opt.Fingerprint = c.pin;
      auto ccfg = ca::GetTLSConfig(opt);
      ASSERT_TRUE(ccfg.ok()) << ccfg.error().Text();
      (*ccfg)->ServerName = "example.test";
      (*ccfg)->MaxVersion = version;
      std::string wire;
      // Only the client's bytes are recorded, since the question is what it sends before and after
      // it rejects the server.
      auto [client, server] = Run(scfg, {}, *ccfg, {}, &wire);
      EXPECT_EQ(client.err, c.clientErr);
      // The ping must not leave a client whose pin did not match.
      EXPECT_EQ(server.read, c.clientErr.empty() ? "ping\n" : "");
      if (!c.clientErr.empty()) {
        EXPECT_EQ(server.err, "remote error: tls: bad certificate");
      }
      // tshark's reading of the client's records: type and length of each.
      if (!testsupport::HaveTshark()) continue;
      std::string fields = testsupport::Tshark(dir_ + "/", "pin" + std::to_string(version), wire, "443",
                                               "-T fields -e tls.record.content_type -e tls.record.length");
      ASSERT_NE(fields, "") << "tshark read nothing";
      std::vector<std::pair<int, int>> records;
      // tshark separates the two fields with a tab and the values in each with commas. "22,23" and
      // "200,19" become the pairs {22, 200} and {23, 19}.
      std::string types = fields.substr(0, fields.find('\t'));
      std::string lengths = fields.substr(fields.find('\t') + 1);
      // Steps through both lists together. atoi stops at the comma, so it can read each number in
      // place.
      for (size_t t = 0, l = 0; t < types.size() && l < lengths.size();) {
        records.emplace_back(std::atoi(types.c_str() + t), std::atoi(lengths.c_str() + l));
        t = types.find(',', t);
        l = lengths.find(',', l);
        // Has to come before the increments: adding 1 to npos wraps to 0 and would start the list
        // again.
        if (t == std::string::npos || l == std::string::npos) break;
        ++t;
        ++l;
      }
      SCOPED_TRACE(fields);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.front().first, 22);  // the ClientHello
      // Records of type application_data: a 1.3 client's Finished and data, or, after a
      // wrong pin, none (1.2: the alert goes in the clear) or the one protected
      // alert of 1.3 (2 bytes, its type and the 16-byte tag).
      std::vector<int> protectedLengths;
      for (auto [type, len] : records) {
        if (type == 23) protectedLengths.push_back(len);
      }
      // The minimum differs because TLS 1.2 sends its encrypted Finished as a handshake record of
      // type 22, so only the data counts there.
      if (c.clientErr.empty()) {
        // The data "ping\n" (and before it, on 1.3, the protected Finished).
        EXPECT_GE(protectedLengths.size(), version == ca::kVersionTLS13 ? 2u : 1u);
      } else if (version == ca::kVersionTLS13) {
        EXPECT_EQ(protectedLengths, std::vector<int>{19});
      } else {
        // Nothing of type 23 may be there: the 1.2 client rejects the certificate before it has
        // keys in use, so its last record is a plain alert of two bytes, level and description.
        EXPECT_EQ(protectedLengths, std::vector<int>{});
        EXPECT_EQ(records.back(), std::make_pair(21, 2));  // the bad_certificate alert
      }
    }
  }
}

}  // namespace
}  // namespace core::tls::engine
