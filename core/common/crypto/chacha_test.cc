/*
 * Checks the ChaCha and Poly1305 code against OpenSSL and against fixed answers. The block
 * function is tied to OpenSSL at 20 rounds, and the many-block XOR is then held to a keystream
 * built from that function. Most inputs come from small arithmetic formulas, so each run sees the
 * same bytes. Results are compared as hex, which makes a mismatch readable in the failure output.
 */
#include "core/common/crypto/chacha.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core::crypto {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(ChaChaTest, TwentyRoundsEqualOpenSSL) {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint32_t counter : {0u, 1u, 0xFFFFFFFFu}) {
    std::array<uint8_t, 16> input{};
    // OpenSSL's ChaCha20 takes a 16-byte IV whose first four bytes are the little-endian block
    // counter, the layout ChaChaBlock reads too, so one array serves both.
    for (int i = 0; i < 4; i++) input[i] = static_cast<uint8_t>(counter >> (8 * i));
    for (int i = 4; i < 16; i++) input[i] = static_cast<uint8_t>(i * 13);
    auto ours = ChaChaBlock(key, input, 20);
    // Encrypting zeros yields the bare keystream, which is what ChaChaBlock returns.
    std::vector<uint8_t> zero(64, 0), theirs(64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), input.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &n, zero.data(), 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Hex(ours), Hex(theirs)) << counter;
  }
}

// The many-block XOR equals the block function's keystream, at 20 rounds
// against OpenSSL's ChaCha20 too: lengths around its one-block step and its
// sets of four blocks (up to five sets a step), a counter start that is not
// zero, in place and not.
TEST(ChaChaTest, XorEqualsTheBlockKeystream) {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i * 11 + 5);
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 12; i++) nonce[i] = static_cast<uint8_t>(i * 3 + 200);
  for (int rounds : {8, 20}) {
    // On the vector path these lengths reach every set count: 129 bytes are 3 blocks in one set,
    // 511 take two sets, 513 three, 1024 four and 1025 five. 1280 fills a step of five sets
    // exactly, and 1281 leaves one byte for a second step, which must continue the counter.
    for (size_t len : {size_t{0}, size_t{1}, size_t{64}, size_t{129}, size_t{256}, size_t{511}, size_t{512},
                       size_t{513}, size_t{1024}, size_t{1025}, size_t{1200}, size_t{1280}, size_t{1281},
                       size_t{4099}}) {
      const uint32_t counter = 7;
      std::vector<uint8_t> in(len);
      for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(i * 31 + 1);
      std::vector<uint8_t> want(len);
      std::array<uint8_t, 16> input{};
      std::copy(nonce.begin(), nonce.end(), input.begin() + 4);
      for (size_t off = 0; off < len; off += 64) {
        // The byte offset picks the block: at off 128 the counter is 7 + 2 = 9.
        const uint32_t c = counter + static_cast<uint32_t>(off / 64);
        for (int i = 0; i < 4; i++) input[i] = static_cast<uint8_t>(c >> (8 * i));
        const auto ks = ChaChaBlock(key, input, rounds);
        for (size_t i = off; i < std::min(len, off + 64); i++) want[i] = in[i] ^ ks[i - off];
      }
      std::vector<uint8_t> got(len + 1, 0xAA);
      ChaChaXor(key, nonce, counter, rounds, got.data(), in.data(), len);
      EXPECT_EQ(got[len], 0xAA) << "wrote past the end";
      got.resize(len);
      EXPECT_EQ(Hex(got), Hex(want)) << rounds << "/" << len;
      std::vector<uint8_t> inPlace(in);
      ChaChaXor(key, nonce, counter, rounds, inPlace.data(), inPlace.data(), len);
      EXPECT_EQ(Hex(inPlace), Hex(want)) << rounds << "/" << len << " in place";
      // EVP_chacha20 has a fixed 20 rounds, so the 8-round results are checked against the block
      // function alone.
      if (rounds == 20 && len > 0) {
        std::array<uint8_t, 16> iv{};
        for (int i = 0; i < 4; i++) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
        std::vector<uint8_t> theirs(len);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &n, in.data(), static_cast<int>(len)), 1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(Hex(got), Hex(theirs)) << len;
      }
    }
  }
}

TEST(ChaChaTest, EightRoundsKnownAnswer) {
  // TC1 of the ChaCha test vectors: all-zero key (256 bits) and IV, 8 rounds;
  // the first two key-stream blocks (block counter 0 and 1).
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> input{};
  EXPECT_EQ(Hex(ChaChaBlock(key, input, 8)),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  // Byte 0 is the low byte of the counter, so this asks for the next block under the same key.
  input[0] = 1;
  EXPECT_EQ(Hex(ChaChaBlock(key, input, 8)),
            "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
            "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa");
}

TEST(ChaChaTest, HChaCha20KnownAnswer) {
  // The HChaCha20 example of the XChaCha draft.
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  const std::array<uint8_t, 16> nonce = {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x4a,
                                         0x00, 0x00, 0x00, 0x00, 0x31, 0x41, 0x59, 0x27};
  EXPECT_EQ(Hex(HChaCha20(key, nonce)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// The scalar Poly1305 against the platform's: RFC 8439's example, and keys and
// messages at the limbs' edges (all-ones blocks under the largest clamped r
// carry through every limb and land on or past 2^130 - 5), in pieces of whole
// blocks and a padded last one.
TEST(Poly1305Test, EqualsThePlatformMac) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // Each call restarts the shared context with its own key, so no state passes from one message to
  // the next.
  auto theirs = [&](const uint8_t key[32], const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> tag(16);
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key, 32, nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &n, tag.size()), 1);
    return tag;
  };
  // piece must be a multiple of 16, because UpdatePadded zero-fills a partial block and would pad
  // in mid-message. The strict comparison leaves the last piece to the final call: 80 bytes by 64
  // go in as 64 and 16.
  auto ours = [](const uint8_t key[32], const std::vector<uint8_t>& msg, size_t piece) {
    Poly1305 p(key);
    size_t off = 0;
    for (; off + piece < msg.size(); off += piece) p.UpdatePadded(msg.data() + off, piece);
    p.UpdatePadded(msg.data() + off, msg.size() - off);
    std::vector<uint8_t> tag(16);
    p.Final(tag.data());
    return tag;
  };
  {
    const uint8_t key[32] = {0x85, 0xd6, 0xbe, 0x78, 0x57, 0x55, 0x6d, 0x33, 0x7f, 0x44, 0x52, 0xfe, 0x42, 0xd5, 0x06, 0xa8,
                             0x01, 0x03, 0x80, 0x8a, 0xfb, 0x0d, 0xb2, 0xfd, 0x4a, 0xbf, 0xf6, 0xaf, 0x41, 0x49, 0xf5, 0x1b};
    const std::string text = "Cryptographic Forum Research Group";
    std::vector<uint8_t> msg(text.begin(), text.end());
    // The text is 34 bytes. Standard Poly1305 marks the end of a short last block with a 1 bit,
    // whereas UpdatePadded fills it with zeros, so the two agree only on whole blocks.
    msg.resize(48);  // padded with zeros, as the AEAD pads
    EXPECT_EQ(Hex(ours(key, msg, 16)), Hex(theirs(key, msg)));
  }
  for (int keyKind = 0; keyKind < 3; keyKind++) {
    uint8_t key[32];
    // Kind 0 sets every bit, so the clamped r is the largest possible and the pad is all ones;
    // kind 1 mixes the bits; kind 2 leaves the pad zero, so the tag is the low 128 bits of the
    // reduced h.
    for (int i = 0; i < 32; i++) key[i] = keyKind == 0 ? 0xff : keyKind == 1 ? static_cast<uint8_t>(i * 37 + 11) : 0;
    if (keyKind == 2) key[0] = 1;  // r = 1: h itself, its final reduction alone
    for (int fill = 0; fill < 2; fill++) {
      // With 0 blocks the tag is just the second half of the key. 80 blocks are 1280 bytes, the
      // largest piece, so that message also goes through in one call.
      for (size_t blocks : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{17}, size_t{80}}) {
        std::vector<uint8_t> msg(16 * blocks);
        for (size_t i = 0; i < msg.size(); i++) msg[i] = fill == 0 ? 0xff : static_cast<uint8_t>(i * 131 + 7);
        for (size_t piece : {size_t{16}, size_t{64}, size_t{1280}}) {
          EXPECT_EQ(Hex(ours(key, msg, piece)), Hex(theirs(key, msg))) << keyKind << " " << fill << " " << blocks;
        }
      }
    }
  }
  // theirs holds ctx by reference, so it is freed only after the last comparison.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}

}  // namespace
}  // namespace core::crypto
