// Chromium's ECH against the engine's server: in a network namespace whose resolver
// (dnsmasq on its loopback, named in the namespace's own resolv.conf that
// `ip netns exec` binds) serves an HTTPS record with ech= for secret.test, tlsprobe
// serves the name with the key. Chromium's hello is accepted with the inner name, and
// the outer hello of our "chrome" profile carries the same extensions and ECH lengths
// as Chromium's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "tests/support/child.h"
#include "tests/support/line_peer.h"

namespace core {
namespace {

std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The extension types of the ClientHello in a record (GREASE types as 0x0a0a), and
// the ECH extension's encapsulated-key and payload lengths.
struct Shape {
  std::multiset<uint16_t> types;
  size_t enc = 0, payload = 0;
};
Shape ShapeOf(const std::vector<uint8_t>& rec) {
  Shape s;
  if (rec.size() < 5 + 4 + 35) return s;
  const uint8_t* b = rec.data() + 9;
  size_t n = rec.size() - 9, p = 34;
  auto u16 = [&](size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); };
  p += 1 + b[p];
  p += 2 + u16(p);
  p += 1 + b[p];
  size_t end = p + 2 + u16(p);
  for (p += 2; p + 4 <= end && end <= n;) {
    uint16_t t = static_cast<uint16_t>(u16(p));
    size_t l = u16(p + 2);
    if ((t & 0x0f0f) == 0x0a0a) t = 0x0a0a;
    s.types.insert(t);
    if (t == 0xfe0d && l > 10) {
      s.enc = u16(p + 4 + 6);
      s.payload = u16(p + 4 + 8 + s.enc);
    }
    p += 4 + l;
  }
  return s;
}

class EchChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs network namespaces";
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      GTEST_SKIP() << "chromium or dnsmasq is not installed";
    }
    dir_ = catest::TempDir("ech-chromium");
    ns_ = "echtest" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()), 0);
    std::filesystem::create_directories("/etc/netns/" + ns_);
    catest::WriteFile("/etc/netns/" + ns_ + "/resolv.conf", "nameserver 127.0.0.1\n");
  }
  void TearDown() override {
    if (ns_.empty()) return;
    std::system(("ip netns del " + ns_).c_str());
    std::filesystem::remove_all("/etc/netns/" + ns_);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> InNs(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }
  std::string dir_, ns_;
};

TEST_F(EchChromium, ChromiumIsAcceptedAndOurChromeOuterHelloMatchesItsShape) {
  auto root = catest::MakeCA("ECH Chromium CA");
  catest::LeafOptions o;
  o.dnsNames = {"public.test", "secret.test"};
  auto leaf = catest::MakeLeaf(&root, "ech", o);
  catest::WriteFile(dir_ + "/c.pem", leaf.CertPEM() + root.CertPEM());
  catest::WriteFile(dir_ + "/k.pem", leaf.KeyPEM());
  catest::WriteFile(dir_ + "/ca.pem", root.CertPEM());

  // A key from tlsprobe: its PEM into a file, its configuration into the record.
  std::string pem, config;
  {
    testsupport::LinePeer gen({TLSPROBE, "ech-keygen", "--public-name", "public.test"});
    for (std::string l; (l = gen.Line("")) != "<eof>" && l != "<timeout>";) {
      if (l.rfind("CONFIG ", 0) == 0) {
        config = l.substr(7);
      } else {
        pem += l + "\n";
      }
    }
  }
  ASSERT_FALSE(config.empty());
  catest::WriteFile(dir_ + "/ech.pem", pem);
  auto list = utils::DecodeBase64(config);
  ASSERT_TRUE(list.ok());
  std::string rdata = std::string("\x00\x01\x00\x00\x05", 5) + static_cast<char>(list->size() >> 8) +
                      static_cast<char>(list->size()) + *list;
  std::string hex;
  for (unsigned char c : rdata) {
    static const char* d = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  testsupport::Child dns(InNs({"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                               "--listen-address=127.0.0.1", "--bind-interfaces", "--address=/secret.test/127.0.0.1",
                               "--address=/public.test/127.0.0.1", "--dns-rr=secret.test,65," + hex}),
                         {.quiet = true});
  testsupport::LinePeer server(InNs({TLSPROBE, "serve", "--cert", dir_ + "/c.pem", "--key", dir_ + "/k.pem",
                                     "--ech-key", dir_ + "/ech.pem", "--listen", "127.0.0.1:443", "--show-hello", "1"}));
  ASSERT_EQ(server.Line("PORT "), "443");

  ::setenv("HOME", dir_.c_str(), 1);
  testsupport::Child browser(InNs({"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--ignore-certificate-errors", "--user-data-dir=" + dir_ + "/chr", "--dump-dom",
                                   "https://secret.test/"}),
                             {.quiet = true, .ownGroup = true});
  std::string theirs = server.Line("HELLO ");
  std::string accepted = server.Line("ACCEPT ");
  EXPECT_NE(accepted.find(" sni=secret.test ech=accepted reality=off"), std::string::npos) << accepted;
  browser.Stop();

  testsupport::LinePeer ours(InNs({TLSPROBE, "dial", "--fingerprint", "chrome", "--sni", "secret.test", "--ca",
                                   dir_ + "/ca.pem", "--ech-config", config, "--connect", "127.0.0.1:443"}));
  std::string result = ours.Line("RESULT ");
  EXPECT_EQ(result.rfind("version=TLS1.3 ", 0), 0u) << result;
  EXPECT_NE(result.find(" ech=accepted reality=off"), std::string::npos) << result;
  std::string mine = server.Line("HELLO ");
  accepted = server.Line("ACCEPT ");
  EXPECT_NE(accepted.find(" sni=secret.test ech=accepted reality=off"), std::string::npos) << accepted;

  Shape a = ShapeOf(FromHex(theirs)), b = ShapeOf(FromHex(mine));
  EXPECT_EQ(a.types, b.types);
  EXPECT_EQ(a.enc, 32u);
  EXPECT_EQ(b.enc, 32u);
  // The payload: both inner hellos are TLS 1.3 only with the shared extensions
  // compressed into the outer ones, padded to a multiple of 32 after the tag.
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ((b.payload - 16) % 32, 0u);
}

}  // namespace
}  // namespace core
