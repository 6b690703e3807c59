// ML-KEM-768 and its Kyber form: both sides agree, a tampered ciphertext gives the
// implicit-rejection secret, keys that are not canonical are refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/component/tls/engine/mlkem.h"

namespace core::tls::engine::mlkem {
namespace {

// Consecutive byte values from `first`, so Seed(1) is 1 to 64 and its z half is 33 to 64.
Bytes Seed(uint8_t first) {
  Bytes s(kSeedSize);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

// Computes the rejection secret directly with libcrypto, so the expected value does not come from
// the code under test.
Bytes Shake256(ByteView a, ByteView b) {
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(MlKem, BothSidesAgreeAndTamperingIsRejectedImplicitly) {
  for (Variant v : {Variant::kMLKEM, Variant::kKyber}) {
    SCOPED_TRACE(v == Variant::kMLKEM ? "ML-KEM" : "Kyber");
    for (uint8_t s = 0; s < 8; ++s) {
      auto dk = DecapsulationKey::FromSeed(Seed(s), v);
      ASSERT_EQ(dk.Encoded().size(), kDecapsulationKeySize);
      auto enc = Encapsulate(dk.EncapsulationKey(), {}, v);
      ASSERT_TRUE(enc.ok()) << enc.error().Text();
      ASSERT_EQ(enc->Ciphertext.size(), kCiphertextSize);
      auto got = dk.Decapsulate(enc->Ciphertext);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, enc->SharedSecret);

      Bytes bad = enc->Ciphertext;
      // Flips one bit at offsets 0 to 700 over the eight seeds, all inside the 960 bytes that
      // encode u.
      bad[s * 100] ^= 1;
      auto rejected = dk.Decapsulate(bad);
      // The size is still right, so a secret must come back, not an error.
      ASSERT_TRUE(rejected.ok());
      EXPECT_NE(*rejected, enc->SharedSecret);
      if (v == Variant::kMLKEM) {
        // FIPS 203: K̄ = J(z || c), z the last 32 bytes of dk (the seed's second half).
        EXPECT_EQ(*rejected, Shake256(ByteView(Seed(s)).subspan(32), bad));
      }
    }
  }
}

TEST(MlKem, KeysAreDeterministicAndTheVariantsDiffer) {
  auto a = DecapsulationKey::FromSeed(Seed(1));
  auto b = DecapsulationKey::FromSeed(Seed(1));
  auto k = DecapsulationKey::FromSeed(Seed(1), Variant::kKyber);
  EXPECT_EQ(a.Encoded(), b.Encoded());
  // ML-KEM's key generation binds k into G; Kyber's does not.
  EXPECT_NE(Bytes(a.EncapsulationKey().begin(), a.EncapsulationKey().end()),
            Bytes(k.EncapsulationKey().begin(), k.EncapsulationKey().end()));
  // A fixed message removes the randomness from encapsulation, so e1 and e2 must match byte for
  // byte.
  Bytes m(32, 7);
  auto e1 = Encapsulate(a.EncapsulationKey(), m);
  auto e2 = Encapsulate(a.EncapsulationKey(), m);
  // The encoded key has the same form in both variants, so the same ek works here and only the
  // derivation differs.
  auto e3 = Encapsulate(a.EncapsulationKey(), m, Variant::kKyber);
  ASSERT_TRUE(e1.ok() && e2.ok() && e3.ok());
  EXPECT_EQ(e1->Ciphertext, e2->Ciphertext);
  EXPECT_NE(e1->SharedSecret, e3->SharedSecret);
  // The encoded form must keep enough to decapsulate, not just pass the checks in Parse.
  auto parsed = DecapsulationKey::Parse(a.Encoded());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed->Decapsulate(e1->Ciphertext), e1->SharedSecret);
}

TEST(MlKem, MalformedInputsAreErrors) {
  auto dk = DecapsulationKey::FromSeed(Seed(3));
  Bytes ek(dk.EncapsulationKey().begin(), dk.EncapsulationKey().end());
  // An Error converts to true when it is set, so false here means the key was accepted.
  EXPECT_FALSE(CheckEncapsulationKey(ek));
  // Coefficient 0 set to 4095 (>= q): not a canonical key.
  Bytes high = ek;
  high[0] = 0xff;
  // Sets only the low nibble, the top bits of coefficient 0; the high nibble belongs to
  // coefficient 1 and stays as it was.
  high[1] |= 0x0f;
  EXPECT_TRUE(CheckEncapsulationKey(high));
  EXPECT_FALSE(Encapsulate(high).ok());
  EXPECT_FALSE(Encapsulate(ByteView(ek).first(1183)).ok());
  EXPECT_FALSE(Encapsulate(ek, Bytes(31)).ok());
  EXPECT_FALSE(dk.Decapsulate(Bytes(kCiphertextSize - 1)).ok());
  Bytes enc = dk.Encoded();
  // ek starts at 1152, so this is its byte 48, the low bits of coefficient 32. Should the flip
  // push that coefficient to q, the range check refuses the key before the hash does.
  enc[1200] ^= 1;  // inside ek: H(ek) no longer matches
  EXPECT_FALSE(DecapsulationKey::Parse(enc).ok());
  EXPECT_FALSE(DecapsulationKey::Parse(Bytes(100)).ok());
}

TEST(HybridShares, ClientAndServerDeriveTheSameSecret) {
  for (uint16_t g : {kGroupX25519MLKEM768, kGroupX25519Kyber768Draft00}) {
    SCOPED_TRACE(g);
    auto client = NewKeyShare(g);
    ASSERT_TRUE(client.ok());
    // 1184 + 32 bytes from the client, 1088 + 32 from the server, and two 32-byte secrets; the
    // sizes are the same for both groups, only the order differs.
    ASSERT_EQ((*client)->Public().size(), 1216u);
    auto server = ServerKeyExchange(g, (*client)->Public());
    ASSERT_TRUE(server.ok()) << server.error().Text();
    ASSERT_EQ(server->Public.size(), 1120u);
    ASSERT_EQ(server->Shared.size(), 64u);
    auto shared = (*client)->Shared(server->Public);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(*shared, server->Shared);
    // Shares one byte short must be refused on each side, before they are cut into their two
    // parts.
    EXPECT_FALSE((*client)->Shared(Bytes(1119)).ok());
    EXPECT_FALSE(ServerKeyExchange(g, Bytes(1215)).ok());
  }
}

}  // namespace
}  // namespace core::tls::engine::mlkem
