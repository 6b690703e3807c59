#include "core/component/ca/keypair.h"

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/component/ca/catest/catest.h"
#include "core/component/ca/fingerprint.h"
#include "core/component/ca/paths.h"
#include "core/constant/path.h"

namespace core::ca {
namespace {

using catest::Issued;

using catest::Base64Lines;

class KeyPairTest : public ::testing::Test {
 protected:
  catest::TempHome temp_{"keypair"};
  const std::string home_ = temp_.path();
};

TEST_F(KeyPairTest, InlinePair) {
  Issued root = catest::MakeCA("r");
  Issued leaf = catest::MakeLeaf(&root, "l");
  auto loader = NewTLSKeyPairLoader(leaf.CertPEM() + root.CertPEM(), leaf.KeyPEM());
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  auto a = (*loader)();
  auto b = (*loader)();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *b);
  ASSERT_EQ((*a)->Chain.size(), 2u);
  EXPECT_EQ(X509_cmp((*a)->Leaf(), leaf.cert.get()), 0);
}

TEST_F(KeyPairTest, BothEmptyServesAFreshSelfSignedRsaPair) {
  auto loader = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  auto pair = (*loader)();
  ASSERT_TRUE(pair.ok());
  X509* x = (*pair)->Leaf();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->PrivateKey.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits((*pair)->PrivateKey.get()), 2048);
  // Valid from a year before its making to a year after; "now" here is read a
  // moment later (and by a coarser clock), so only the span is exact.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 730);
  EXPECT_EQ(secs, 0);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(x)), 1);
  EXPECT_TRUE(days == 364 || days == 365) << days;
  auto other = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(X509_cmp((*(*other)())->Leaf(), x), 0);
}

TEST_F(KeyPairTest, RandomKeyTypes) {
  struct Case {
    const char* type;
    int id;
    int bits;
  } cases[] = {{"rsa", EVP_PKEY_RSA, 2048},     {"p256", EVP_PKEY_EC, 256},      {"p384", EVP_PKEY_EC, 384},
               {"ed25519", EVP_PKEY_ED25519, 256}, {"P256", EVP_PKEY_RSA, 2048}, {"", EVP_PKEY_RSA, 2048}};
  for (const Case& c : cases) {
    auto kp = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(kp.ok()) << c.type;
    EXPECT_TRUE(kp->PrivateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << c.type;
    auto pair = X509KeyPair(kp->Certificate, kp->PrivateKey);
    ASSERT_TRUE(pair.ok()) << c.type << ": " << pair.error().Text();
    EXPECT_EQ(EVP_PKEY_get_base_id((*pair)->PrivateKey.get()), c.id) << c.type;
    EXPECT_EQ(EVP_PKEY_get_bits((*pair)->PrivateKey.get()), c.bits) << c.type;
    EXPECT_EQ(kp->Fingerprint, CalculateFingerprint(CertificateDER((*pair)->Leaf()))) << c.type;
    // Self-signed by its own key, subject and issuer empty.
    EXPECT_EQ(X509_verify((*pair)->Leaf(), (*pair)->PrivateKey.get()), 1) << c.type;
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name((*pair)->Leaf())), 0);
  }
}

TEST_F(KeyPairTest, PairMessages) {
  Issued a = catest::MakeLeaf(nullptr, "a");
  Issued b = catest::MakeLeaf(nullptr, "b");
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"", a.KeyPEM(), "tls: failed to find any PEM data in certificate input"},
      {a.KeyPEM(), a.CertPEM(),
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
       "have been switched"},
      {a.CertPEM(), "", "tls: failed to find any PEM data in key input"},
      {a.CertPEM(), a.CertPEM(), "tls: found a certificate rather than a key in the PEM for the private key"},
      {a.CertPEM(), b.KeyPEM(), "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    auto pair = X509KeyPair(c.cert, c.key);
    ASSERT_FALSE(pair.ok()) << c.want;
    EXPECT_EQ(pair.error().Text(), c.want);
  }
}

TEST_F(KeyPairTest, PathsUnderTheHomeFolder) {
  Issued leaf = catest::MakeLeaf(nullptr, "l");
  std::filesystem::create_directories(home_ + "/tls");
  catest::WriteFile(home_ + "/tls/c.pem", leaf.CertPEM());
  catest::WriteFile(home_ + "/tls/k.pem", leaf.KeyPEM());
  auto loader = NewTLSKeyPairLoader("tls/c.pem", "tls/k.pem");
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  EXPECT_EQ(X509_cmp((*(*loader)())->Leaf(), leaf.cert.get()), 0);

  auto missing = NewTLSKeyPairLoader("tls/c.pem", "tls/none.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or "
            "path error: open " + home_ + "/tls/none.pem: no such file or directory");
}

TEST_F(KeyPairTest, UnsafePathsNameTheCertificateFirst) {
  const std::string fmt = "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or path error: ";
  auto both = NewTLSKeyPairLoader("/etc/c.pem", "/etc/k.pem");
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().Text(), fmt + NotSafePathError("/etc/c.pem").String());
  EXPECT_NE(both.error().Text().find("path is not subpath of home directory or SAFE_PATHS: /etc/c.pem \n allowed paths: ["),
            std::string::npos);
  auto key = NewTLSKeyPairLoader("c.pem", "../k.pem");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(), fmt + NotSafePathError(ResolvePath("../k.pem")).String());
}

TEST_F(KeyPairTest, InlineMaterialIsNeverTriedAsAPath) {
  Issued leaf = catest::MakeLeaf(nullptr, "l");
  Issued other = catest::MakeLeaf(nullptr, "o");
  const std::string key = leaf.KeyPEM();
  std::string damaged = key;
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  std::string truncated = key.substr(0, key.size() / 2);
  const std::string keyNoHeaders = [&] {
    std::string s;
    for (const auto& l : Base64Lines(key)) s += l + "\n";
    return s;
  }();
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {leaf.CertPEM(), damaged,
       "parse certificate failed, maybe format error:tls: failed to parse private key, or path error: certificate is "
       "inline PEM, not a path"},
      {leaf.CertPEM(), truncated,
       "parse certificate failed, maybe format error:tls: failed to find any PEM data in key input, or path error: "
       "certificate is inline PEM, not a path"},
      {"c.pem", keyNoHeaders,
       "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or path "
       "error: private key is inline PEM, not a path"},
      {leaf.CertPEM(), "k.pem",
       "parse certificate failed, maybe format error:tls: failed to find any PEM data in key input, or path error: "
       "certificate is inline PEM, not a path"},
      {leaf.CertPEM(), other.KeyPEM(),
       "parse certificate failed, maybe format error:tls: private key does not match public key, or path error: "
       "certificate is inline PEM, not a path"},
  };
  catest::WriteFile(home_ + "/c.pem", "");
  std::filesystem::remove(home_ + "/c.pem");
  for (const Case& c : cases) {
    auto loader = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(loader.ok()) << c.want;
    EXPECT_EQ(loader.error().Text(), c.want);
    for (const std::string& line : Base64Lines(c.key)) {
      EXPECT_EQ(loader.error().Text().find(line), std::string::npos) << "key material in: " << loader.error().Text();
    }
  }
  // The certificate's own path is still used when only the key is inline.
  catest::WriteFile(home_ + "/c.pem", leaf.CertPEM());
  auto keyInline = NewTLSKeyPairLoader("c.pem", damaged);
  ASSERT_FALSE(keyInline.ok());
  EXPECT_EQ(keyInline.error().Text(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or "
            "path error: private key is inline PEM, not a path");
}

TEST_F(KeyPairTest, AOneLineKeyGivenAsAPathIsNeverQuoted) {
  Issued leaf = catest::MakeLeaf(nullptr, "l");
  std::string oneLine;
  for (const auto& l : Base64Lines(leaf.KeyPEM())) oneLine += l;
  catest::WriteFile(home_ + "/c.pem", leaf.CertPEM());
  const std::string fmtCert =
      "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, or path error: ";
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      // Read as a file name inside the home folder: no such file.
      {"c.pem", oneLine, fmtCert + "the certificate or private key is not PEM, and as a file name it names no usable file"},
      {"c.pem", oneLine + "\r", fmtCert + "the certificate or private key is not PEM, and as a file name it names no usable file"},
      // An absolute name outside the safe paths.
      {"c.pem", "/" + oneLine, fmtCert + "the certificate or private key is not PEM, and as a file name it is outside the safe paths"},
      // The key given where the certificate belongs.
      {oneLine, "k.pem", fmtCert + "the certificate or private key is not PEM, and as a file name it names no usable file"},
  };
  for (const Case& c : cases) {
    auto loader = NewTLSKeyPairLoader(c.cert, c.key);
    ASSERT_FALSE(loader.ok());
    EXPECT_EQ(loader.error().Text(), c.want);
    for (size_t i = 0; i + 16 <= oneLine.size(); i += 16) {
      ASSERT_EQ(loader.error().Text().find(oneLine.substr(i, 16)), std::string::npos)
          << "key material in: " << loader.error().Text();
    }
  }
  // A file name that only looks like one still loads.
  std::string name = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";
  catest::WriteFile(home_ + "/" + name, leaf.KeyPEM());
  EXPECT_TRUE(NewTLSKeyPairLoader("c.pem", name).ok());
  // An ordinary path error still names its file.
  auto missing = NewTLSKeyPairLoader("c.pem", "k.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find(home_ + "/k.pem"), std::string::npos) << missing.error().Text();
}

TEST_F(KeyPairTest, LoadCertificates) {
  Issued a = catest::MakeCA("a"), b = catest::MakeCA("b"), c = catest::MakeCA("c");
  auto three = LoadCertificates(a.CertPEM() + b.CertPEM() + c.CertPEM());
  ASSERT_TRUE(three.ok());
  EXPECT_EQ((*three)->Size(), 3u);

  catest::WriteFile(home_ + "/ca.pem", a.CertPEM());
  auto file = LoadCertificates("ca.pem");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ((*file)->Size(), 1u);

  auto none = LoadCertificates("nothing here");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(),
            "parse certificate failed, maybe format error:invalid certificate: nothing here, or path error: open " +
                home_ + "/nothing here: no such file or directory");

  auto unsafe = LoadCertificates("/etc/passwd");
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().Text(),
            "parse certificate failed, maybe format error:invalid certificate: /etc/passwd, or path error: " +
                NotSafePathError("/etc/passwd").String());

  catest::WriteFile(home_ + "/empty.pem", "no certificates\n");
  auto empty = LoadCertificates("empty.pem");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(),
            "parse certificate failed, maybe format error:invalid certificate: empty.pem, or path error: no "
            "certificate found in " + home_ + "/empty.pem");
}

using catest::Reloads;

TEST_F(KeyPairTest, WatchedPairReloadsAndKeepsTheLastGoodOne) {
  Issued first = catest::MakeLeaf(nullptr, "first");
  Issued second = catest::MakeLeaf(nullptr, "second");
  catest::WriteFile(home_ + "/c.pem", first.CertPEM());
  catest::WriteFile(home_ + "/k.pem", first.KeyPEM());
  Reloads reloads;
  auto loader = NewTLSKeyPairLoader("c.pem", "k.pem", reloads.Hook());
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  auto held = (*loader)();
  ASSERT_EQ(X509_cmp((*held)->Leaf(), first.cert.get()), 0);

  // Key first, then the certificate replaced by rename.
  catest::WriteFile(home_ + "/k.pem", second.KeyPEM());
  catest::WriteFile(home_ + "/c.tmp", second.CertPEM());
  std::filesystem::rename(home_ + "/c.tmp", home_ + "/c.pem");
  ASSERT_TRUE(reloads.WaitFor([](const Error& e) { return e.IsNil(); }));
  EXPECT_EQ(X509_cmp((*(*loader)())->Leaf(), second.cert.get()), 0);
  EXPECT_EQ(X509_cmp((*held)->Leaf(), first.cert.get()), 0);  // handed-out pairs never change

  catest::WriteFile(home_ + "/c.pem", "garbage");
  ASSERT_TRUE(reloads.WaitFor([](const Error& e) { return !e.IsNil(); }));
  EXPECT_EQ(X509_cmp((*(*loader)())->Leaf(), second.cert.get()), 0);
}

// Dropping the loader while its hook runs waits for that call, and no call follows: the
// hook may use what dies right after the loader.
TEST_F(KeyPairTest, DroppingTheLoaderWaitsForARunningHook) {
  Issued first = catest::MakeLeaf(nullptr, "first");
  catest::WriteFile(home_ + "/c.pem", first.CertPEM());
  catest::WriteFile(home_ + "/k.pem", first.KeyPEM());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto loader = NewTLSKeyPairLoader("c.pem", "k.pem", [&, finished](const Error&) {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished->fetch_add(1);
  });
  ASSERT_TRUE(loader.ok()) << loader.error().Text();
  catest::WriteFile(home_ + "/c.pem", first.CertPEM());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  *loader = nullptr;  // the last copy
  EXPECT_EQ(finished->load(), 1);
  catest::WriteFile(home_ + "/c.pem", first.CertPEM());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(finished->load(), 1);
}

}  // namespace
}  // namespace core::ca
