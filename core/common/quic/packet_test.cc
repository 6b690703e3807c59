// Packets of QUIC version 1: the RFC 9001 appendix A vectors (Initial secrets and
// keys, the server's Initial packet, the ChaCha20-Poly1305 short header), varints,
// packet numbers and header parsing.
#include "core/common/quic/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "core/component/tls/engine/crypto.h"

namespace core::quic {
namespace {

// Turns fixed hex vectors into bytes with Hex, runs them through key derivation, header building,
// packet protection and parsing, and compares the results as lower-case hex from ToHex. Sealing
// builds the header first and hands it to Protect; opening calls ParseHeader first, since
// Unprotect needs its result as well as a packet number to decode against. The tests share no
// mutable state, only the two constant strings of the server's Initial packet. Hex drops an odd
// last digit, and std::stoi throws on a pair that does not start with a hex digit, so a mistyped
// vector may shrink silently.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(QuicInitial, SecretsAndKeysOfTheRfcVector) {
  // Both secrets follow from this one connection ID, so either side can compute them before any
  // handshake data is exchanged.
  auto s = DeriveInitialSecrets(Hex("83987db708c8b0e3"));
  EXPECT_EQ(ToHex(s.Client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(ToHex(s.Server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  const EVP_MD* md = InitialSuite().hash;
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Client, "quic key", {}, 16)), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Client, "quic iv", {}, 12)), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Client, "quic hp", {}, 16)), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Server, "quic key", {}, 16)), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Server, "quic iv", {}, 12)), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(ToHex(tls::engine::HkdfExpandLabel(md, s.Server, "quic hp", {}, 16)), "c206b8d9b9f0f37644430b490eeaa314");
  // The client's header protection mask of the vector's sample.
  auto key = PacketKey::FromSecret(InitialSuite(), s.Client);
  ASSERT_TRUE(key.ok());
  // Mask reads a 16-byte sample and gives five bytes: the first covers low bits of the packet's
  // first byte, the other four cover a packet number of up to four bytes.
  auto mask = (*key)->Mask(Hex("d1b1c98dd7689fb8ec11d242b123dc9b").data());
  EXPECT_EQ(ToHex(mask), "437b9aec36");
}

const char* kServerInitialPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a12001301"
    "00002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
const char* kServerInitialPacket =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5"
    "a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4"
    "cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";

TEST(QuicInitial, ServerInitialPacketOfTheRfcVector) {
  auto s = DeriveInitialSecrets(Hex("83987db708c8b0e3"));
  auto key = PacketKey::FromSecret(InitialSuite(), s.Server);
  ASSERT_TRUE(key.ok());
  // The 2 is the packet number's length and the 1 its value. The first byte c1 holds that length
  // minus one in its low bits, and the length field 4075 is the two-byte varint of 117: 2 for the
  // number, 99 of payload and 16 of tag.
  Bytes header;
  LongHeader(header, PacketType::kInitial, ConnectionID{}, ConnectionID(Hex("f067a5502a4262b5")), {}, 2, 1,
             Hex(kServerInitialPayload).size());
  EXPECT_EQ(ToHex(header), "c1000000010008f067a5502a4262b50040750001");
  Bytes out;
  // Protect's result converts to true on failure, hence ASSERT_FALSE. Only the low four bits of
  // the first byte are masked (c1 becomes cf), and the number 0001 becomes c0d9.
  ASSERT_FALSE(Protect(out, header, 2, 1, Hex(kServerInitialPayload), **key));
  EXPECT_EQ(ToHex(out), kServerInitialPacket);

  // And back: parsed, unmasked and opened by the client's view of the server key.
  auto peer = PacketKey::FromSecret(InitialSuite(), s.Server);
  auto h = ParseHeader(out, 0);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Type, PacketType::kInitial);
  EXPECT_EQ(h->SCID, ConnectionID(Hex("f067a5502a4262b5")));
  // The packet's end comes from its own length field: 18 bytes before the packet number plus 117
  // make 135, here the whole buffer.
  EXPECT_EQ(h->PacketLen, out.size());
  auto o = Unprotect(out, *h, 0, **peer);
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->PacketNumber, 1u);
  EXPECT_EQ(ToHex(o->Payload), kServerInitialPayload);
}

TEST(QuicInitial, TamperedPacketsFailAuthenticationAndStayIntact) {
  auto s = DeriveInitialSecrets(Hex("83987db708c8b0e3"));
  // The offsets hit the first byte, the packet number (bytes 18 and 19), the ciphertext inside the
  // header protection sample (bytes 22 to 37) and the last byte of the tag.
  for (size_t at : {size_t{0}, size_t{18}, size_t{30}, Hex(kServerInitialPacket).size() - 1}) {
    Bytes pkt = Hex(kServerInitialPacket);
    pkt[at] ^= 0x01;
    // Taken after the flip, because Unprotect works on pkt in place and the comparison is with
    // what it was given.
    Bytes copy = pkt;
    auto key = PacketKey::FromSecret(InitialSuite(), s.Server);
    auto h = ParseHeader(pkt, 0);
    if (!h.ok()) continue;  // a tampered length: not even a packet
    EXPECT_FALSE(Unprotect(pkt, *h, 0, **key).ok()) << at;
    if (at != 30 && at != pkt.size() - 1) continue;
    EXPECT_EQ(pkt, copy) << at;  // the header is restored for a retry with another key
  }
}

TEST(QuicShortHeader, ChaCha20VectorAndKeyUpdate) {
  const auto& suite = *tls::engine::SuiteByID(tls::engine::kTLS_CHACHA20_POLY1305_SHA256);
  Bytes secret = Hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  // One key update step: the next secret is derived from the current one alone.
  EXPECT_EQ(ToHex(NextSecret(suite, secret)), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  auto key = PacketKey::FromSecret(suite, secret);
  ASSERT_TRUE(key.ok());
  Bytes header;
  // 654360564 is 0x2700bff4, of which three bytes, 00bff4, are sent. The first byte 42 is the
  // fixed bit 40 plus the length minus one; the key phase bit stays clear for false.
  ShortHeader(header, ConnectionID{}, false, 3, 654360564);
  EXPECT_EQ(ToHex(header), "4200bff4");
  Bytes out;
  // One byte of payload is the least that works with a three-byte number: the sample starts four
  // bytes after the number's start, at offset 5, and its 16 bytes end exactly at the packet's 21.
  ASSERT_FALSE(Protect(out, header, 3, 654360564, Hex("01"), **key));
  EXPECT_EQ(ToHex(out), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  auto h = ParseHeader(out, 0);
  ASSERT_TRUE(h.ok());
  // The number before this one is passed as the largest seen, so the three bytes received expand
  // back to the full value.
  auto o = Unprotect(out, *h, 654360563, **key);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->PacketNumber, 654360564u);
  EXPECT_EQ(ToHex(o->Payload), "01");
}

TEST(QuicWire, VarintsAndPacketNumbers) {
  // The RFC's examples.
  struct V {
    const char* hex;
    uint64_t value;
  };
  // The top two bits of the first byte give the length: c2 means eight bytes, 9d four, 7b two and
  // 25 one. For 7bbd the rest is 0x3bbd, or 15293.
  for (V v : {V{"c2197c5eff14e88c", 151288809941952652ull}, V{"9d7f3e7d", 494878333}, V{"7bbd", 15293}, V{"25", 37},
              V{"4025", 37}}) {
    Bytes b = Hex(v.hex);
    size_t off = 0;
    uint64_t got = 0;
    ASSERT_TRUE(GetVarint(b, off, got)) << v.hex;
    EXPECT_EQ(got, v.value);
    EXPECT_EQ(off, b.size());
    // 4025 is a valid but longer form of 37; the encoder picks the shortest, 25, so this one does
    // not round-trip.
    if (std::string(v.hex) != "4025") {
      Bytes enc;
      PutVarint(enc, v.value);
      EXPECT_EQ(ToHex(enc), v.hex);
    }
  }
  // The first byte promises four bytes and only three follow in all.
  Bytes cut = Hex("9d7f3e");
  size_t off = 0;
  uint64_t got = 0;
  EXPECT_FALSE(GetVarint(cut, off, got));
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
  // The next expected number is 1, and half the 8-bit window below it is negative; unsigned
  // arithmetic that wrapped there would give 256 instead of 0.
  EXPECT_EQ(DecodePacketNumber(0, 0, 8), 0u);
  // After 0xff the expected number is 0x100, so the byte 01 belongs to the next window.
  EXPECT_EQ(DecodePacketNumber(0xff, 0x01, 8), 0x101u);
  // The length must cover twice the distance to the largest acknowledged number: 29519 doubled
  // fits 16 bits, 65611 doubled needs 18 and so three bytes. With -1, nothing is acknowledged yet.
  EXPECT_EQ(PacketNumberLength(0xac5c02, 0xabe8b3), 2);
  EXPECT_EQ(PacketNumberLength(0xace8fe, 0xabe8b3), 3);
  EXPECT_EQ(PacketNumberLength(0, -1), 1);
}

TEST(QuicWire, MalformedHeadersAreRejected) {
  struct C {
    const char* name;
    const char* hex;
  };
  // Each input breaks at a later field than a shorter parse would reach: 15 is an ID length of 21,
  // 44 starts a two-byte varint that is cut off, and 44ff claims 1279 bytes. The last has five
  // bytes where a four-byte number and a 16-byte sample need 20.
  const C cases[] = {
      {"empty", ""},
      {"no fixed bit", "00"},
      {"long too short", "c0000000"},
      {"dcid over 20", "c00000000115"},
      {"dcid past end", "c000000001080102"},
      {"other version", "c0000000020000"},
      {"token past end", "c000000001000044"},
      {"length past end", "c00000000100000044ff"},
      {"length under a sample", "c000000001000000050102030405"},
  };
  for (const C& c : cases) EXPECT_FALSE(ParseHeader(Hex(c.hex), 0).ok()) << c.name;
  // The first argument is the source ID and the second the destination, as the check on DCID
  // shows.
  auto vn = ParseHeader(VersionNegotiation(ConnectionID(Hex("0102")), ConnectionID(Hex("03"))), 0);
  ASSERT_TRUE(vn.ok());
  EXPECT_EQ(vn->Type, PacketType::kVersionNegotiation);
  EXPECT_EQ(vn->DCID, ConnectionID(Hex("03")));
}

// RFC 9001 appendix A.4: the Retry's tag over the client's first destination ID; any
// other ID or a changed byte gives another tag.
TEST(QuicRetry, IntegrityTagOfTheRfcVector) {
  Bytes retry = Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // A view without the 16-byte tag, not a copy: the flip of retry[10] below, inside the source ID,
  // is seen through it.
  ByteView body(retry.data(), retry.size() - 16);
  auto tag = RetryIntegrityTag(Hex("83987db708c8b0e3"), body);
  EXPECT_EQ(ToHex(ByteView(tag.data(), tag.size())), "04a265ba2eff4d829058fb3f0f2496ba");
  auto h = ParseHeader(retry, 8);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Type, PacketType::kRetry);
  EXPECT_EQ(std::string(h->Token.begin(), h->Token.end()), "token");
  EXPECT_NE(RetryIntegrityTag(Hex("8394c8f03e515709"), body), tag);
  retry[10] ^= 1;
  EXPECT_NE(RetryIntegrityTag(Hex("83987db708c8b0e3"), body), tag);
}

// A reset is always shorter than what it answers (two endpoints cannot keep resetting
// each other), never under 21 bytes, looks like a short header, and ends in the token
// of the ID under the key.
TEST(QuicStatelessReset, SizesAndToken) {
  const Bytes key(32, 7), cid = {1, 2, 3, 4, 5, 6, 7, 8};
  auto token = StatelessResetToken(key, cid);
  EXPECT_NE(token, StatelessResetToken(Bytes(32, 8), cid));
  EXPECT_NE(token, StatelessResetToken(key, Bytes{1, 2, 3, 4, 5, 6, 7, 9}));
  // The size is one less than received, capped at 43. For 21 bytes that would be 20, under the
  // minimum, so the result is empty.
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {21, 0}, {22, 21}, {30, 29}, {44, 43}, {1200, 43}};
  for (auto [received, size] : cases) {
    SCOPED_TRACE(received);
    Bytes r = StatelessReset(key, cid, received);
    ASSERT_EQ(r.size(), size);
    // An empty reset has no first byte and no 16 bytes before its end to look at.
    if (size == 0) continue;
    EXPECT_EQ(r[0] & 0xc0, 0x40);
    EXPECT_TRUE(std::equal(token.begin(), token.end(), r.end() - 16));
  }
}

}  // namespace
}  // namespace core::quic
