// Chromium at a REALITY port: in a network namespace of the test's own, nginx serves
// www.example.test over TLS and HTTP/2, and tlsprobe's REALITY server fronts it.
// Chromium, which knows nothing of REALITY, trusts only nginx's key (its SPKI pin)
// and reads nginx's page through the REALITY port over HTTP/2; our REALITY client at
// the same port is verified.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/component/ca/catest/catest.h"
#include "tests/support/line_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace core {
namespace {

class RealityChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs network namespaces";
    if (::access("/usr/bin/chromium", X_OK) != 0 || !testsupport::Nginx::Installed()) {
      GTEST_SKIP() << "chromium or nginx is not installed";
    }
    dir_ = catest::TempDir("reality-chromium");
    ns_ = "realtest" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()), 0);
  }
  void TearDown() override {
    if (ns_.empty()) return;
    std::system(("ip netns del " + ns_).c_str());
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> InNs(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }
  std::string Ns(const std::string& cmd) { return testsupport::ShOut("ip netns exec " + ns_ + " " + cmd); }
  std::string dir_, ns_;
};

TEST_F(RealityChromium, ChromiumMeetsTheSiteAndOurClientIsVerified) {
  auto root = catest::MakeCA("REALITY Chromium CA");
  catest::LeafOptions o;
  o.dnsNames = {"www.example.test"};
  auto leaf = catest::MakeLeaf(&root, "the real site", o);
  catest::WriteFile(dir_ + "/leaf.pem", leaf.CertPEM());
  catest::WriteFile(dir_ + "/leaf.key", leaf.KeyPEM());
  catest::WriteFile(dir_ + "/ca.pem", root.CertPEM());

  testsupport::Nginx web;
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:8443 ssl http2; ssl_certificate " + dir_ +
                            "/leaf.pem; ssl_certificate_key " + dir_ +
                            "/leaf.key; location / { default_type text/html; return 200 "
                            "\"<p>the site itself</p>\"; } }\n",
                        "$server_protocol $request_uri", InNs({})));
  for (int i = 0; i < 100 && Ns("curl -sk -m 1 https://127.0.0.1:8443/").empty(); ++i) ::usleep(50000);

  std::string priv, pub;
  {
    testsupport::LinePeer gen({TLSPROBE, "reality-keygen"});
    priv = gen.Line("PRIVATE ");
    pub = gen.Line("PUBLIC ");
  }
  ASSERT_EQ(priv.size(), 43u);
  testsupport::LinePeer server(InNs({TLSPROBE, "serve", "--listen", "127.0.0.1:443", "--reality-private-key", priv,
                                     "--reality-dest", "127.0.0.1:8443", "--reality-short-id", "1234",
                                     "--reality-server-name", "www.example.test"}));
  ASSERT_EQ(server.Line("PORT "), "443");

  // Chromium trusts nginx's key and nothing else: the page shows only if the
  // certificate that came through the REALITY port is nginx's.
  const std::string spki = testsupport::ShOut("openssl x509 -in " + dir_ +
                                              "/leaf.pem -pubkey -noout | openssl pkey -pubin -outform der | "
                                              "openssl dgst -sha256 -binary | base64 | tr -d '\\n'");
  ::setenv("HOME", dir_.c_str(), 1);
  const std::string dom =
      Ns("timeout 60 /usr/bin/chromium --headless=new --no-sandbox --disable-gpu --user-data-dir=" + dir_ +
         "/chr --ignore-certificate-errors-spki-list=" + spki +
         " '--host-resolver-rules=MAP www.example.test 127.0.0.1' --dump-dom https://www.example.test/ 2>/dev/null");
  EXPECT_NE(dom.find("<p>the site itself</p>"), std::string::npos) << dom;
  // nginx served Chromium's request itself, over HTTP/2.
  bool h2 = false;
  for (const auto& l : web.AccessLog(1)) h2 = h2 || l == "HTTP/2.0 /";
  EXPECT_TRUE(h2);

  // Our REALITY client at the same port is verified.
  testsupport::LinePeer ours(InNs({TLSPROBE, "dial", "--fingerprint", "chrome", "--sni", "www.example.test",
                                   "--reality-public-key", pub, "--reality-short-id", "1234", "--connect",
                                   "127.0.0.1:443"}));
  std::string result = ours.Line("RESULT ");
  EXPECT_EQ(result.rfind("version=TLS1.3 ", 0), 0u) << result;
  EXPECT_NE(result.find(" reality=verified"), std::string::npos) << result;
}

}  // namespace
}  // namespace core
