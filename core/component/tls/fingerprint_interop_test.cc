// Fingerprinted hellos against real servers: every name with openssl s_server (TLS
// 1.3 and 1.2), gnutls-serv and nginx; 200 randomized seeds; the engine's server
// with X25519MLKEM768 and X25519Kyber768Draft00 first, against our own client and
// against Debian's chromium (BoringSSL) and firefox-esr (NSS) in a loopback-only
// network namespace.
#include <gtest/gtest.h>

// Settings records are written with designated initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/common/utils/hash.h"
#include "core/component/tls/engine/compress.h"
#include "core/component/tls/engine/mlkem.h"
#include "core/component/tls/fingerprint.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"

namespace core::tls {
namespace {
namespace rt = core::runtime;
using network::testing::Bytes;

const char* const kNames[] = {"chrome",     "firefox",   "safari",     "ios",           "android",
                              "edge",       "360",       "qq",         "chrome120",     "firefox120",
                              "safari16",   "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                              "chrome_pq",  "chrome_pq_psk", "randomized", "random"};

// How long one serve or one client exchange may take, a browser's start included: a
// peer that stalls fails the case at this point instead of at ctest's timeout.
constexpr auto kPeerLimit = std::chrono::seconds(60);

struct Exchange {
  std::string err;
  std::string reply;
  engine::ConnectionState state;
};

class FingerprintPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("fingerprint");
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
    catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<ca::TLSConfig> Config() {
    auto c = std::make_shared<ca::TLSConfig>();
    c->ServerName = "fp.test";
    c->RootCAs = ca::CertPool::New();
    c->RootCAs->AddCert(root_.cert);
    return c;
  }

  static network::ConnPtr Dial(int port) {
    auto c = rt::RunSync(network::DialTCP(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"),
                                                               static_cast<uint16_t>(port)}));
    EXPECT_TRUE(c.ok());
    return c.ok() ? network::ConnPtr(*c) : nullptr;
  }

  // A fingerprinted handshake (none: the plain engine client), `request`, and the
  // reply until `until` or the end.
  static Exchange Talk(int port, std::shared_ptr<const ca::TLSConfig> cfg, std::optional<ClientHelloID> id,
                       std::string request, std::string until) {
    return rt::RunSync([](network::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> cfg,
                          std::optional<ClientHelloID> id, std::string request,
                          std::string until) -> rt::awaitable<Exchange> {
      Exchange ex;
      if (!raw) {
        ex.err = "no connection";
        co_return ex;
      }
      raw->SetDeadline(clock::Now() + kPeerLimit);
      auto u = id ? UClient(raw, cfg, *id) : Client(raw, cfg);
      auto c = co_await u->Handshake(Background());
      if (!c.ok()) {
        ex.err = c.error().Text();
        raw->Close();
        co_return ex;
      }
      ex.state = (*c)->State();
      co_await (*c)->Write(Bytes(request));
      std::vector<uint8_t> buf(4096);
      while (ex.reply.find(until) == std::string::npos) {
        auto r = co_await (*c)->Read(buf);
        ex.reply.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          if (!Is(r.err, ErrEOF)) ex.err = r.err.Text();
          break;
        }
      }
      (*c)->Close();
      co_return ex;
    }(Dial(port), std::move(cfg), std::move(id), std::move(request), std::move(until)));
  }

  std::string dir_;
  catest::Issued root_ = catest::MakeCA("Fingerprint Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "fp.test", {.dnsNames = {"fp.test"}});
};

TEST_F(FingerprintPeers, EveryNameHandshakesWithOpenSSLGnutlsAndNginx) {
  catest::SServer s13({"-tls1_3", "-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  catest::SServer s12({"-tls1_2", "-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s13.Ok() && s12.Ok());
  uint16_t gport = network::testing::FreeLoopbackPort();
  testsupport::Child gnutls({"gnutls-serv", "--echo", "-q", "-p", std::to_string(gport), "--x509certfile",
                             dir_ + "/leaf.pem", "--x509keyfile", dir_ + "/leaf.key"},
                            {.quiet = true});
  ASSERT_TRUE(gnutls.WaitListening(gport));
  std::unique_ptr<testsupport::Nginx> nginx;
  uint16_t nport = 0;
  if (testsupport::Nginx::Installed()) {
    nginx = std::make_unique<testsupport::Nginx>();
    nport = nginx->NewPort();
    nginx->WriteFile("html/index.html", "fingerprinted\n");
    nginx->WriteFile("leaf.pem", leaf_.CertPEM());
    nginx->WriteFile("leaf.key", leaf_.KeyPEM());
    ASSERT_TRUE(nginx->Start("  server {\n    listen 127.0.0.1:" + std::to_string(nport) +
                             " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " + nginx->Path("leaf.pem") +
                             ";\n    ssl_certificate_key " + nginx->Path("leaf.key") + ";\n    root " +
                             nginx->Path("html") + ";\n  }\n"));
  }
  const std::string get = "GET / HTTP/1.0\r\nHost: fp.test\r\n\r\n";
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    auto id = GetFingerprint(name);
    ASSERT_TRUE(id);
    struct Peer {
      const char* what;
      int port;
      std::string request, until;
      uint16_t version;
    };
    std::vector<Peer> peers = {{"s_server 1.3", s13.Port(), get, "</HTML>", ca::kVersionTLS13},
                               {"s_server 1.2", s12.Port(), get, "</HTML>", ca::kVersionTLS12},
                               {"gnutls-serv", gport, "echo me\n", "echo me\n", ca::kVersionTLS13}};
    if (nginx) peers.push_back({"nginx", nport, get, "fingerprinted\n", ca::kVersionTLS13});
    for (const Peer& p : peers) {
      SCOPED_TRACE(p.what);
      auto ex = Talk(p.port, Config(), id, p.request, p.until);
      ASSERT_EQ(ex.err, "");
      EXPECT_EQ(ex.state.Version, p.version);
      EXPECT_NE(ex.reply.find(p.until), std::string::npos) << ex.reply.substr(0, 200);
    }
  }
}

// A stapled OCSP answer to the status_request the browser profiles offer: over TLS
// 1.2 in a CertificateStatus message (which ended the handshake before), over 1.3 in
// the certificate entry; both taken as sent.
TEST_F(FingerprintPeers, StapledOcspAnswersAreAcceptedOnBothVersions) {
  const std::string d = dir_ + "/ocsp";
  std::filesystem::create_directories(d);
  catest::WriteFile(d + "/ca.key", root_.KeyPEM());
  catest::WriteFile(d + "/index.txt", "");
  // An answer signed by the root for the leaf ("unknown": the index is empty).
  ASSERT_EQ(std::system(("cd " + d + " && openssl ocsp -issuer ../ca.pem -cert ../leaf.pem -no_nonce -reqout req.der"
                         " >/dev/null 2>&1 && openssl ocsp -index index.txt -rsigner ../ca.pem -rkey ca.key -CA ../ca.pem"
                         " -reqin req.der -respout resp.der -ndays 1 >/dev/null 2>&1")
                            .c_str()),
            0);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    catest::SServer s({version, "-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key", "-status_file",
                       d + "/resp.der"});
    ASSERT_TRUE(s.Ok());
    for (const char* name : {"chrome", "firefox", "safari", "chrome120"}) {
      SCOPED_TRACE(name);
      auto ex = Talk(s.Port(), Config(), GetFingerprint(name), "GET / HTTP/1.0\r\n\r\n", "</HTML>");
      EXPECT_EQ(ex.err, "");
      EXPECT_NE(ex.reply.find("</HTML>"), std::string::npos);
    }
  }
}

// gnutls-serv advertising a 512-byte record_size_limit to "firefox", which offers the
// extension: a 6000-byte line goes in records it takes, and comes back. Over TLS 1.3
// the limit comes in EncryptedExtensions and counts the inner content type; over 1.2
// it comes in the ServerHello and counts the plaintext alone.
TEST_F(FingerprintPeers, FirefoxKeepsTheServersRecordSizeLimit) {
  struct Case {
    const char* what;
    std::string priority;
    uint16_t version;
  };
  const Case cases[] = {{"TLS 1.3", "NORMAL", ca::kVersionTLS13},
                        {"TLS 1.2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", ca::kVersionTLS12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint16_t port = network::testing::FreeLoopbackPort();
    testsupport::Child gnutls({"gnutls-serv", "--echo", "-q", "-p", std::to_string(port), "--recordsize=512",
                               "--priority=" + c.priority, "--x509certfile", dir_ + "/leaf.pem", "--x509keyfile",
                               dir_ + "/leaf.key"},
                              {.quiet = true});
    ASSERT_TRUE(gnutls.WaitListening(port));
    std::string line(6000, 'r');
    line += "\n";
    auto ex = Talk(port, Config(), GetFingerprint("firefox"), line, line);
    EXPECT_EQ(ex.err, "");
    EXPECT_EQ(ex.state.Version, c.version);
    EXPECT_EQ(ex.reply, line);
  }
}

TEST_F(FingerprintPeers, PskProfilesResumeWithTheTicket) {
  catest::SServer s13({"-tls1_3", "-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s13.Ok());
  for (const char* name : {"chrome_psk", "chrome_pq_psk", "chrome_padding_psk_shuffle"}) {
    SCOPED_TRACE(name);
    auto first = Talk(s13.Port(), Config(), GetFingerprint(name), "GET / HTTP/1.0\r\n\r\n", "</HTML>");
    ASSERT_EQ(first.err, "");
    auto second = Talk(s13.Port(), Config(), GetFingerprint(name), "GET / HTTP/1.0\r\n\r\n", "</HTML>");
    ASSERT_EQ(second.err, "");
    EXPECT_TRUE(second.state.Resumed);
  }
  // A profile without PSK never resumes.
  auto plain = Talk(s13.Port(), Config(), GetFingerprint("chrome120"), "GET / HTTP/1.0\r\n\r\n", "</HTML>");
  auto again = Talk(s13.Port(), Config(), GetFingerprint("chrome120"), "GET / HTTP/1.0\r\n\r\n", "</HTML>");
  EXPECT_FALSE(again.state.Resumed);
}

TEST_F(FingerprintPeers, TwoHundredRandomizedSeedsComplete) {
  catest::SServer s({"-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key"});
  ASSERT_TRUE(s.Ok());
  ClientHelloID id = *GetFingerprint("randomized");
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    id.Seed = seed;
    auto ex = Talk(s.Port(), Config(), id, "GET / HTTP/1.0\r\n\r\n", "</HTML>");
    ASSERT_EQ(ex.err, "");
    EXPECT_EQ(ex.state.Version, ca::kVersionTLS13);
  }
}

// Bounds a serve: at its limit the listener and the connection in hand are closed, so
// a peer that never connects, or stalls in the handshake or the request, ends the
// accept, handshake or read at once instead of holding the test until ctest's timeout.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<network::TCPListener> l, clock::Duration limit) : state_(std::make_shared<State>()) {
    state_->listener = std::move(l);
    auto [ctx, cancel] = WithTimeout(Background(), limit);
    ctx_ = ctx;
    cancel_ = cancel;
    stop_ = AfterFunc(ctx_, [s = state_] {
      std::lock_guard<std::mutex> g(s->mu);
      s->fired = true;
      s->listener->Close();
      if (s->conn) s->conn->Close();
    });
  }
  ~Watchdog() {
    stop_();
    cancel_();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The context the handshake runs under (it ends at the limit).
  const Context& Ctx() const { return ctx_; }
  // `c` is closed too if the limit comes while it is in hand.
  void Hold(network::ConnPtr c) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->conn = c;
    if (state_->fired) c->Close();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    bool fired = false;
    std::shared_ptr<network::TCPListener> listener;
    network::ConnPtr conn;
  };
  std::shared_ptr<State> state_;
  Context ctx_ = Background();
  CancelFunc cancel_;
  std::function<bool()> stop_;
};

// The engine's server with `groups` first: one connection, its agreed state and
// the request it read, or an error (also when nothing came within kPeerLimit).
struct Served {
  std::string err;
  std::string request;
  engine::ConnectionState state;
  uint16_t certCompression = 0;  // the algorithm the certificate went compressed with
};
Served ServeOne(std::shared_ptr<network::TCPListener> l, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                std::vector<uint16_t> groups) {
  auto dog = std::make_shared<Watchdog>(l, kPeerLimit);
  Served out = rt::RunSync([](std::shared_ptr<network::TCPListener> l, std::shared_ptr<const ca::ServerTLSConfig> cfg,
                              std::vector<uint16_t> groups, std::shared_ptr<Watchdog> dog) -> rt::awaitable<Served> {
    Served out;
    // A browser may open spare connections; the first that sends a request counts.
    for (int attempt = 0; attempt < 6; ++attempt) {
      auto raw = co_await l->Accept();
      if (!raw.ok()) {
        out.err = raw.error().Text();
        co_return out;
      }
      dog->Hold(*raw);
      engine::ServerOptions opts;
      opts.Groups = groups;
      // The server's handshake records before protection: a CompressedCertificate's algorithm.
      auto compression = std::make_shared<uint16_t>(0);
      opts.EditHandshakeRecord = [compression](engine::Bytes& record) {
        for (size_t off = 0; off + 6 <= record.size();) {
          if (record[off] == engine::kCompressedCertificate) *compression = static_cast<uint16_t>(record[off + 4] << 8 | record[off + 5]);
          off += 4 + (size_t{record[off + 1]} << 16 | size_t{record[off + 2]} << 8 | record[off + 3]);
        }
      };
      auto s = co_await engine::Server(dog->Ctx(), *raw, cfg, opts);
      if (!s.ok()) {
        out.err = s.error().Text();
        if (dog->Fired()) co_return out;
        continue;
      }
      std::vector<uint8_t> buf(4096);
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await (*s)->Read(buf);
        req.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) break;
      }
      if (req.find("\r\n\r\n") == std::string::npos) {
        out.err = "no whole request on the connection";
        if (dog->Fired()) co_return out;
        continue;
      }
      out.err.clear();
      out.request = req;
      out.state = (*s)->State();
      out.certCompression = *compression;
      std::string page = "<html>fingerprint</html>";
      co_await (*s)->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
                                 "\r\nConnection: close\r\n\r\n" + page));
      (*s)->Close();
      co_return out;
    }
    co_return out;
  }(std::move(l), std::move(cfg), std::move(groups), dog));
  if (dog->Fired()) {
    out.err = "no request within " + std::to_string(kPeerLimit.count()) + " s (last: " + out.err + ")";
  }
  return out;
}

// The last `n` bytes of a file (a child's output).
std::string Tail(const std::string& path, size_t n = 4096) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return s.size() > n ? s.substr(s.size() - n) : s;
}

#ifdef BORINGSSL_PEER_PATH
// BoringSSL, Chromium's own stack, as the server: with ALPS for h2 and a brotli-
// compressed certificate, "chrome120" gets both (our settings go back in our
// EncryptedExtensions); a server without ALPS gets none.
TEST_F(FingerprintPeers, Chrome120GetsAlpsAndACompressedCertificateFromBoringSSL) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<engine::Bytes> settings;  // the server's, as the client reports them
    std::string line;                       // the server's report
  };
  const engine::Bytes settings = {0x00, 0x03, 0x00, 0x00, 0x00, 0x64};  // SETTINGS_MAX_CONCURRENT_STREAMS 100
  const Case cases[] = {
      {"alps and brotli", {"--alps", "h2:000300000064", "--brotli"}, settings,
       "HANDSHAKE alpn=h2 alps=1 client_settings=- compressed=1 dc=0"},
      {"alps with empty settings", {"--alps", "h2:"}, engine::Bytes{}, "HANDSHAKE alpn=h2 alps=1 client_settings=- compressed=0 dc=0"},
      {"neither", {}, std::nullopt, "HANDSHAKE alpn=h2 alps=0 client_settings=- compressed=0 dc=0"},
      // ALPS is offered for h2 only: a server that picks http/1.1 answers none.
      {"alps for another protocol", {"--alps", "h2:00", "--alpn", "http/1.1,h2"}, std::nullopt,
       "HANDSHAKE alpn=http/1.1 alps=0 client_settings=- compressed=0 dc=0"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir_ + "/boringssl" + std::to_string(run++) + ".log";
    std::vector<std::string> argv = {BORINGSSL_PEER_PATH, "server", dir_ + "/leaf.pem", dir_ + "/leaf.key"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Child peer(argv, {.output = log.c_str()});
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::string out = Tail(log);
      if (out.rfind("PORT ", 0) == 0) port = std::atoi(out.c_str() + 5);
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(port, 0) << Tail(log);
    auto ex = Talk(port, Config(), GetFingerprint("chrome120"), "GET / HTTP/1.1\r\nHost: fp.test\r\n\r\n",
                   "boringssl ok\n");
    ASSERT_EQ(ex.err, "") << Tail(log);
    EXPECT_EQ(ex.state.PeerApplicationSettings, c.settings);
    EXPECT_NE(ex.reply.find("boringssl ok\n"), std::string::npos);
    peer.Stop();
    EXPECT_NE(Tail(log).find(c.line + "\n"), std::string::npos) << Tail(log);
  }
}

// The port a boringssl_peer reports in its output file.
int PeerPort(const std::string& log) {
  for (int i = 0; i < 500; ++i) {
    std::string out = Tail(log);
    if (out.rfind("PORT ", 0) == 0 && out.find('\n') != std::string::npos) return std::atoi(out.c_str() + 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A delegated credential of a leaf with the DelegationUsage extension: "firefox"
// (which offers delegated_credentials) verifies it and checks the CertificateVerify
// with its key; a spoiled signature, a credential valid for more than 7 days or a
// leaf without the extension end the handshake; a hello that offers none gets the
// leaf's own CertificateVerify.
TEST_F(FingerprintPeers, FirefoxVerifiesADelegatedCredentialFromBoringSSL) {
  const std::string cert = dir_ + "/dc.pem", key = dir_ + "/dc.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                         " -out " + cert + " -days 2 -subj /CN=fp.test -addext subjectAltName=DNS:fp.test"
                         " -addext keyUsage=digitalSignature -addext 1.3.6.1.4.1.44363.44=DER:0500 2>/dev/null")
                            .c_str()),
            0);
  auto dcConfig = Config();
  dcConfig->RootCAs = ca::CertPool::New();
  std::ifstream f(cert);
  ASSERT_TRUE(dcConfig->RootCAs->AppendCertsFromPEM(std::string(std::istreambuf_iterator<char>(f), {})));
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> args;
    bool usage;  // the leaf has DelegationUsage
    std::string err;
    bool used;
  };
  const Case cases[] = {
      {"verified", "firefox", {"--dc", "86400"}, true, "", true},
      {"spoiled signature", "firefox", {"--dc", "86400", "--dc-bad-signature"}, true,
       "tls: invalid delegated credential signature", false},
      {"eight days", "firefox", {"--dc", "691200"}, true, "tls: delegated credential is valid for more than 7 days", false},
      {"leaf without DelegationUsage", "firefox", {"--dc", "86400"}, false,
       "tls: delegated credential from a certificate without the DelegationUsage extension", false},
      {"not offered", "chrome120", {"--dc", "86400"}, true, "", false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir_ + "/dc" + std::to_string(run++) + ".log";
    std::vector<std::string> argv = {BORINGSSL_PEER_PATH, "server", c.usage ? cert : dir_ + "/leaf.pem",
                                     c.usage ? key : dir_ + "/leaf.key"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Child peer(argv, {.output = log.c_str()});
    int port = PeerPort(log);
    ASSERT_NE(port, 0) << Tail(log);
    auto ex = Talk(port, c.usage ? dcConfig : Config(), GetFingerprint(c.name),
                   "GET / HTTP/1.1\r\nHost: fp.test\r\n\r\n", "boringssl ok\n");
    EXPECT_EQ(ex.err, c.err) << Tail(log);
    EXPECT_EQ(ex.state.UsedDelegatedCredential, c.used);
    peer.Stop();
    if (c.err.empty()) {
      EXPECT_NE(Tail(log).find(std::string("dc=") + (c.used ? "1" : "0") + "\n"), std::string::npos) << Tail(log);
    }
  }
}
#endif


TEST_F(FingerprintPeers, OurTwoSidesAgreeOnTheHybridGroups) {
  auto scfg = std::make_shared<ca::ServerTLSConfig>();
  scfg->Certificates = {leaf_.Pair({})};
  struct Case {
    const char* name;
    uint16_t group;
  };
  for (Case c : {Case{"chrome", engine::kGroupX25519MLKEM768}, Case{"firefox", engine::kGroupX25519MLKEM768},
                 Case{"chrome_pq", engine::kGroupX25519Kyber768Draft00}}) {
    SCOPED_TRACE(c.name);
    auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l.ok());
    auto server = std::async(std::launch::async, [&, l = *l] { return ServeOne(l, scfg, {c.group, 0x001d}); });
    auto ex = Talk((*l)->Port(), Config(), GetFingerprint(c.name), "GET / HTTP/1.1\r\nHost: fp.test\r\n\r\n",
                   "</html>");
    Served s = server.get();
    ASSERT_EQ(ex.err, "");
    ASSERT_EQ(s.err, "");
    EXPECT_EQ(ex.state.Group, c.group);
    EXPECT_EQ(s.state.Group, c.group);
  }
}

// Runs `fn` on a thread of its own in a new network namespace with loopback up, so
// that sockets it opens and processes it starts see only that loopback.
template <class F>
auto InLoopbackNamespace(F fn) -> decltype(fn()) {
  auto task = std::async(std::launch::async, [&]() -> decltype(fn()) {
    if (::unshare(CLONE_NEWNET) != 0) return decltype(fn()){};
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(s, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
    ::close(s);
    return fn();
  });
  return task.get();
}

TEST_F(FingerprintPeers, BrowsersAgreeOnX25519MLKEM768WithTheEngineServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  auto scfg = std::make_shared<ca::ServerTLSConfig>();
  scfg->Certificates = {leaf_.Pair({})};
  struct Browser {
    const char* path;
    std::function<std::vector<std::string>(uint16_t)> argv;
    uint16_t compression;
  };
  const std::string profile = dir_ + "/ff";
  std::filesystem::create_directories(profile);
  catest::WriteFile(profile + "/user.js", "user_pref(\"network.dns.localDomains\", \"fp.test\");\n");
  std::system(("certutil -N -d sql:" + profile + " --empty-password >/dev/null 2>&1 && certutil -A -d sql:" + profile +
               " -n fp -t C,, -i " + dir_ + "/ca.pem >/dev/null 2>&1")
                  .c_str());
  const Browser browsers[] = {
      {"/usr/bin/chromium",
       [&](uint16_t port) {
         return std::vector<std::string>{"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                         "--ignore-certificate-errors", "--user-data-dir=" + dir_ + "/chr",
                                         "--host-resolver-rules=MAP fp.test 127.0.0.1", "--dump-dom",
                                         "https://fp.test:" + std::to_string(port) + "/"};
       },
       engine::kCertCompressionBrotli},
      {"/usr/bin/firefox-esr",
       [&](uint16_t port) {
         return std::vector<std::string>{"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", profile,
                                         "--screenshot", dir_ + "/shot.png",
                                         "https://fp.test:" + std::to_string(port) + "/"};
       },
       engine::kCertCompressionZlib},
  };
  for (const Browser& b : browsers) {
    SCOPED_TRACE(b.path);
    if (::access(b.path, X_OK) != 0) continue;
    std::unique_ptr<testsupport::Child> child;
    const std::string log = dir_ + "/browser.log";
    auto l = InLoopbackNamespace([&]() -> std::shared_ptr<network::TCPListener> {
      auto l = network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      if (!l.ok()) return nullptr;
      ::setenv("HOME", dir_.c_str(), 1);
      child = std::make_unique<testsupport::Child>(
          b.argv((*l)->Port()), testsupport::ChildOptions{.ownGroup = true, .output = log.c_str()});
      return *l;
    });
    ASSERT_TRUE(l) << "no network namespace";
    Served s = ServeOne(l, scfg, {engine::kGroupX25519MLKEM768, 0x001d});
    child->Stop();
    ASSERT_EQ(s.err, "") << "the browser said:\n" << Tail(log);
    EXPECT_EQ(s.state.Group, engine::kGroupX25519MLKEM768);
    EXPECT_EQ(s.request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << s.request;
    // Both offer compressed certificates (Chromium brotli, Firefox zlib first), and
    // took ours.
    EXPECT_EQ(s.certCompression, b.compression);
  }
}


// The first ClientHello of each of `runs` runs of a browser, from a listener in a
// loopback-only namespace (the listener's side of the capture).
std::vector<engine::Bytes> BrowserHellos(const std::function<std::vector<std::string>(uint16_t)>& argv, int runs) {
  return InLoopbackNamespace([&]() -> std::vector<engine::Bytes> {
    std::vector<engine::Bytes> out;
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return out;
    }
    // A run that loses its connection under load is tried again, twice as many runs at most.
    for (int run = 0; run < 2 * runs && static_cast<int>(out.size()) < runs; ++run) {
      testsupport::Child browser(argv(ntohs(a.sin_port)), {.quiet = true, .ownGroup = true});
      pollfd p{l, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) continue;
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      engine::Bytes raw, hs;
      uint8_t buf[16384];
      for (;;) {
        while (raw.size() >= 5 && raw.size() >= 5 + size_t(raw[3] << 8 | raw[4])) {
          size_t len = size_t(raw[3] << 8 | raw[4]);
          hs.insert(hs.end(), raw.begin() + 5, raw.begin() + 5 + static_cast<ptrdiff_t>(len));
          raw.erase(raw.begin(), raw.begin() + 5 + static_cast<ptrdiff_t>(len));
        }
        if (hs.size() >= 4 && hs.size() >= 4 + (size_t(hs[1]) << 16 | size_t(hs[2]) << 8 | hs[3])) break;
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        raw.insert(raw.end(), buf, buf + r);
      }
      ::close(c);
      if (!hs.empty()) out.push_back(hs);
    }
    ::close(l);
    return out;
  });
}

// A hello with what varies per hello taken out: values of GREASE slots, key-share
// values (their groups and lengths stay), ECH GREASE contents (its AEAD and payload
// length are kept apart).
struct Shape {
  std::vector<uint16_t> suites;
  size_t sessionID = 0;
  std::vector<std::pair<uint16_t, std::string>> exts;
  std::vector<uint16_t> extGrease;  // the GREASE extension values, in order
  std::pair<uint16_t, size_t> ech{0, 0};
  std::string ja4;
};

uint16_t Norm(uint16_t v) { return engine::IsGrease(v) ? 0x0a0a : v; }

Shape ShapeOf(engine::ByteView h) {
  Shape s;
  s.ja4 = JA4(h);
  engine::Reader r(h.subspan(4));
  engine::ByteView v, sid, suites, comp, exts;
  if (!r.Take(34, v) || !r.Vec(1, sid) || !r.Vec(2, suites) || !r.Vec(1, comp) || !r.Vec(2, exts)) return s;
  s.sessionID = sid.size();
  engine::Reader cs(suites);
  uint16_t x;
  while (cs.U16(x)) s.suites.push_back(Norm(x));
  engine::Reader e(exts);
  while (!e.Empty()) {
    uint16_t type;
    engine::ByteView body;
    if (!e.U16(type) || !e.Vec(2, body)) break;
    if (engine::IsGrease(type)) s.extGrease.push_back(type);
    std::ostringstream b;
    engine::Reader br(body);
    if (type == 51) {
      engine::ByteView list, key;
      br.Vec(2, list);
      engine::Reader l(list);
      while (l.U16(x) && l.Vec(2, key)) b << std::hex << Norm(x) << ":" << std::dec << key.size() << " ";
    } else if (type == 10 || type == 13 || type == 43) {
      engine::ByteView list;
      br.Vec(type == 43 ? 1 : 2, list);
      engine::Reader l(list);
      while (l.U16(x)) b << std::hex << Norm(x) << " ";
    } else if (type == 0xfe0d && body.size() >= 10) {
      s.ech = {static_cast<uint16_t>(body[3] << 8 | body[4]), body.size() - 42};
      b << "ech";
    } else {
      b << utils::HexEncode(body);
    }
    s.exts.emplace_back(Norm(type), b.str());
  }
  return s;
}

std::string Text(const std::vector<std::pair<uint16_t, std::string>>& exts) {
  std::ostringstream o;
  for (auto& [t, b] : exts) o << "    " << std::hex << t << std::dec << " " << b << "\n";
  return o.str();
}

// The browser's hellos against ours for the same name and host; a field diff, empty
// when they agree.
std::string Compare(const std::vector<engine::Bytes>& theirs, const char* name, bool exactOrder) {
  std::ostringstream diff;
  ca::TLSConfig cfg;
  cfg.ServerName = "fp.test";
  std::vector<Shape> ours;
  for (int i = 0; i < 64; ++i) ours.push_back(ShapeOf(*BuildHello(*GetFingerprint(name), cfg)));
  std::set<std::pair<uint16_t, size_t>> ourEch, theirEch;
  for (const Shape& o : ours) ourEch.insert(o.ech);
  for (const auto& h : theirs) {
    Shape b = ShapeOf(h);
    const Shape& o = ours[0];
    theirEch.insert(b.ech);
    if (b.suites != o.suites) diff << "cipher suites differ\n";
    if (b.sessionID != o.sessionID) diff << "session id length " << b.sessionID << " vs " << o.sessionID << "\n";
    if (b.ja4 != o.ja4) diff << "ja4 " << b.ja4 << " vs " << o.ja4 << "\n";
    auto be = b.exts, oe = o.exts;
    if (!exactOrder) {
      std::sort(be.begin(), be.end());
      std::sort(oe.begin(), oe.end());
    }
    if (be != oe) diff << "extensions differ:\n  browser\n" << Text(be) << "  ours\n" << Text(oe);
    // GREASE extensions: first and last, with two different values.
    auto greasePlaces = [](const Shape& s) {
      std::vector<size_t> at;
      for (size_t i = 0; i < s.exts.size(); ++i) {
        if (s.exts[i].first == 0x0a0a) at.push_back(i == 0 ? 0 : i + 1 == s.exts.size() ? 99 : i);
      }
      return at;
    };
    if (greasePlaces(b) != greasePlaces(o)) diff << "GREASE extension places differ\n";
    if (o.extGrease.size() == 2 && o.extGrease[0] == o.extGrease[1]) diff << "our two GREASE extensions are equal\n";
    if (!diff.str().empty()) break;
  }
  for (auto e : theirEch) {
    if (!ourEch.count(e)) diff << "ECH GREASE aead " << e.first << " payload " << e.second << " never drawn by ours\n";
  }
  if (!exactOrder) {
    bool differs = false;
    for (size_t i = 1; i < ours.size() && !differs; ++i) {
      differs = ours[i].exts != ours[0].exts;
    }
    if (!differs) diff << "our hellos keep one order\n";
  }
  return diff.str();
}

std::string VersionOf(const std::string& browser) {
  std::string out;
  FILE* p = ::popen((browser + " --version 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST_F(FingerprintPeers, OurHellosMatchTheInstalledBrowsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  struct Browser {
    const char* path;
    const char* name;
    const char* captured;
    bool exactOrder;
    // Chromium varies its ECH GREASE payload length per hello, so its fields are
    // compared as sets over 8 hellos; Firefox varies none of them.
    int runs;
  };
  const std::string profile = dir_ + "/ff";
  for (const Browser& b : {Browser{"/usr/bin/chromium", "chrome", kChromeCapturedFrom, false, 8},
                           Browser{"/usr/bin/firefox-esr", "firefox", kFirefoxCapturedFrom, true, 3}}) {
    SCOPED_TRACE(b.path);
    if (::access(b.path, X_OK) != 0) {
      std::printf("%s is not installed\n", b.path);
      continue;
    }
    int runs = 0;
    auto argv = [&](uint16_t port) {
      std::string url = "https://fp.test:" + std::to_string(port) + "/";
      std::string d = dir_ + "/run" + std::to_string(runs++);
      std::filesystem::create_directories(d);
      if (std::string(b.name) == "chrome") {
        return std::vector<std::string>{"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                        "--user-data-dir=" + d, "--host-resolver-rules=MAP fp.test 127.0.0.1",
                                        "--dump-dom", url};
      }
      catest::WriteFile(d + "/user.js", "user_pref(\"network.dns.localDomains\", \"fp.test\");\n");
      ::setenv("HOME", d.c_str(), 1);
      return std::vector<std::string>{"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", d,
                                      "--screenshot", d + "/shot.png", url};
    };
    auto hellos = BrowserHellos(argv, b.runs);
    ASSERT_EQ(hellos.size(), static_cast<size_t>(b.runs));
    std::string installed = VersionOf(b.path);
    std::string diff = Compare(hellos, b.name, b.exactOrder);
    bool same = installed.rfind(b.captured, 0) == 0;
    if (!diff.empty()) {
      std::printf("%s (captured from %s, installed %s):\n%s", b.name, b.captured, installed.c_str(), diff.c_str());
    }
    if (same) {
      EXPECT_EQ(diff, "") << "captured from " << b.captured << ", installed " << installed;
    } else {
      std::printf("captured from %s, installed %s: rerun tlsprobe capture\n", b.captured, installed.c_str());
    }
  }
}

}  // namespace
}  // namespace core::tls
