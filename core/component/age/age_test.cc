/*
 * Checks decryption and key parsing against fixed files and identities, without running any
 * outside command. Good inputs must give the exact plaintext, and bad ones the exact error text,
 * which shows the layer that refused them: armor, header, key search, MAC or payload. Damaged
 * files are made by taking a good one out of its armor, changing the bytes and armoring it again,
 * so the damage gets past the armor checks.
 */
#include "core/component/age/age.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/component/age/format.h"

namespace core::age {
namespace {

// Made with Debian's age 1.1.1: age-keygen, then `age -a -r <recipient>`.
const std::string kId1 = "AGE-SECRET-KEY-15FDWKVUKJDZ4K3DHJSU68HASMDAQWGJFCNGR5784NCCYVPSPPRNSPN295L";
const std::string kId2 = "AGE-SECRET-KEY-12JM9KNLUKXZY80HM668CY403XAJGZJ08L5E0YUJGMP3L3JJYJWAQS9YP4Q";

// "proxies:\n  - name: a\n" to id1.
const std::string kToId1 = R"(-----BEGIN AGE ENCRYPTED FILE-----
YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBVY21rSnNtdTc1aGE2emRM
SmgrOU9udXlUcUF6TXpxb1ZOMXpYcHJOWVVRCmtYUlI0QjZWdzZwWGNXcUtzSngv
bUFCa1owYkFCejRUdDc4Q1YyNjJ2VVkKLS0tIE5LVDFyUDhnZjg3ZHNlZm93ZXRw
ako2Vk9jdldLNWxaeHFXTmhCU002RXcK7dSZamcRgetSSrkEPQ+tr3hVjiBRgWwO
E62hiL0QgSXfL6IXMLD7XQqlTkPBDUE0IUkHaxs=
-----END AGE ENCRYPTED FILE-----
)";
const std::string kPlain1 = "proxies:\n  - name: a\n";

// The empty text to id1.
const std::string kEmptyToId1 = R"(-----BEGIN AGE ENCRYPTED FILE-----
YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBhQ0RBKzhqMk5MWGF3a1Ru
aTd2UFNiWDBQRmxvMnU3bmtHeTd4Rld2SUdNClF6OTdEbXR3bExaY3FWaWUwU3gw
a05ld1c5V1VNZnhtcEY3UHpQZDdwQjgKLS0tIHBvL1ZFSkdUZ3Y5bzVVa0hBVEsv
RUZEcWdBOThlSStvODdGRmFGUmJxRGMK0VZVvwBHaTDXY/2JsyVRuz4yOJuYFZmR
M7v33NGYTdE=
-----END AGE ENCRYPTED FILE-----
)";

// "two\n" to id2 and id1 (two stanzas, id1's second).
const std::string kToBoth = R"(-----BEGIN AGE ENCRYPTED FILE-----
YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOSBoYU5Nb1d6VWtENnVnbkgy
OXpLT0RyNDZuOTR2YUJhY2pueVV6NE9HN1dVClFjY1FJeUxJOWVEWEtCVUx6Sk1N
b0NJeE44VGgrNytEV3dETzlMZ09LWmMKLT4gWDI1NTE5IHJyRXBBZi92dnJ5YTZ0
RDhOQkVXcDk0b2FNbjRRRXNVNWNvMHQzbmdraXcKSWdIdHVoU01kU0RhcFVFK1R0
bis2SFlkamQ5S1JrY0lKL3VPS0NqMVFRawotLS0gUHRGWkpnMWRVQ0pDVEtKTmM5
VXVJQW9JTlNWMlk0UmdwU1RGcGpKdkVRdwrUwUBXUd2nH5FGjoopLCxBAImgHnpL
Fkl1NAQCo9d1Za1GZ8E=
-----END AGE ENCRYPTED FILE-----
)";

// Armors a binary file the way age does.
std::string Armor(const std::string& bin) {
  // Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a terminating NUL,
  // hence the extra byte. 20 bytes need 28 + 1; the resize below drops the NUL again.
  std::string b64(4 * ((bin.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(bin.data()), static_cast<int>(bin.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END AGE ENCRYPTED FILE-----\n";
}

// Gives a braced list a real vector to live in, since DecryptBytes takes a span that owns nothing.
std::vector<std::string> Keys(std::initializer_list<std::string> k) { return k; }

// The key would not parse, so success proves the keys are not looked at. The last input is one
// dash short of the armor header and so counts as plain text.
TEST(AgeTest, PlainInputPassesThroughWhateverTheKeys) {
  for (std::string in : {std::string("port: 7890\n"), std::string(), std::string("-----BEGIN AGE ENCRYPTED FILE----")}) {
    auto out = DecryptBytes(in, Keys({"not a key"}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, in);
  }
}

TEST(AgeTest, DecryptsFilesMadeByAge) {
  auto out = DecryptBytes(kToId1, Keys({kId1}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, kPlain1);

  auto empty = DecryptBytes(kEmptyToId1, Keys({kId1}));
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(*empty, "");

  // Either recipient of a two-recipient file; identities from several texts and
  // several lines of one text, with comments, blank and CRLF lines.
  for (auto keys : {Keys({kId1}), Keys({kId2}), Keys({kId2, kId1}),
                    Keys({"# created: today\r\n\r\n" + kId2 + "\r\n" + kId1 + "\n"})}) {
    // With kId1 alone the first stanza does not open, and the search has to go on to the second.
    auto both = DecryptBytes(kToBoth, keys);
    ASSERT_TRUE(both.ok()) << both.error().Text();
    EXPECT_EQ(*both, "two\n");
  }
}

// Three cases that must stay distinct: keys that parse but do not match, no key texts at all, and
// a key text that holds no identity.
TEST(AgeTest, IdentityFailures) {
  auto wrong = DecryptBytes(kToId1, Keys({kId2}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrIncorrectIdentity));
  EXPECT_EQ(wrong.error().Text(), "no identity matched any of the recipients");

  auto none = DecryptBytes(kToId1, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no identities specified");

  auto emptyKey = DecryptBytes(kToId1, Keys({""}));
  ASSERT_FALSE(emptyKey.ok());
  EXPECT_EQ(emptyKey.error().Text(), "no identities found");

  // The first text that fails is reported, even when a later one would match.
  auto firstBad = DecryptBytes(kToId1, Keys({"# only a comment\n", kId1}));
  ASSERT_FALSE(firstBad.ok());
  EXPECT_EQ(firstBad.error().Text(), "no identities found");
}

TEST(AgeTest, MalformedKeysNeverEchoTheKey) {
  std::string flipped = kId1;
  // Index 20 lies past the 16-character prefix and separator. Both replacement letters belong to
  // the bech32 alphabet, so only the checksum can object.
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';
  std::string lower = kId1;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Index 30 of this key is a letter; a digit there would leave the text in one case.
  mixed[30] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[30])));
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {flipped, "error at line 1: malformed secret key: invalid checksum"},
      {"# c\n" + mixed, "error at line 2: malformed secret key: mixed case"},
      {"AGE-PLUGIN-YUBIKEY-1QQQQQQQQQQQQQQQ", "error at line 1: malformed secret key: invalid checksum"},
      {kId1 + "\n" + kId1.substr(0, 40), "error at line 2: malformed secret key: invalid checksum"},
      {"age1mgp4cp9yyqqa26j7g34edxk5j7svj2e5zlce40v3fht5wn8exsgqvaf4mt",
       "error at line 1: malformed secret key: unknown type"},
  };
  for (const Case& c : cases) {
    Error err = VeritySecretKeys(Keys({kId2, c.text}));
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(err.Text().find(kId1.substr(15, 20)), std::string::npos);
  }
  // A lower-case identity is the same key.
  auto out = DecryptBytes(kToId1, Keys({lower}));
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, kPlain1);
  EXPECT_FALSE(VeritySecretKeys(Keys({kId1, kId2 + "\n# x\n"})));
}

// The input equals the header, so it is not passed through, but without a newline it is no
// complete armor line.
TEST(AgeTest, HeaderAloneIsArmoredAndFails) {
  auto out = DecryptBytes("-----BEGIN AGE ENCRYPTED FILE-----", Keys({kId1}));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "armor: invalid header line");
}

TEST(AgeTest, DamagedFilesFailWhole) {
  auto bin = Dearmor(kToId1);
  ASSERT_TRUE(bin.ok()) << bin.error().Text();
  // Offset of the first dash of the MAC line, which is also the length of everything before that
  // line.
  const size_t headerEnd = bin->find("\n---") + 1;
  // Changes one bit and armors the result again, so the fault is met by the header or payload
  // code.
  auto flip = [&](size_t at) {
    std::string b = *bin;
    b[at] ^= 0x01;
    return Armor(b);
  };
  // Armor with CRLF line ends must decrypt as well, and so must armor followed by blank space.
  std::string crlf;
  for (char c : kToId1) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(Armor(*bin), kToId1);  // the test's armor matches age's
  ASSERT_TRUE(DecryptBytes(crlf, Keys({kId1})).ok());
  ASSERT_TRUE(DecryptBytes(kToId1 + "\n  \n", Keys({kId1})).ok());

  // The offsets follow the layout. The version line takes 22 bytes with its newline, and the
  // stanza's share runs from 32 to 74, so 70 lies in it. The nonce is the 16 bytes after the MAC
  // line's newline: + 3 hits its third byte and + 17 ends right behind it. The 21-byte plaintext
  // makes a 37-byte chunk, and cutting 20 leaves 17, still longer than a tag. In the armor, 35 is
  // the header line with its newline, 65 a full line and 33 the footer.
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"flipped payload byte", flip(bin->size() - 5), "payload: failed to decrypt and authenticate chunk"},
      {"flipped nonce byte", flip(bin->find('\n', headerEnd) + 3), "payload: failed to decrypt and authenticate chunk"},
      {"flipped wrapped key", flip(70), "no identity matched any of the recipients"},
      {"flipped MAC", flip(headerEnd + 10), "bad header MAC"},
      {"payload cut", Armor(bin->substr(0, bin->size() - 20)), "payload: failed to decrypt and authenticate chunk"},
      {"payload only nonce", Armor(bin->substr(0, bin->find('\n', headerEnd) + 17)), "payload: missing final chunk"},
      {"header cut", Armor(bin->substr(0, headerEnd - 1)), "failed to read header: unexpected end of stanza body"},
      {"bad version", Armor("age-encryption.org/v2" + bin->substr(21)), "failed to read header: unsupported version"},
      {"invalid base64 char", [&] { std::string s = kToId1; s[40] = '!'; return s; }(), "armor: invalid base64"},
      {"line dropped",
       [&] { std::string s = kToId1; s.erase(35, 65); return s; }(), "failed to read header: not an age file"},
      {"short middle line", [&] { std::string s = kToId1; s.erase(40, 1); return s; }(), "armor: line after a short line"},
      {"no footer", kToId1.substr(0, kToId1.size() - 33), "armor: unexpected end of armor"},
      {"data after footer", kToId1 + "x", "armor: trailing data after armor"},
      {"missing padding", [&] { std::string s = kToId1; s.erase(s.find("=\n"), 1); return s; }(), "armor: invalid base64"},
  };
  for (const Case& c : cases) {
    auto out = DecryptBytes(c.input, Keys({kId1}));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace core::age
