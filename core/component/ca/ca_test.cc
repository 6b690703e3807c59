/*
 * Tests the trust store, the fingerprint verifier, the client-authentication names and the reading
 * of the system bundle, using certificates generated on the spot. The store is shared by the whole
 * process, so tests that count its certificates reset it first and compare against a measured
 * size. The bundle test instead points SSL_CERT_FILE at a temporary file and works on CertPool
 * directly, leaving the store alone.
 */
#include "core/component/ca/ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"

namespace core::ca {
namespace ca_test {

// Builds an Option from defaults plus the changes made by the callback, so each call names only
// the fields it is about.
Option With(std::function<void(Option&)> f) {
  Option o;
  f(o);
  return o;
}

TEST(TrustStoreTest, AddCertificate) {
  ResetCertificate();
  auto a = catest::MakeCA("A");
  auto b = catest::MakeCA("B");
  auto c = catest::MakeCA("C");
  // The number of system roots depends on the machine, so later checks are relative to this size.
  const size_t base = GetCertPool()->Size();

  EXPECT_EQ(AddCertificate("").Text(), "certificate is empty");
  EXPECT_EQ(AddCertificate("neither PEM nor DER").Text(), "add certificate failed");
  EXPECT_EQ(GetCertPool()->Size(), base);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  // Two PEM blocks joined in one text must both be added.
  EXPECT_FALSE(AddCertificate(a.CertPEM() + b.CertPEM()));
  EXPECT_EQ(GetCertPool()->Size(), base + 2);
  EXPECT_FALSE(AddCertificate(c.DER()));
  EXPECT_EQ(GetCertPool()->Size(), base + 3);
  // A truncated DER is not a certificate.
  EXPECT_EQ(AddCertificate(c.DER().substr(0, 50)).Text(), "add certificate failed");
}

TEST(TrustStoreTest, ResetLeavesEarlierPoolsAlone) {
  ResetCertificate();
  auto a = catest::MakeCA("A");
  ASSERT_FALSE(AddCertificate(a.CertPEM()));
  auto before = GetCertPool();
  ResetCertificate();
  auto after = GetCertPool();
  EXPECT_NE(before, after);
  // The old pool still holds A on top of the roots; the new one has the roots only, hence the
  // difference of one.
  EXPECT_EQ(before->Size(), after->Size() + 1);
  // A configuration made earlier keeps its pool and sees additions to it.
  auto cfg = GetTLSConfig({});
  ASSERT_TRUE(cfg.ok());
  // Pointer equality: the configuration shares the current pool and holds no copy, which is what
  // lets later additions reach it.
  EXPECT_EQ((*cfg)->RootCAs, after);
  ASSERT_FALSE(AddCertificate(catest::MakeCA("B").CertPEM()));
  EXPECT_EQ((*cfg)->RootCAs->Size(), after->Size());
}

TEST(TrustStoreTest, GetTLSConfigKeepsCallerSettings) {
  auto given = std::make_shared<TLSConfig>();
  given->ServerName = "x.test";
  given->NextProtos = {"h2"};
  given->MinVersion = kVersionTLS13;
  auto cfg = GetTLSConfig(With([&](Option& o) { o.TLSConfig = given; }));
  ASSERT_TRUE(cfg.ok());
  // The result is the very object passed in, completed in place, not a copy.
  EXPECT_EQ(*cfg, given);
  EXPECT_EQ(given->ServerName, "x.test");
  EXPECT_EQ(given->NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ(given->MinVersion, kVersionTLS13);
  // Without a fingerprint, normal chain verification must stay on and no connection callback may
  // appear.
  EXPECT_FALSE(given->InsecureSkipVerify);
  EXPECT_TRUE(given->Time);
  EXPECT_FALSE(given->VerifyConnection);

  auto zero = GetTLSConfig(With([](Option& o) { o.ZeroTrust = true; }));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)->RootCAs, nullptr);

  // 64 hexadecimal digits decode to the 32 bytes of a SHA-256 value, so the pin is well formed.
  // Whether it matches a certificate matters only once the callback runs.
  auto pinned = GetTLSConfig(With([](Option& o) { o.Fingerprint = std::string(64, 'a'); }));
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE((*pinned)->InsecureSkipVerify);
  EXPECT_TRUE((*pinned)->VerifyConnection);

  // The verifier's error must come out of GetTLSConfig; a bad pin must not yield a configuration
  // without one.
  auto badPin = GetTLSConfig(With([](Option& o) { o.Fingerprint = "chrome"; }));
  EXPECT_FALSE(badPin.ok());
}

TEST(FingerprintTest, CalculateFingerprint) {
  EXPECT_EQ(CalculateFingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(CalculateFingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FingerprintTest, VerifierTextForms) {
  auto leaf = catest::MakeLeaf(nullptr, "self");
  const std::string fp = CalculateFingerprint(leaf.DER());
  std::string upperColons;
  // Rewrites the digits in upper case with a colon before each pair except the first: "ba78"
  // becomes "BA:78".
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) upperColons += ':';
    upperColons += static_cast<char>(std::toupper(fp[i]));
    upperColons += static_cast<char>(std::toupper(fp[i + 1]));
  }
  X509* certs[] = {leaf.cert.get()};
  // Case, colons and surrounding whitespace must not matter: all three forms stand for the same 32
  // bytes.
  for (const std::string& form : {fp, upperColons, "  " + fp + "\n"}) {
    auto v = NewFingerprintVerifier(form, nullptr);
    ASSERT_TRUE(v.ok()) << form << ": " << v.error().Text();
    EXPECT_FALSE((*v)(certs, "any.name")) << form;
  }

  const std::string lengthErr = "fingerprint string length error,need sha256 fingerprint";
  // The expected texts fix the order of the checks. Browser names are caught first, then
  // hexadecimal decoding, then the length: 63 digits report an odd length, not a length error,
  // while 62 digits decode to 31 bytes and fail on length. An empty text decodes to nothing and
  // also ends there. In "a b" the bad byte is reported ahead of the odd length, and the inner
  // space is not stripped.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {fp.substr(0, 62), lengthErr},
      {fp + "ab", lengthErr},
      {"", lengthErr},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"zz" + fp.substr(2), "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {fp.substr(1), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {"a b", "fingerprint string decode error: encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const Case& c : cases) {
    auto v = NewFingerprintVerifier(c.text, nullptr);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().Text(), c.want) << c.text;
  }
  // "Chrome" is not a browser name: it is a (bad) hexadecimal text.
  auto chrome = NewFingerprintVerifier("Chrome", nullptr);
  // 'C' is a valid hexadecimal digit, so decoding stops at the second character, 'h'.
  ASSERT_FALSE(chrome.ok());
  EXPECT_EQ(chrome.error().Text(), "fingerprint string decode error: encoding/hex: invalid byte: U+0068 'h'");
}

TEST(ClientAuthTest, FromString) {
  // The last two rows show that the text is neither case-folded nor trimmed; such values silently
  // mean no client certificate.
  struct Case {
    const char* text;
    ClientAuthType want;
  } cases[] = {
      {"request", ClientAuthType::RequestClientCert},
      {"require-any", ClientAuthType::RequireAnyClientCert},
      {"verify-if-given", ClientAuthType::VerifyClientCertIfGiven},
      {"require-and-verify", ClientAuthType::RequireAndVerifyClientCert},
      {"", ClientAuthType::NoClientCert},
      {"Request", ClientAuthType::NoClientCert},
      {" request", ClientAuthType::NoClientCert},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientAuthTypeFromString(c.text), c.want) << c.text;
}

// The system bundle is decoded once and shared, but a bundle rewritten on disk is read
// again: an updated distribution bundle reaches the next pool without a restart.
TEST(TrustStoreTest, SystemBundleRewrittenOnDiskIsReadAgain) {
  auto a = catest::MakeCA("Bundle A");
  auto b = catest::MakeCA("Bundle B");
  auto c = catest::MakeCA("Bundle C");
  // The process id keeps test processes running side by side from overwriting each other's bundle.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("ca_test_bundle_" + std::to_string(::getpid()) + ".pem")).string();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before System() reads it.
  auto write = [&](const std::string& pem) { std::ofstream(path, std::ios::binary | std::ios::trunc) << pem; };
  // Compares pools by subject name, not by count, so a wrong certificate shows up. The set drops
  // order and repeats.
  auto subjects = [](const std::shared_ptr<CertPool>& pool) {
    std::set<std::string> out;
    for (const auto& cert : pool->Certificates()) {
      char buf[256];
      X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
      out.insert(buf);
    }
    return out;
  };
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied now because the setenv below may invalidate the pointer from getenv. Afterwards old is
  // only tested for null, to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);

  write(a.CertPEM());
  auto first = CertPool::System();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(subjects(first), (std::set<std::string>{"/CN=Bundle A"}));
  // Pools made from one reading have their own stores.
  auto second = CertPool::System();
  // C goes into the second pool only; the first must still count one certificate.
  second->AddCert(c.cert);
  EXPECT_EQ(first->Size(), 1u);

  write(a.CertPEM() + b.CertPEM());
  auto third = CertPool::System();
  ASSERT_NE(third, nullptr);
  // B appears because the file was read again. C is absent, so the addition to the second pool did
  // not leak into the shared decoding.
  EXPECT_EQ(subjects(third), (std::set<std::string>{"/CN=Bundle A", "/CN=Bundle B"}));

  std::filesystem::remove(path);
  // With the file gone the earlier contents must not be served again; null is the result that
  // makes the store fall back to an empty pool.
  EXPECT_EQ(CertPool::System(), nullptr);

  // Restores the environment for tests that run later in this process, unsetting the variable if
  // it was not set before.
  if (old != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace ca_test
}  // namespace core::ca
