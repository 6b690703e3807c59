/*
 * Checks both ends of Encrypted Client Hello: choosing a configuration, expanding an encoded inner
 * hello, and sealing one hello into another. The small helpers write the wire format by hand,
 * length prefixes included, so a table case can break one chosen rule and be matched to its error
 * text. The last test runs the real path instead: a generated key gives a list, the list a choice,
 * and the sealed hello goes through ServerDecryptECH. There Outer rewrites the inner message it is
 * given, so the comparison with the server's result has to use the message as it stands after that
 * call.
 */
#include "core/component/tls/engine/ech.h"

#include <gtest/gtest.h>

#include <string>

#include "core/component/ech/ech.h"
#include "core/component/tls/engine/messages.h"

namespace core::tls::engine {
namespace {

// High byte first, as TLS writes its integers: 0xfe0d gives the bytes fe 0d. A value above 65535
// would lose its upper bits without notice.
std::string U16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// One ECHConfig (version 0xfe0d) with the given KEM, suites and extensions.
std::string Config(uint8_t id, uint16_t kem, std::vector<std::pair<uint16_t, uint16_t>> suites,
                   std::vector<uint16_t> exts = {}) {
  std::string body(1, static_cast<char>(id));
  // The public key is 32 filler bytes, which is enough because these configurations are only
  // chosen from and nothing is sealed to them.
  body += U16(kem) + U16(32) + std::string(32, '\x09');
  body += U16(suites.size() * 4);
  for (auto [k, a] : suites) body += U16(k) + U16(a);
  // maximum_name_length is 0 and the public name is one byte, so with one suite and no extensions
  // the body has 1+2+2+32+2+4+1+1+1+2 = 48 bytes.
  body += std::string(1, '\0') + std::string(1, '\x01') + "p";
  std::string e;
  // Every extension gets an empty body, so its type alone can decide whether the configuration is
  // usable.
  for (uint16_t t : exts) e += U16(t) + U16(0);
  body += U16(e.size()) + e;
  // The length counts the body without the version and the length field itself: a 48-byte body
  // makes a 52-byte configuration.
  return U16(0xfe0d) + U16(body.size()) + body;
}
std::string List(std::vector<std::string> configs) {
  std::string all;
  for (auto& c : configs) all += c;
  return U16(all.size()) + all;
}

TEST(ECHConfigChoice, FirstUsableConfiguration) {
  struct Case {
    const char* what;
    std::string list;
    int wantId;  // -1: an error
  };
  // The ids tell which entry was chosen. A suite needs both halves supported: {1, 7} fails
  // although KDF 1 is accepted in {1, 1}. Extension type 0x8001 has its top bit set, which marks
  // it mandatory; 0x0001 does not and may be ignored.
  const Case cases[] = {
      {"usable first", List({Config(1, 0x20, {{1, 1}}), Config(2, 0x20, {{1, 1}})}), 1},
      {"unknown KEM passed over", List({Config(1, 0x10, {{1, 1}}), Config(2, 0x20, {{1, 3}})}), 2},
      {"no supported suite passed over", List({Config(1, 0x20, {{9, 1}, {1, 7}}), Config(2, 0x20, {{3, 2}})}), 2},
      {"a mandatory extension passed over", List({Config(1, 0x20, {{1, 1}}, {0x8001}), Config(2, 0x20, {{1, 1}})}), 2},
      {"an optional extension is fine", List({Config(1, 0x20, {{1, 1}}, {0x0001})}), 1},
      {"nothing usable", List({Config(1, 0x10, {{1, 1}}), Config(2, 0x20, {{1, 9}})}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = SelectECHConfig(c.list);
    if (c.wantId < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().String(), "tls: no supported ECH configuration");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().String();
    EXPECT_EQ(got->config.ConfigID, c.wantId);
  }
}

// An outer ClientHello body with the extensions (type, body) in order.
std::string OuterBody(const std::vector<std::pair<uint16_t, std::string>>& exts, const std::string& sid) {
  // The compression bytes need the explicit length 2, since a plain C string would end at the zero
  // and drop the one method listed.
  std::string b = U16(0x0303) + std::string(32, 'R') + std::string(1, static_cast<char>(sid.size())) + sid +
                  U16(2) + U16(0x1301) + std::string("\x01\x00", 2);
  std::string e;
  for (auto& [t, body] : exts) e += U16(t) + U16(body.size()) + body;
  return b + U16(e.size()) + e;
}
std::string OuterExts(std::vector<uint16_t> types) {
  std::string l;
  for (uint16_t t : types) l += U16(t);
  // The prefix counts bytes, not types: two types give 4. No types give a lone zero byte, the
  // malformed empty list of the cases below.
  return std::string(1, static_cast<char>(l.size())) + l;
}
std::string InnerECH() { return std::string(1, '\x01'); }

TEST(ECHEncodedInner, ExpansionIsStrict) {
  const std::string sid(32, 'S');
  const std::string outer =
      OuterBody({{0x000a, "groups"}, {0x000d, "sigs"}, {0x0033, "share"}, {0xfe0d, "outer-ech"}}, sid);
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, std::string>> exts;
    std::string sid;
    std::string padding;
    std::string err;  // empty: expands
  };
  // The outer order is 000a, 000d, 0033, and each named type must be found after the one named
  // before it. That is why 0033 then 000a, and 000a twice, report a missing extension although the
  // outer hello has those types.
  const Case cases[] = {
      {"in order", {{0x0000, "sni"}, {0xfd00, OuterExts({0x000a, 0x0033})}, {0xfe0d, InnerECH()}}, "", "", ""},
      {"zero padding", {{0xfd00, OuterExts({0x000d})}, {0xfe0d, InnerECH()}}, "", std::string(7, '\0'), ""},
      {"out of order", {{0xfd00, OuterExts({0x0033, 0x000a})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: ech_outer_extensions names a missing extension"},
      {"names the ECH extension", {{0xfd00, OuterExts({0xfe0d})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: ech_outer_extensions names the ECH extension"},
      {"names an absent extension", {{0xfd00, OuterExts({0x0099})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: ech_outer_extensions names a missing extension"},
      {"names one twice", {{0xfd00, OuterExts({0x000a, 0x000a})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: ech_outer_extensions names a missing extension"},
      {"repeats an inner extension", {{0x000a, "x"}, {0xfd00, OuterExts({0x000a})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: EncodedClientHelloInner repeats an extension"},
      {"two ech_outer_extensions",
       {{0xfd00, OuterExts({0x000a})}, {0xfd00, OuterExts({0x000d})}, {0xfe0d, InnerECH()}}, "", "",
       "tls: EncodedClientHelloInner repeats an extension"},
      {"an empty list", {{0xfd00, OuterExts({})}, {0xfe0d, InnerECH()}}, "", "", "tls: malformed ech_outer_extensions"},
      {"padding not zero", {{0xfe0d, InnerECH()}}, "", std::string("\0\0\x01", 3),
       "tls: EncodedClientHelloInner padding is not zero"},
      {"a session id of its own", {{0xfe0d, InnerECH()}}, "id", "", "tls: EncodedClientHelloInner has a session id"},
      {"no inner ECH extension", {{0x0000, "sni"}}, "", "", "tls: inner ClientHello lacks the inner ECH extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Padding follows the extension block and is not counted by its length, so the end of the
    // hello has to come from the inner lengths.
    std::string encoded = OuterBody(c.exts, c.sid) + c.padding;
    // OuterBody writes "R" randoms; the encoded hello's own random is its own business.
    auto got = ExpandEncodedInner(View(encoded), View(outer));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().String(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().String();
    // The outer hello's session id is back in (header 4, version 2, random 32).
    std::string text(got->begin(), got->end());
    ASSERT_GT(text.size(), 39 + sid.size());
    EXPECT_EQ(text.substr(38, 1 + sid.size()), std::string(1, static_cast<char>(sid.size())) + sid);
    // Only this case names 000a and 0033, so their bodies must have been copied in; sigs was in
    // the outer hello but not named and must stay out.
    if (std::string(c.what) == "in order") {
      EXPECT_NE(text.find("groups"), std::string::npos);
      EXPECT_NE(text.find("share"), std::string::npos);
      EXPECT_EQ(text.find("sigs"), std::string::npos);
      EXPECT_EQ(text.find("outer-ech"), std::string::npos);
    }
  }
}

// Our outer hello opens with the server's key back into the inner hello as built
// (the session id restored); names of different lengths within the configuration's
// maximum give payloads of one length, and the real name is not in the outer hello.
TEST(ECHSeal, OuterOpensIntoTheInnerAndHidesTheName) {
  auto key = ech::GenerateECHKey("public.test");
  ASSERT_TRUE(key.ok());
  // maximum_name_length 32 (the byte before the public name's length).
  std::string cfg = key->Config;
  // Counted from the end: 2 bytes of extensions length, 11 of name, 1 of name length and the byte
  // itself, so size - 15. This holds only while the configuration ends in an empty extension list.
  cfg[cfg.size() - 2 - 1 - std::string("public.test").size() - 1] = 32;
  key->Config = cfg;
  // Built after the change so that client and server hold the same bytes: ECH binds the
  // configuration into the HPKE info, and a difference would keep the payload from opening.
  const std::string list = ech::ECHConfigList({*key});
  size_t payloadLen = 0;
  // The names have 6 and 30 characters, both under the maximum of 32.
  for (const std::string name : {"a.test", "a-much-longer-secret-name.test"}) {
    SCOPED_TRACE(name);
    auto choice = SelectECHConfig(list);
    ASSERT_TRUE(choice.ok());
    ClientECH ech(*choice);
    ca::TLSConfig c;
    c.ServerName = name;
    auto inner = BuildClientHello(ClientECH::InnerSpec(DefaultClientHelloSpec(c)), c);
    ASSERT_TRUE(inner.ok());
    Bytes innerMsg = inner->Message;
    auto outer = ech.Outer(innerMsg, name);
    ASSERT_TRUE(outer.ok()) << outer.error().String();
    std::string wire(outer->begin(), outer->end());
    EXPECT_EQ(wire.find(name), std::string::npos);
    EXPECT_NE(wire.find("public.test"), std::string::npos);
    auto opened = ServerDecryptECH(*outer, {*key});
    ASSERT_TRUE(opened.ok()) << opened.error().String();
    ASSERT_TRUE(opened->accepted);
    EXPECT_EQ(opened->inner, innerMsg);
    // The payload's length: the extension's end less the ECH header.
    auto parsed = ParseClientHello(ByteView(*outer).subspan(4));
    ASSERT_TRUE(parsed.ok());
    size_t at = wire.find(std::string("\xfe\x0d", 2));
    ASSERT_NE(at, std::string::npos);
    size_t extLen = static_cast<uint8_t>(wire[at + 2]) << 8 | static_cast<uint8_t>(wire[at + 3]);
    // The ECH header is 42 bytes: type 1, KDF 2, AEAD 2, config id 1, key length 2, encapsulated
    // key 32, payload length 2.
    size_t payload = extLen - (1 + 2 + 2 + 1 + 2 + 32 + 2);
    // Without the 16-byte AEAD tag, what is left is the padded inner hello, a multiple of 32.
    EXPECT_EQ((payload - 16) % 32, 0u);
    if (payloadLen != 0) EXPECT_EQ(payload, payloadLen);
    payloadLen = payload;
    // Another key of the same config id does not open it: the outer handshake.
    auto other = ech::GenerateECHKey("public.test");
    // Bytes 0 to 3 are version and length, byte 4 the config id. With the id taken over, the
    // server really tries this key instead of passing it by, and the different key pair is what
    // fails.
    other->Config = key->Config.substr(0, 4) + key->Config.substr(4, 1) + other->Config.substr(5);
    auto notOpened = ServerDecryptECH(*outer, {*other});
    ASSERT_TRUE(notOpened.ok());
    EXPECT_FALSE(notOpened->accepted);
  }
}

}  // namespace
}  // namespace core::tls::engine
