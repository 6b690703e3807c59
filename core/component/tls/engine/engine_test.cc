// The engine's pieces against fixed values: the key schedule against the published
// trace of a TLS 1.3 handshake (RFC 8448, simple 1-RTT), records sealed and opened,
// and ClientHello messages built from specs.
#include <gtest/gtest.h>
#include <openssl/kdf.h>

#include <set>
#include <string>

#include "core/common/utils/hash.h"
#include "core/component/tls/engine/crypto.h"
#include "core/component/tls/engine/hello.h"
#include "core/component/tls/engine/messages.h"
#include "core/component/tls/engine/testing.h"

namespace core::tls::engine {
namespace {
using testing::GreasedSpec;

// Two digits make one byte. EXPECT is used because gtest's ASSERT macros need a function returning
// void, so after bad digits the test carries on with whatever out holds.
Bytes Hex(std::string_view s) {
  Bytes out(s.size() / 2);
  EXPECT_TRUE(utils::HexDecode(out, s).ok());
  return out;
}

std::string ToHex(ByteView b) { return utils::HexEncode(b); }

// RFC 8448 section 3: the (EC)DHE secret, the hash of ClientHello and ServerHello, and what the key
// schedule derives from them.
constexpr std::string_view kEcdhe = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
constexpr std::string_view kHelloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";

// DeriveSecret hashes a transcript; the trace gives hashes, so expand those directly.
Bytes FromHash(const Bytes& secret, std::string_view label, std::string_view hash) {
  // The hash goes in as the context unchanged; 32 is the length of a SHA-256 secret.
  return HkdfExpandLabel(EVP_sha256(), secret, label, Hex(hash), 32);
}

// The schedule object carries its state from step to step, so the order of calls is part of what
// is tested: early secret, then the shared secret, then the master secret. A wrong early value
// would spoil all that follow from it.
TEST(KeySchedule, MatchesThePublishedTrace) {
  KeySchedule ks(EVP_sha256());
  EXPECT_EQ(ToHex(ks.EarlySecret()), "33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86");
  // The transcript is empty here, so the context is the hash of no bytes. The result is the salt
  // under which the shared secret is extracted next.
  EXPECT_EQ(ToHex(DeriveSecret(EVP_sha256(), ks.EarlySecret(), "derived", {})),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  Bytes hs = ks.SetSharedSecret(Hex(kEcdhe));
  EXPECT_EQ(ToHex(hs), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");

  Bytes chts = FromHash(hs, "c hs traffic", kHelloHash);
  Bytes shts = FromHash(hs, "s hs traffic", kHelloHash);
  EXPECT_EQ(ToHex(chts), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(ToHex(shts), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

  // This suite takes a 16-byte key and a 12-byte IV, hence 32 and 24 hex digits below. Each
  // direction has its own traffic secret and so its own key and IV.
  const Suite& aes = *SuiteByID(kTLS_AES_128_GCM_SHA256);
  RecordProtection serverHs(aes, shts);
  EXPECT_EQ(ToHex(serverHs.Key()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(ToHex(serverHs.Iv()), "5d313eb2671276ee13000b30");
  RecordProtection clientHs(aes, chts);
  EXPECT_EQ(ToHex(clientHs.Key()), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(ToHex(clientHs.Iv()), "5bd3c71b836e0b76bb73265f");
  // The key of the Finished MAC comes from the traffic secret with an empty context, and is as
  // long as the hash output.
  EXPECT_EQ(ToHex(HkdfExpandLabel(EVP_sha256(), shts, "finished", {}, 32)),
            "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8");

  // Goes on from the handshake secret that SetSharedSecret left in ks, so it cannot be called
  // before it.
  Bytes master = ks.DeriveMaster();
  EXPECT_EQ(ToHex(master), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  // The application traffic secrets as published, and the keys they give.
  Bytes cats = Hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  // These secrets are given rather than expanded from master, because that needs the transcript
  // hash through the server's Finished, which kHelloHash does not cover.
  Bytes sats = Hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  RecordProtection serverAp(aes, sats);
  EXPECT_EQ(ToHex(serverAp.Key()), "9f02283b6c9c07efc26bb9f2ac92e356");
  EXPECT_EQ(ToHex(serverAp.Iv()), "cf782b88dd83549aadf1e984");
  RecordProtection clientAp(aes, cats);
  EXPECT_EQ(ToHex(clientAp.Key()), "17422dda596ed5d9acd890e3c63f5051");
  EXPECT_EQ(ToHex(clientAp.Iv()), "5b78923dee08579033e523d9");
}

TEST(Records, SealAndOpenEverySuiteWithTypeAndPadding) {
  Bytes secret(32, 0x42);
  Bytes secret48(48, 0x42);
  for (uint16_t id : {kTLS_AES_128_GCM_SHA256, kTLS_AES_256_GCM_SHA384, kTLS_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(SuiteByID(id)->name);
    const Suite& s = *SuiteByID(id);
    // A traffic secret is as long as the suite's hash: 48 bytes for SHA-384, 32 for the two
    // SHA-256 suites.
    ByteView sec = id == kTLS_AES_256_GCM_SHA384 ? ByteView(secret48) : ByteView(secret);
    // Two objects from one secret stand for the two ends. Each counts its own records, so every
    // record sealed by out must be opened by in, in the same order.
    RecordProtection out(s, sec), in(s, sec);
    struct Case {
      ContentType type;
      std::string data;
      size_t padding;
    };
    // The sequence number advances per record: each case is opened under the next nonce.
    for (const Case& c : {Case{ContentType::kApplicationData, "hello", 0}, Case{ContentType::kHandshake, "hs", 100},
                          Case{ContentType::kApplicationData, "", 7}, Case{ContentType::kAlert, "\x01", 0}}) {
      auto rec = out.Seal(c.type, View(c.data), c.padding);
      ASSERT_TRUE(rec.ok());
      // Header 5, data, one byte for the real type, padding, tag 16: "hs" with 100 bytes of
      // padding gives 5+2+1+100+16 = 124.
      ASSERT_EQ(rec->size(), 5 + c.data.size() + 1 + c.padding + 16);
      EXPECT_EQ((*rec)[0], 23);  // every protected record looks like application data
      // Open works in place: it takes the protected bytes without the header and leaves body
      // holding only the data.
      Bytes body(rec->begin() + 5, rec->end());
      auto type = in.Open(ByteView(*rec).first(5), body);
      ASSERT_TRUE(type.ok()) << type.error().Text();
      EXPECT_EQ(*type, c.type);
      // The case with no data and 7 bytes of padding shows that the type is found by going back
      // over the zeros, and that nothing at all may remain before it.
      EXPECT_EQ(std::string(body.begin(), body.end()), c.data);
    }
    EXPECT_EQ(in.Sequence(), 4u);
  }
}

TEST(Records, RefusesTamperedReplayedAndOversizedRecords) {
  const Suite& s = *SuiteByID(kTLS_AES_128_GCM_SHA256);
  Bytes secret(32, 7);
  RecordProtection out(s, secret);
  auto rec = out.Seal(ContentType::kApplicationData, View("payload"));
  ASSERT_TRUE(rec.ok());
  // The record is a copy, so each call starts from intact bytes, while in is a reference, so its
  // sequence number carries over between calls.
  auto open = [&](Bytes record, RecordProtection& in) {
    Bytes body(record.begin() + 5, record.end());
    auto r = in.Open(ByteView(record).first(5), body);
    return r.ok() ? std::string("ok") : std::string(r.error().Text());
  };
  {
    // Each block takes a new receiver, which starts at sequence 0 as the sealed record did.
    // Otherwise a wrong nonce could cause the failure instead of the changed byte.
    RecordProtection in(s, secret);
    Bytes bad = *rec;
    // Offset 8 is the fourth byte after the 5-byte header.
    bad[8] ^= 1;  // ciphertext
    EXPECT_EQ(open(bad, in), "local error: tls: bad record MAC");
  }
  {
    RecordProtection in(s, secret);
    Bytes bad = *rec;
    // Byte 2 is the low byte of the record version, which goes into the AEAD as additional data.
    bad[2] = 1;  // the header is authenticated too
    EXPECT_EQ(open(bad, in), "local error: tls: bad record MAC");
  }
  {
    RecordProtection in(s, secret);
    EXPECT_EQ(open(*rec, in), "ok");
    EXPECT_EQ(open(*rec, in), "local error: tls: bad record MAC");  // replay: the next nonce
  }
  {
    RecordProtection in(s, secret);
    EXPECT_EQ(open(Bytes(5 + 10, 0), in), "local error: tls: bad record MAC");  // shorter than a tag
  }
  // A plaintext longer than a record is refused.
  Bytes big(kMaxPlaintext + 1, 'x');
  EXPECT_FALSE(out.Seal(ContentType::kApplicationData, big).ok());
  // Data and padding count together against the limit. The hidden type byte does not, as the next
  // line shows: a full kMaxPlaintext of data is still sealed.
  EXPECT_FALSE(out.Seal(ContentType::kApplicationData, Bytes(kMaxPlaintext, 'x'), 1).ok());
  EXPECT_TRUE(out.Seal(ContentType::kApplicationData, Bytes(kMaxPlaintext, 'x')).ok());
}

TEST(Tls12, PrfMatchesOpenSSLsAndRecordsRoundTrip) {
  // The PRF against libcrypto's own TLS1-PRF.
  Bytes secret(48, 0x11), seed(64, 0x22);
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384()}) {
    // 100 is no multiple of either hash length, so the last block has to be cut: 3 blocks of 32 or
    // 2 of 48 give 96 bytes, and 4 more come from the next block.
    Bytes want(100);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr);
    size_t n = want.size();
    // OpenSSL takes label and seed as one string, label first, where Prf12 takes them apart.
    std::string labelSeed = "key expansion" + std::string(seed.begin(), seed.end());
    // The chain runs left to right and stops at the first failure: the context must be initialised
    // before it takes parameters, and n goes in as the room in want.
    ASSERT_TRUE(EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_CTX_set_tls1_prf_md(pctx, md) == 1 &&
                EVP_PKEY_CTX_set1_tls1_prf_secret(pctx, secret.data(), static_cast<int>(secret.size())) == 1 &&
                EVP_PKEY_CTX_add1_tls1_prf_seed(pctx, View(labelSeed).data(), static_cast<int>(labelSeed.size())) == 1 &&
                EVP_PKEY_derive(pctx, want.data(), &n) == 1);
    EVP_PKEY_CTX_free(pctx);
    EXPECT_EQ(ToHex(Prf12(md, secret, "key expansion", seed, 100)), ToHex(want));
  }
  for (uint16_t id : {kECDHE_ECDSA_AES_128_GCM_SHA256, kECDHE_RSA_CHACHA20_POLY1305}) {
    const Suite12& s = *Suite12ByID(id);
    SCOPED_TRACE(s.name);
    // The IV length tells the two nonce forms apart: 4 bytes are a fixed part completed by 8 bytes
    // sent in each record, while a longer one needs nothing on the wire.
    Bytes key(s.keyLen, 3), iv(s.ivLen, 4);
    RecordProtection out(s, key, iv), in(s, key, iv);
    for (auto [type, data] : {std::pair{ContentType::kHandshake, std::string("fin")},
                              std::pair{ContentType::kApplicationData, std::string(kMaxPlaintext, 'd')},
                              std::pair{ContentType::kAlert, std::string("\x01\x00", 2)}}) {
      auto rec = out.Seal(type, View(data));
      ASSERT_TRUE(rec.ok());
      EXPECT_EQ((*rec)[0], static_cast<uint8_t>(type));  // the type stays in the header
      // For "fin" this is 5+8+3+16 = 32 bytes with AES-GCM and 5+3+16 = 24 with ChaCha20-Poly1305.
      EXPECT_EQ(rec->size(), 5 + (s.ivLen == 4 ? 8 : 0) + data.size() + 16);
      Bytes body(rec->begin() + 5, rec->end());
      auto got = in.Open(ByteView(*rec).first(5), body);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, type);
      // Comparing inside EXPECT_TRUE keeps a failure from printing data of kMaxPlaintext bytes, as
      // EXPECT_EQ would.
      EXPECT_TRUE(std::string(body.begin(), body.end()) == data);
    }
    // The type is authenticated: the same record under another type does not open.
    auto rec = out.Seal(ContentType::kApplicationData, View("x"));
    ASSERT_TRUE(rec.ok());
    (*rec)[0] = static_cast<uint8_t>(ContentType::kHandshake);
    Bytes body(rec->begin() + 5, rec->end());
    // Both sides have handled three records before this one, so the sequence numbers agree and
    // only the changed type can make it fail.
    EXPECT_FALSE(in.Open(ByteView(*rec).first(5), body).ok());
  }
}

// A ClientHello taken apart. The bytes are copies, so it stays valid after the message is gone,
// and suites and extensions keep their wire order, which the tests compare.
struct Parsed {
  uint16_t version = 0;
  Bytes random, sessionID;
  std::vector<uint16_t> suites;
  std::vector<std::pair<uint16_t, Bytes>> extensions;
};

// Expects a whole message, with its 4-byte header of type and length; the header's length is not
// compared with the size.
Parsed ParseHello(const Bytes& msg) {
  Parsed p;
  EXPECT_EQ(msg[0], 1);
  Reader r(ByteView(msg).subspan(4));
  ByteView random, sid, suites, comp, exts;
  // The fields are read in wire order, and the closing Empty makes bytes after the extensions a
  // failure.
  EXPECT_TRUE(r.U16(p.version) && r.Take(32, random) && r.Vec(1, sid) && r.Vec(2, suites) && r.Vec(1, comp) &&
              r.Vec(2, exts) && r.Empty());
  p.random.assign(random.begin(), random.end());
  p.sessionID.assign(sid.begin(), sid.end());
  Reader s(suites);
  uint16_t v;
  while (s.U16(v)) p.suites.push_back(v);
  Reader e(exts);
  ByteView body;
  while (e.U16(v) && e.Vec(2, body)) p.extensions.emplace_back(v, Bytes(body.begin(), body.end()));
  // The loop stops both at the end and at an entry that is cut short; only the first leaves
  // nothing unread.
  EXPECT_TRUE(e.Empty());
  return p;
}

std::vector<uint16_t> Types(const Parsed& p) {
  std::vector<uint16_t> t;
  for (auto& [type, body] : p.extensions) t.push_back(type);
  return t;
}

TEST(KeyShares, FiniteFieldGroupsAgreeAndRefuseDegenerateShares) {
  for (auto [group, len] : {std::pair{kGroupFFDHE2048, size_t{256}}, std::pair{kGroupFFDHE3072, size_t{384}}}) {
    SCOPED_TRACE(GroupName(group));
    auto a = NewKeyShare(group);
    auto b = NewKeyShare(group);
    ASSERT_TRUE(a.ok() && b.ok());
    // A public value always has the full length of the prime, 2048/8 = 256 or 3072/8 = 384 bytes.
    ASSERT_EQ((*a)->Public().size(), len);
    auto ab = (*a)->Shared((*b)->Public());
    auto ba = (*b)->Shared((*a)->Public());
    ASSERT_TRUE(ab.ok() && ba.ok());
    EXPECT_EQ(ab->size(), len);  // left-padded to the prime's length
    EXPECT_EQ(*ab, *ba);
    // 0, 1, values above the prime, and a share of the wrong length.
    Bytes zero(len, 0), one(len, 0), ones(len, 0xff), above(len, 0xff);
    one.back() = 1;
    above.back() = 0xfe;
    // With a share of 0 or 1 the result would be 0 or 1 whatever the private key is, so the peer
    // could fix the secret. The last entry is one byte short.
    for (const Bytes& bad : {zero, one, ones, above, Bytes(len - 1, 7)}) {
      auto r = (*a)->Shared(bad);
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST(ClientHello, FollowsTheSpecsOrderAndGeneratesBodies) {
  using K = HelloExtension::Kind;
  ca::TLSConfig cfg;
  cfg.ServerName = "example.test";
  cfg.NextProtos = {"h2", "http/1.1"};
  ClientHelloSpec spec;
  spec.CipherSuites = {0x1303, 0x1301};
  spec.Groups = {kGroupP256, kGroupX25519};
  spec.KeyShareGroups = {kGroupP256, kGroupX25519};
  // The order is unlike any usual hello, and a fixed body stands between generated ones, so a
  // builder that sorted or grouped them would be noticed.
  spec.Extensions = {
      HelloExtension::Generated(kExtKeyShare, K::kKeyShare),
      HelloExtension::Fixed(0xfe0d, {1, 2, 3}),
      HelloExtension::Generated(kExtALPN, K::kALPN),
      HelloExtension::Generated(kExtServerName, K::kServerName),
      HelloExtension::Generated(kExtSupportedVersions, K::kSupportedVersions),
      HelloExtension::Generated(kExtSupportedGroups, K::kSupportedGroups),
  };
  Bytes random(32, 0xab);
  auto built = BuildClientHello(spec, cfg, random);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  Parsed p = ParseHello(built->Message);
  EXPECT_EQ(p.version, 0x0303);
  EXPECT_EQ(p.random, random);
  EXPECT_EQ(p.sessionID.size(), 32u);
  EXPECT_EQ(p.suites, (std::vector<uint16_t>{0x1303, 0x1301}));
  EXPECT_EQ(Types(p), (std::vector<uint16_t>{kExtKeyShare, 0xfe0d, kExtALPN, kExtServerName, kExtSupportedVersions,
                                             kExtSupportedGroups}));
  // Key shares: P-256 as an uncompressed point, then X25519, each the share kept.
  Reader ksr(p.extensions[0].second);
  ByteView list, key;
  uint16_t group;
  ASSERT_TRUE(ksr.Vec(2, list) && ksr.Empty());
  Reader l(list);
  ASSERT_TRUE(l.U16(group) && l.Vec(2, key));
  EXPECT_EQ(group, kGroupP256);
  // An uncompressed point is the byte 4 and two coordinates of 32 bytes: 1+32+32 = 65.
  EXPECT_EQ(key.size(), 65u);
  EXPECT_EQ(key[0], 4);
  // Shares follows the order of KeyShareGroups, so index 0 holds the P-256 private key that
  // belongs to the bytes sent.
  EXPECT_EQ(Bytes(key.begin(), key.end()), built->Shares[0]->Public());
  ASSERT_TRUE(l.U16(group) && l.Vec(2, key) && l.Empty());
  EXPECT_EQ(group, kGroupX25519);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(p.extensions[1].second, (Bytes{1, 2, 3}));
  // The list length 12 is (1+2) for h2 and (1+8) for http/1.1, each name with its one-byte length.
  EXPECT_EQ(p.extensions[2].second, (Bytes{0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
  // List length 15 = type 1 + name length 2 + name 12; then type 0 for a host name, and the name's
  // length 12.
  Bytes sni = {0, 15, 0, 0, 12};
  for (char c : std::string_view("example.test")) sni.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(p.extensions[3].second, sni);
  // This list has a one-byte length: 2 bytes, holding just 0x0304 for TLS 1.3.
  EXPECT_EQ(p.extensions[4].second, (Bytes{2, 3, 4}));
  // Four bytes of groups in the spec's order: P-256 is 0x0017 and X25519 is 0x001d.
  EXPECT_EQ(p.extensions[5].second, (Bytes{0, 4, 0, 0x17, 0, 0x1d}));
}

TEST(ClientHello, LeavesOutWhatTheSettingsDoNotHave) {
  ca::TLSConfig cfg;
  cfg.ServerName = "127.0.0.1";  // an address is never sent as a name
  ClientHelloSpec spec = DefaultClientHelloSpec(cfg);
  spec.SessionID = false;
  auto built = BuildClientHello(spec, cfg);
  ASSERT_TRUE(built.ok());
  Parsed p = ParseHello(built->Message);
  EXPECT_TRUE(p.sessionID.empty());
  for (uint16_t t : Types(p)) {
    EXPECT_NE(t, kExtServerName);
    EXPECT_NE(t, kExtALPN);
  }
  // A random given by the caller must have exactly 32 bytes; 31 are refused, not filled up.
  EXPECT_FALSE(BuildClientHello(spec, cfg, Bytes(31, 0)).ok());
  cfg.NextProtos = {""};
  // The spec was made while NextProtos was empty, so the extension is added here to make sure the
  // empty name reaches the ALPN body. It must give an error and not be skipped.
  spec.Extensions.push_back(HelloExtension::Generated(kExtALPN, HelloExtension::Kind::kALPN));
  EXPECT_FALSE(BuildClientHello(spec, cfg).ok());
}

TEST(ClientHello, TheRetryKeepsRandomAndIdAndPutsTheCookieBeforeThePsk) {
  ca::TLSConfig cfg;
  cfg.ServerName = "example.test";
  ClientHelloSpec spec = DefaultClientHelloSpec(cfg);
  // Stands last because TLS 1.3 requires pre_shared_key to be the final extension; its binders
  // cover what comes before it.
  spec.Extensions.push_back(HelloExtension::Fixed(kExtPreSharedKey, {0, 0, 0, 0}));
  auto first = BuildClientHello(spec, cfg);
  ASSERT_TRUE(first.ok());
  // The session id to repeat, the group the server asked for and its cookie.
  HelloRetry retry{first->SessionID, kGroupP384, {7, 7, 7}};
  auto second = BuildClientHello(spec, cfg, first->Random, &retry);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  Parsed a = ParseHello(first->Message), b = ParseHello(second->Message);
  EXPECT_EQ(b.random, a.random);
  EXPECT_EQ(b.sessionID, a.sessionID);
  std::vector<uint16_t> types = Types(a);
  // end() - 1 is the place of the PSK, so the expected order is the first hello's with the cookie
  // just ahead of it and nothing else moved.
  types.insert(types.end() - 1, kExtCookie);
  EXPECT_EQ(Types(b), types);
  // The cookie travels behind a two-byte length: 0, 3, then its three bytes.
  EXPECT_EQ(b.extensions[b.extensions.size() - 2].second, (Bytes{0, 3, 7, 7, 7}));
  // A named group replaces the shares of the first hello: one new P-384 share and no X25519 one.
  ASSERT_EQ(second->Shares.size(), 1u);
  EXPECT_EQ(second->Shares[0]->Group(), kGroupP384);
  // Group 0 with a cookie: the ClientHelloSpec's shares again, and no PSK: the cookie goes last.
  spec.Extensions.pop_back();
  HelloRetry cookieOnly{first->SessionID, 0, {1}};
  auto third = BuildClientHello(spec, cfg, first->Random, &cookieOnly);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(Types(ParseHello(third->Message)).back(), kExtCookie);
  EXPECT_EQ(third->Shares[0]->Group(), kGroupX25519);
}

TEST(ClientHello, GreaseSlotsShuffleAndPadding) {
  ca::TLSConfig cfg;
  cfg.ServerName = "example.test";
  cfg.NextProtos = {"h2"};  // every extension listed is sent
  ClientHelloSpec spec = GreasedSpec(cfg);
  spec.Extensions.push_back(HelloExtension::Fixed(kExtPreSharedKey, {0, 0, 0, 0}));
  std::set<std::vector<uint16_t>> orders;
  // The shuffle is drawn anew for each build, so the positions that must not move are checked over
  // many builds.
  for (int i = 0; i < 20; ++i) {
    auto built = BuildClientHello(spec, cfg);
    ASSERT_TRUE(built.ok()) << built.error().Text();
    EXPECT_EQ(built->Message.size(), 512u);  // padded
    Parsed p = ParseHello(built->Message);
    // The five GREASE values come in this order: suite, group, version, then the two extension
    // types.
    auto [suite, group, version, ext1, ext2] = built->Grease;
    for (uint16_t g : built->Grease) EXPECT_TRUE(IsGrease(g)) << g;
    // A hello may not carry one extension type twice, so the two values have to differ even though
    // both are drawn at random.
    EXPECT_NE(ext1, ext2);
    EXPECT_EQ(p.suites[0], suite);
    std::vector<uint16_t> types = Types(p);
    // GREASE first and second to last before the PSK, which stays last.
    EXPECT_EQ(types.front(), ext1);
    EXPECT_EQ(types.back(), kExtPreSharedKey);
    // Index size - 1 is the PSK and size - 3 the second GREASE, which leaves room for one
    // extension between them.
    EXPECT_EQ(types[types.size() - 3], ext2);
    orders.insert(types);
    for (auto& [type, body] : p.extensions) {
      if (type == kExtSupportedGroups) {
        // Bytes 0 and 1 are the list's length, so the first group starts at byte 2.
        EXPECT_EQ(body[2] << 8 | body[3], group);
      }
      if (type == kExtKeyShare) {
        EXPECT_EQ(body[2] << 8 | body[3], group);  // the groups' value, one zero byte
        EXPECT_EQ(body[4] << 8 | body[5], 1);
      }
      if (type == kExtSupportedVersions) {
        // Here the list length is a single byte, so the first version starts at byte 1.
        EXPECT_EQ(body[1] << 8 | body[2], version);
      }
    }
    // Shares therefore does not line up with the wire: the GREASE entry comes first in the
    // extension, while Shares[0] belongs to the entry after it.
    ASSERT_EQ(built->Shares.size(), 1u);  // no key for the GREASE share
  }
  EXPECT_GT(orders.size(), 5u);
  // A hello already over 511 bytes gets no padding extension.
  cfg.ServerName = std::string(300, 'a') + ".test";
  spec.ShuffleExtensions = false;
  auto big = BuildClientHello(spec, cfg);
  ASSERT_TRUE(big.ok());
  for (uint16_t t : Types(ParseHello(big->Message))) EXPECT_NE(t, 21);
}

TEST(HandshakeMessages, MalformedBodiesGiveErrors) {
  // A valid ServerHello of TLS 1.3 with an X25519 share, then every prefix of it.
  Writer w;
  // The fields up to the extensions take 2+32+1+2+1 = 38 bytes: version, random, empty session id,
  // suite, compression.
  w.U16(0x0303);
  w.Put(Bytes(32, 1));
  w.U8(0);
  w.U16(0x1301);
  w.U8(0);
  size_t e = w.Open(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(0x0304);
  w.U16(kExtKeyShare);
  // The share's body is group 2 + length 2 + key 32 = 36 bytes.
  w.U16(36);
  w.U16(kGroupX25519);
  w.U16(32);
  w.Put(Bytes(32, 9));
  // Fills in the two-byte length left open above: 6 bytes for the version extension and 40 for the
  // key share make 46, and the whole body 86.
  w.Close(e);
  Bytes sh = w.Data();
  auto ok = ParseServerHello(sh);
  // The whole body has to parse first; otherwise the failures of its prefixes would prove nothing.
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->SupportedVersion, 0x0304);
  EXPECT_EQ(ok->KeyShareGroup, kGroupX25519);
  EXPECT_FALSE(ok->IsHelloRetryRequest);
  // A cut between two extensions fails too: at n = 46 the first one is complete, but the list's
  // length still promises 46 bytes and only 6 are there.
  for (size_t n = 1; n < sh.size(); ++n) {
    if (n == 38) continue;  // ends before the extensions: an older version's hello
    EXPECT_FALSE(ParseServerHello(ByteView(sh).first(n)).ok()) << n;
  }
  EXPECT_FALSE(ParseCertificate(Bytes{0, 0, 0, 4, 0, 0, 0, 0}).ok());  // an empty certificate entry
  // An empty context and an empty list parse, so a caller that needs a certificate has to check
  // for none itself.
  EXPECT_TRUE(ParseCertificate(Bytes{0, 0, 0, 0}).ok());
  // Scheme 0x0403 followed by a signature of length 0.
  EXPECT_FALSE(ParseCertificateVerify(Bytes{4, 3, 0, 0}).ok());
  // Six bytes of extensions: ALPN (16) with a two-byte body that is a protocol list of length 0.
  // The lengths agree, so it is the empty list that is refused.
  EXPECT_FALSE(ParseEncryptedExtensions(Bytes{0, 6, 0, 16, 0, 2, 0, 0}).ok());
  EXPECT_FALSE(ParseKeyUpdate(Bytes{2}).ok());
  // The value says whether the peer asks for an update in return; 0 and 1 are the only ones TLS
  // 1.3 defines, hence the error for 2.
  EXPECT_EQ(*ParseKeyUpdate(Bytes{1}), true);
}

}  // namespace
}  // namespace core::tls::engine
