/*
 * Checks HPKE from three sides: byte-exact known answers, a round trip for each KDF and AEAD pair,
 * and refusal of malformed input. SetupBaseS turns the recipient's public key into an encapsulated
 * key and a sealing context, and SetupBaseR rebuilds the matching context from that encapsulated
 * key and the private key. Both contexts count messages, so Seal and Open have to run in the same
 * order on the two sides. Checks that expect a refusal therefore start from a recipient context
 * that has opened nothing yet.
 */
#include "core/component/hpke/hpke.h"

#include <gtest/gtest.h>

#include <string>

namespace core::hpke {
namespace {

// Two digits make one byte, so "4f64" gives 0x4f, 0x64. A trailing odd digit is dropped, and
// std::stoi throws on a pair that does not start with a hex digit.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 9180 A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
constexpr std::string_view kInfo = "4f6465206f6e2061204772656369616e2055726e";
constexpr std::string_view kIkmE = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
// Compared twice: as the derived ephemeral public key and as the encapsulated key that SetupBaseS
// returns.
constexpr std::string_view kPkEm = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
constexpr std::string_view kSkEm = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
constexpr std::string_view kIkmR = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
constexpr std::string_view kSkRm = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
constexpr std::string_view kShared = "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc";
constexpr std::string_view kKey = "4531685d41d65f03dc48f6b8302c05b0";
constexpr std::string_view kBaseNonce = "56d890e5accaaf011cff4b7d";
constexpr std::string_view kExporter = "45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8";
constexpr std::string_view kPt = "4265617574792069732074727574682c20747275746820626561757479";

TEST(Hpke, Rfc9180A11KnownAnswers) {
  auto r = DeriveKeyPair(kKemX25519HkdfSha256, Hex(kIkmR));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->privateKey, Hex(kSkRm));
  auto e = DeriveKeyPair(kKemX25519HkdfSha256, Hex(kIkmE));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->privateKey, Hex(kSkEm));
  EXPECT_EQ(e->publicKey, Hex(kPkEm));

  Suite suite;
  // Passing kIkmE replaces the random ephemeral key, which is what makes the outputs below
  // repeatable. The recipient's public key is not compared on its own; a wrong one would show up
  // in the shared secret.
  auto s = SetupBaseS(suite, r->publicKey, Hex(kInfo), Hex(kIkmE));
  ASSERT_TRUE(s.ok()) << s.error().String();
  EXPECT_EQ(s->enc, Hex(kPkEm));
  EXPECT_EQ(s->sharedSecret, Hex(kShared));
  EXPECT_EQ(s->context.Key(), Hex(kKey));
  EXPECT_EQ(s->context.BaseNonce(), Hex(kBaseNonce));
  EXPECT_EQ(s->context.ExporterSecret(), Hex(kExporter));

  auto rc = SetupBaseR(suite, s->enc, r->privateKey, Hex(kInfo));
  ASSERT_TRUE(rc.ok());
  struct Enc {
    std::string_view aad, ct;
  };
  // The entries are messages 0 and 1 of one context and must stay in this order. The 29-byte
  // plaintext plus a 16-byte tag gives 45 bytes each time.
  const Enc encs[] = {
      {"436f756e742d30",
       "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {"436f756e742d31",
       "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
  };
  // Each pass moves both contexts on by one. The nonce is the base nonce XOR the sequence number,
  // so message 0 uses one ending in 7d and message 1 one ending in 7c.
  for (const Enc& c : encs) {
    auto ct = s->context.Seal(Hex(c.aad), Hex(kPt));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(*ct, Hex(c.ct)) << c.aad;
    auto pt = rc->Open(Hex(c.aad), *ct);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, Hex(kPt));
  }
  struct Exp {
    std::string_view context, value;
  };
  const Exp exps[] = {
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  // Export comes from the exporter secret and not from the message count, so both sides still
  // agree after two messages.
  for (const Exp& x : exps) {
    EXPECT_EQ(s->context.Export(Hex(x.context), 32), Hex(x.value)) << x.context;
    EXPECT_EQ(rc->Export(Hex(x.context), 32), Hex(x.value)) << x.context;
  }
}

// Every KDF and AEAD pair: the recipient opens what the sender sealed, in order, and
// nothing else.
TEST(Hpke, EverySuiteRoundTripsAndRefusesTampering) {
  auto r = GenerateKeyPair();
  ASSERT_TRUE(r.ok());
  // Three KDFs times three AEADs make nine suites; the KEM is the same throughout, so one
  // recipient key pair serves them all.
  for (uint16_t kdf : {kKdfHkdfSha256, kKdfHkdfSha384, kKdfHkdfSha512}) {
    for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
      SCOPED_TRACE(testing::Message() << "kdf " << kdf << " aead " << aead);
      Suite suite{kKemX25519HkdfSha256, kdf, aead};
      // Without ikmE the ephemeral key is fresh, so this test can compare the two sides only with
      // each other and not with fixed bytes.
      auto s = SetupBaseS(suite, r->publicKey, View("info"));
      ASSERT_TRUE(s.ok());
      ASSERT_EQ(s->enc.size(), EncLength(suite.kem));
      auto rc = SetupBaseR(suite, s->enc, r->privateKey, View("info"));
      ASSERT_TRUE(rc.ok());
      auto c1 = s->context.Seal(View("a"), View("hello"));
      // An empty plaintext still yields a tag, so there is something to authenticate on opening.
      auto c2 = s->context.Seal(View("a"), View(""));
      ASSERT_TRUE(c1.ok() && c2.ok());
      // Five bytes of text and a 16-byte tag give 21.
      EXPECT_EQ(c1->size(), 5 + TagLength(aead));
      // Out of order: the second message does not open under the first's nonce.
      EXPECT_FALSE(rc->Open(View("a"), *c2).ok());
      // A new context starts at sequence 0, the number c1 was sealed under, so the flipped bit is
      // the one thing that can make Open fail.
      auto rc2 = SetupBaseR(suite, s->enc, r->privateKey, View("info"));
      Bytes tampered = *c1;
      tampered[0] ^= 1;
      EXPECT_FALSE(rc2->Open(View("a"), tampered).ok());
      // Same ciphertext and keys, but other associated data.
      auto rc3 = SetupBaseR(suite, s->enc, r->privateKey, View("info"));
      EXPECT_FALSE(rc3->Open(View("b"), *c1).ok());
      // A different info feeds the key schedule, so setup succeeds with another key and the
      // mismatch appears only at Open.
      auto rc4 = SetupBaseR(suite, s->enc, r->privateKey, View("other"));
      EXPECT_FALSE(rc4->Open(View("a"), *c1).ok());
      // The control case: with matching info, aad and order, the very same ciphertexts do open.
      auto rc5 = SetupBaseR(suite, s->enc, r->privateKey, View("info"));
      auto p1 = rc5->Open(View("a"), *c1);
      auto p2 = rc5->Open(View("a"), *c2);
      ASSERT_TRUE(p1.ok() && p2.ok());
      EXPECT_EQ(std::string(p1->begin(), p1->end()), "hello");
      EXPECT_TRUE(p2->empty());
      // 48 bytes is more than one SHA-256 block of 32, so with that KDF the expansion has to run a
      // second round.
      EXPECT_EQ(rc5->Export(View("x"), 48), s->context.Export(View("x"), 48));
    }
  }
}

TEST(Hpke, MalformedInputsAreErrors) {
  auto r = GenerateKeyPair();
  ASSERT_TRUE(r.ok());
  Suite suite;
  const Bytes zero(32, 0);
  EXPECT_FALSE(SetupBaseS(suite, zero, {}).ok());               // small-order point: all-zero DH
  EXPECT_FALSE(SetupBaseS(suite, Bytes(31, 7), {}).ok());       // short key
  EXPECT_FALSE(SetupBaseR(suite, zero, r->privateKey, {}).ok());
  // One byte too long; the KEM's encapsulated key is exactly 32 bytes.
  EXPECT_FALSE(SetupBaseR(suite, Bytes(33, 7), r->privateKey, {}).ok());
  EXPECT_FALSE(SetupBaseR(suite, r->publicKey, Bytes(5, 1), {}).ok());
  // The last two cases have a valid key and fail on the algorithm identifier alone: first the KDF,
  // then the KEM.
  EXPECT_FALSE(SetupBaseS(Suite{kKemX25519HkdfSha256, 0x0009, kAeadAes128Gcm}, r->publicKey, {}).ok());
  EXPECT_FALSE(SetupBaseS(Suite{0x0010, kKdfHkdfSha256, kAeadAes128Gcm}, r->publicKey, {}).ok());
  // Any well-formed X25519 public key passes as an encapsulated key, so setup succeeds here and
  // the failure is left to Open.
  auto rc = SetupBaseR(suite, r->publicKey, r->privateKey, {});
  ASSERT_TRUE(rc.ok());
  // 15 bytes is one short of the tag, so the length has to be checked before the tag is split off.
  auto short_ = rc->Open({}, Bytes(15, 0));
  ASSERT_FALSE(short_.ok());
  EXPECT_EQ(short_.error().String(), "hpke: decryption failed");
}

}  // namespace
}  // namespace core::hpke
