// tlsprobe as people and scripts run it: dial against openssl s_server and against
// tlsprobe serve, serve against curl and openssl s_client, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/component/ca/catest/catest.h"
#include "tests/support/child.h"
#include "tests/support/line_peer.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core {
namespace {

using testsupport::ShOut;

class TlsProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = catest::TempDir("tlsprobe");
    catest::WriteFile(dir_ + "/ca.pem", root_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.pem", leaf_.CertPEM());
    catest::WriteFile(dir_ + "/leaf.key", leaf_.KeyPEM());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // tlsprobe's output and exit status, as "<output>rc=<status>", without log lines.
  std::string Probe(const std::string& args) {
    return ShOut("{ timeout 40 " TLSPROBE_PATH " " + args + " 2>/dev/null; echo rc=$?; } | grep -v '^time='");
  }

  std::string dir_;
  catest::Issued root_ = catest::MakeCA("Probe Root");
  catest::Issued leaf_ = catest::MakeLeaf(&root_, "probe.test", [] {
    catest::LeafOptions o;
    o.dnsNames = {"probe.test"};
    return o;
  }());
};

TEST_F(TlsProbeTest, DialPrintsWhatWasAgreedAndTheStatus) {
  catest::SServer s({"-www", "-cert", dir_ + "/leaf.pem", "-key", dir_ + "/leaf.key", "-alpn", "h2,http/1.1"});
  ASSERT_TRUE(s.Ok());
  const std::string to = "--connect 127.0.0.1:" + std::to_string(s.Port()) + " --sni probe.test ";
  struct Case {
    std::string args, want;
  };
  const Case cases[] = {
      {"--ca " + dir_ + "/ca.pem --get /",
       "RESULT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=- resumed=0 ech=off reality=off\nSTATUS 200\nrc=0\n"},
      {"--ca " + dir_ + "/ca.pem --alpn http/1.1 --max 1.2",
       "RESULT version=TLS1.2 suite=TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 group=x25519 alpn=http/1.1 "
       "resumed=0 ech=off reality=off\nrc=0\n"},
      {"--insecure --min 1.3 --resume --get /",
       "RESULT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=- resumed=0 ech=off reality=off\nSTATUS 200\n"
       "RESULT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=- resumed=1 ech=off reality=off\nSTATUS 200\nrc=0\n"},
      // The root is not given: the store does not trust it.
      {"--get /", "ERROR tls: failed to verify certificate: x509: certificate signed by unknown authority\nrc=1\n"},
      {"--ca " + dir_ + "/leaf.key", "ERROR no certificates in " + dir_ + "/leaf.key\nrc=1\n"},
      {"--insecure --ca " + dir_ + "/ca.pem", "ERROR --ca and --insecure exclude each other\nrc=1\n"},
      {"--insecure --max 1.1", "ERROR --max takes 1.2 or 1.3\nrc=1\n"},
      {"--insecure --fingerprint netscape", "ERROR unknown fingerprint netscape\nrc=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Probe("dial " + to + c.args), c.want);
  }
  // A name of the fingerprint table dials with its browser's hello.
  std::string chrome = Probe("dial " + to + "--ca " + dir_ + "/ca.pem --fingerprint chrome --get /");
  EXPECT_EQ(chrome.rfind("RESULT version=TLS1.3 suite=", 0), 0u) << chrome;
  EXPECT_NE(chrome.find("STATUS 200\nrc=0\n"), std::string::npos) << chrome;
  // Nothing listening.
  uint16_t closed = network::testing::FreeLoopbackPort();
  std::string refused = Probe("dial --connect 127.0.0.1:" + std::to_string(closed) + " --insecure");
  EXPECT_EQ(refused.rfind("ERROR ", 0), 0u) << refused;
  EXPECT_NE(refused.find("rc=1\n"), std::string::npos) << refused;
}

TEST_F(TlsProbeTest, ServeAnswersCurlSClientAndDial) {
  // On a port the system picks, which the server prints: no other test can take it
  // between a draw and the server's bind.
  const std::string log = dir_ + "/serve.log";
  testsupport::Child serve({TLSPROBE_PATH, "serve", "--listen", "127.0.0.1:0", "--cert", dir_ + "/leaf.pem", "--key",
                            dir_ + "/leaf.key"},
                           {.output = log.c_str()});
  auto served = [&] { return ShOut("cat " + log + " 2>/dev/null"); };
  std::string p;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const std::string out = served();
        const size_t at = out.find("\nPORT ");
        if (at == std::string::npos || out.find('\n', at + 1) == std::string::npos) return false;
        p = out.substr(at + 6, out.find('\n', at + 1) - at - 6);
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10)))
      << served();
  // (The server listens before it prints the port: no probing connection is made,
  // which would add a line of its own to the log.)
  EXPECT_EQ(ShOut("curl -s --max-time 20 --cacert " + dir_ + "/ca.pem --resolve probe.test:" + p +
                  ":127.0.0.1 https://probe.test:" + p + "/"),
            "tlsprobe ok");
  EXPECT_EQ(ShOut("curl -s --max-time 20 --http1.0 --tls-max 1.2 --cacert " + dir_ + "/ca.pem --resolve probe.test:" +
                  p + ":127.0.0.1 -i https://probe.test:" + p + "/"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntlsprobe ok");
  std::string sc = ShOut("(printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 1) | timeout 20 openssl s_client "
                         "-quiet -tls1_3 -groups P-384 -connect 127.0.0.1:" + p + " -servername probe.test -CAfile " +
                         dir_ + "/ca.pem -verify_return_error 2>/dev/null");
  EXPECT_NE(sc.find("HTTP/1.1 200 OK"), std::string::npos) << sc;
  EXPECT_NE(sc.find("tlsprobe ok"), std::string::npos) << sc;
  EXPECT_EQ(Probe("dial --connect 127.0.0.1:" + p + " --sni probe.test --ca " + dir_ + "/ca.pem --alpn h2,http/1.1"),
            "RESULT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=http/1.1 resumed=0 ech=off reality=off\nrc=0\n");
  // The server writes a connection's line once its side of the handshake is done,
  // which can be after the client has printed its result and left: all four lines
  // are awaited before the server is stopped.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const std::string out = served();
    size_t n = 0;
    for (size_t at = out.find("ACCEPT "); at != std::string::npos; at = out.find("ACCEPT ", at + 1)) ++n;
    return n >= 4;
  }, std::chrono::seconds(20), std::chrono::milliseconds(10)));
  serve.Stop();
  // One line per connection, in the order they came, and no other connection.
  // (curl and s_client put AES-256-GCM first.)
  std::string lines;
  {
    std::istringstream in(ShOut("cat " + log));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ACCEPT ", 0) == 0 || line.rfind("REFUSED ", 0) == 0) lines += line + "\n";
    }
  }
  EXPECT_EQ(lines,
            "ACCEPT version=TLS1.3 suite=TLS_AES_256_GCM_SHA384 group=x25519 alpn=http/1.1 sni=probe.test ech=off reality=off\n"
            "ACCEPT version=TLS1.2 suite=TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 group=x25519 alpn=http/1.0 "
            "sni=probe.test ech=off reality=off\n"
            "ACCEPT version=TLS1.3 suite=TLS_AES_256_GCM_SHA384 group=secp384r1 alpn=- sni=probe.test ech=off reality=off\n"
            "ACCEPT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=http/1.1 sni=probe.test ech=off reality=off\n")
      << ShOut("cat " + log);
  // Settings it cannot serve with are errors before it listens.
  EXPECT_EQ(Probe("serve --listen 127.0.0.1:0 --cert " + dir_ + "/leaf.key --key " + dir_ + "/leaf.key").rfind("ERROR ", 0),
            0u);
  EXPECT_EQ(Probe("serve --listen 127.0.0.1:0 --cert " + dir_ + "/none.pem --key " + dir_ + "/leaf.key"),
            "ERROR cannot read " + dir_ + "/none.pem\nrc=1\n");
}

// The ECH and REALITY flags end to end: keys from the tool, its servers, its client.
TEST_F(TlsProbeTest, EchAndRealityRoundTrips) {
  auto keygen = [&](const std::string& name, const std::string& file) {
    std::string pem, config;
    testsupport::LinePeer gen({TLSPROBE_PATH, "ech-keygen", "--public-name", name});
    for (std::string l; (l = gen.Line("")) != "<eof>" && l != "<timeout>";) {
      if (l.rfind("CONFIG ", 0) == 0) {
        config = l.substr(7);
      } else {
        pem += l + "\n";
      }
    }
    catest::WriteFile(dir_ + "/" + file, pem);
    return config;
  };
  std::string config = keygen("probe.test", "ech.pem"), stale = keygen("probe.test", "stale.pem");
  ASSERT_FALSE(config.empty());
  ASSERT_NE(config, stale);
  testsupport::LinePeer serve({TLSPROBE_PATH, "serve", "--listen", "127.0.0.1:0", "--cert", dir_ + "/leaf.pem",
                               "--key", dir_ + "/leaf.key", "--ech-key", dir_ + "/ech.pem"});
  const std::string port = serve.Line("PORT ");
  ASSERT_FALSE(port.empty());
  const std::string to = "dial --connect 127.0.0.1:" + port + " --sni probe.test --ca " + dir_ + "/ca.pem ";
  EXPECT_EQ(Probe(to + "--ech-config " + config + " --get /"),
            "RESULT version=TLS1.3 suite=TLS_AES_128_GCM_SHA256 group=x25519 alpn=- resumed=0 ech=accepted "
            "reality=off\nSTATUS 200\nrc=0\n");
  EXPECT_NE(serve.Line("ACCEPT ").find(" sni=probe.test ech=accepted reality=off"), std::string::npos);
  // A configuration the server has no key for: the outer handshake, then the refusal.
  std::string rejected = Probe(to + "--ech-config " + stale);
  EXPECT_EQ(rejected.rfind("RESULT version=- suite=- group=- alpn=- resumed=0 ech=rejected reality=off retry=", 0), 0u)
      << rejected;
  EXPECT_NE(rejected.find("\nERROR tls: server rejected ECH\nrc=1\n"), std::string::npos) << rejected;
  EXPECT_EQ(Probe(to + "--ech-config @@@").rfind("ERROR --ech-config: ", 0), 0u);

  // REALITY in front of the plain server above, which is its dest.
  std::string priv, pub;
  {
    testsupport::LinePeer gen({TLSPROBE_PATH, "reality-keygen"});
    priv = gen.Line("PRIVATE ");
    pub = gen.Line("PUBLIC ");
  }
  ASSERT_EQ(pub.size(), 43u);
  testsupport::LinePeer reality({TLSPROBE_PATH, "serve", "--listen", "127.0.0.1:0", "--reality-private-key", priv,
                                 "--reality-dest", "127.0.0.1:" + port, "--reality-short-id", "0123",
                                 "--reality-server-name", "probe.test"});
  const std::string rport = reality.Line("PORT ");
  ASSERT_FALSE(rport.empty());
  const std::string rto = "dial --connect 127.0.0.1:" + rport + " --sni probe.test ";
  std::string verified = Probe(rto + "--reality-public-key " + pub + " --reality-short-id 0123 --get /");
  EXPECT_EQ(verified.rfind("RESULT version=TLS1.3 ", 0), 0u) << verified;
  EXPECT_NE(verified.find(" ech=off reality=verified\nSTATUS 200\nrc=0\n"), std::string::npos) << verified;
  EXPECT_NE(reality.Line("ACCEPT ").find(" reality=verified"), std::string::npos);
  // A wrong short id is relayed to the dest: its certificate, not a REALITY session.
  std::string relayed = Probe(rto + "--reality-public-key " + pub + " --reality-short-id 4567");
  EXPECT_EQ(relayed.rfind("ERROR ", 0), 0u) << relayed;
  // Plain dials through the REALITY port meet the dest.
  EXPECT_NE(Probe(rto + "--ca " + dir_ + "/ca.pem --get /").find(" reality=off\nSTATUS 200\nrc=0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace core
