/*
 * Parses X25519 identities, strips armor and decrypts age files. ParseIdentities turns key text
 * into identities by way of bech32; Dearmor turns armored text into the binary file; Decrypt takes
 * both. Decrypt splits off the header, looks for a stanza that one of the identities opens, and
 * gets the file key from it. That key yields the MAC key, which must confirm the header before the
 * payload is read, and the stream key, which opens the payload chunk by chunk. Buffers with key
 * material are wiped on the way out, and plaintext is returned only after the last chunk has been
 * authenticated.
 */
#include "core/component/age/format.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>
#include <optional>

#include "core/common/utils/base64.h"

namespace core::age {

const Error ErrNoIdentities = Error::New("no identities specified");
const Error ErrIncorrectIdentity = Error::New("no identity matched any of the recipients");

// Runs for temporaries and moved-from objects too, so each of them clears the bytes it still
// holds.
X25519Identity::~X25519Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

namespace {

// In lower case because Bech32Decode lowers the prefix before it is compared. The '1' that follows
// in a key is the separator and not part of it.
constexpr std::string_view kIdentityPrefix = "age-secret-key-";
constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
// Plaintext bytes in a chunk; with its tag a full chunk takes 65552 bytes in the file.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kTagSize = 16;
// Line width of the armor and of stanza bodies alike.
constexpr size_t kColumns = 64;

// Wipes a byte buffer when it goes out of scope.
template <class Buf>
struct Wiper {
  // Held by reference and read only at the end of the scope, so the buffer may grow in between.
  // Declare the Wiper after its buffer: it is then destroyed first, while the buffer still exists.
  Buf& buf;
  ~Wiper() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

// ---- bech32 ----

constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The bech32 checksum, a remainder kept in 30 bits. Each step shifts in one 5-bit value and folds
// the 5 bits pushed out at the top back in through the generator constants. A text with a valid
// checksum ends at 1.
uint32_t Bech32Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Decodes a bech32 text into its (lower-case) human-readable part and data bytes.
// Error texts describe the fault, never the text.
Error Bech32Decode(std::string_view s, std::string& hrp, std::vector<uint8_t>& data) {
  bool lower = false, upper = false;
  for (char c : s) {
    if (c < 33 || c > 126) return Error::New("invalid character");
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Error::New("mixed case");
  // The last '1' is the separator: the prefix may contain a '1', but the data alphabet does not.
  // At least one prefix character and six checksum characters are required, so "a1" plus six
  // characters just passes (1 + 7 = 8).
  size_t pos = s.rfind('1');
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > s.size()) return Error::New("invalid separator position");
  hrp.clear();
  for (size_t i = 0; i < pos; ++i) {
    char c = s[i];
    hrp.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::vector<uint8_t> values;
  values.reserve(hrp.size() * 2 + 1 + s.size() - pos - 1);
  // The checksum covers the prefix as the high bits of each character, a zero, then the low five
  // bits of each: 'a' (97) contributes 3 and later 1.
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<uint8_t>(c) & 31);
  std::vector<uint8_t> five;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t v = kBech32Charset.find(c);
    if (v == std::string_view::npos) return Error::New("invalid character in data part");
    five.push_back(static_cast<uint8_t>(v));
    values.push_back(static_cast<uint8_t>(v));
  }
  Wiper<std::vector<uint8_t>> w1{values};
  Wiper<std::vector<uint8_t>> w2{five};
  if (Bech32Polymod(values) != 1) return Error::New("invalid checksum");
  // Drops the checksum; the separator check guarantees that six values are there.
  five.resize(five.size() - 6);
  // 5-bit groups to bytes, no padding allowed beyond 4 zero bits.
  data.clear();
  // `acc` may overflow at the top, since only its lowest `bits` bits are still to be used. A
  // 32-byte key is 52 groups, or 260 bits: 32 bytes and 4 bits over.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : five) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Five or more bits left over would mean a whole character that adds nothing. Refusing that, and
  // any nonzero rest, leaves one spelling per key apart from letter case.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Error::New("invalid padding");
  return {};
}

// ---- base64 ----

// Strict standard-alphabet base64: with `padded`, the length is a multiple of 4 and
// '=' fills the last group; without, no '=' at all. Unused bits must be zero.
std::optional<std::string> B64Decode(std::string_view s, bool padded) {
  size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  // The '=' count must be exactly what the last group lacks: "QQ==" leaves 2 characters and needs
  // 2, a full group needs none.
  if (padded && pad != (4 - s.size() % 4) % 4) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = utils::Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "QQ==" is one byte and four zero bits; "QR==" would give the same byte with a 1 left over and
  // is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- OpenSSL primitives ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool X25519Public(const std::array<uint8_t, 32>& secret, std::array<uint8_t, 32>& pub) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!k) return false;
  // OpenSSL reads the buffer size from `len` and writes back the length it used.
  size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) == 1 && len == pub.size();
}

// X25519(secret, peer). False when the result would be the all-zero value.
bool X25519(const std::array<uint8_t, 32>& secret, const uint8_t* peer, std::array<uint8_t, 32>& out) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  if (!k || !p) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1) return false;
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) return false;
  // An all-zero result comes from a degenerate peer value and would not depend on the secret.
  // Combining every byte avoids an early exit on secret data.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  return acc != 0;
}

// Extract and expand in one HKDF-SHA256 call; false on any OpenSSL failure, in which case `out`
// must not be used.
bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info, uint8_t* out,
          size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference, so the fetched algorithm can be released at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // Stands in for the data pointer of an empty salt, so that the parameter is not null; its length
  // is still given as 0.
  static const uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<uint8_t*>(salt.empty() ? kEmpty : salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// ChaCha20-Poly1305 open of `in` (ciphertext with its 16-byte tag) into `out`.
bool AeadOpen(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t nonce[12], std::string_view in, uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const size_t n = in.size() - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1) return false;
  // An empty plaintext is a tag alone and has nothing to feed in.
  if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(n)) != 1)
    return false;
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<char*>(in.data() + n)) != 1) return false;
  uint8_t tail[16];
  return EVP_DecryptFinal_ex(ctx, tail, &len) == 1;
}

// ---- header ----

struct Stanza {
  std::vector<std::string> args;  // type first
  std::string body;
};

// `macInput` and `payload` are views into the text given to ParseHeader, which must outlive the
// Header; the rest is owned.
struct Header {
  std::vector<Stanza> stanzas;
  std::string_view macInput;  // the header up to and including "---"
  std::string mac;
  std::string_view payload;
};

// The next line of `s` from `pos` without its '\n'; false when there is no '\n'.
bool NextLine(std::string_view s, size_t& pos, std::string_view& line) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = s.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

Error MalformedHeader(std::string_view why) { return Errorf("failed to read header: %s", why); }

// Reads the version line, then stanzas until the MAC line, the only successful way out of the
// loop. What follows the MAC line is binary and is left as the payload.
Result<Header> ParseHeader(std::string_view file) {
  Header h;
  size_t pos = 0;
  std::string_view line;
  if (!NextLine(file, pos, line)) return MalformedHeader("missing version line");
  if (line != kVersionLine) {
    if (line.starts_with("age-encryption.org/")) return MalformedHeader("unsupported version");
    return MalformedHeader("not an age file");
  }
  for (;;) {
    size_t lineStart = pos;
    if (!NextLine(file, pos, line)) return MalformedHeader("unexpected end of header");
    if (line.starts_with("--- ")) {
      if (h.stanzas.empty()) return MalformedHeader("no recipient stanzas");
      auto mac = B64Decode(line.substr(4), false);
      if (!mac || mac->size() != 32) return MalformedHeader("malformed header MAC");
      // Stops after the three dashes, since the MAC cannot cover itself.
      h.macInput = file.substr(0, lineStart + 3);
      h.mac = std::move(*mac);
      h.payload = file.substr(pos);
      return h;
    }
    if (!line.starts_with("-> ")) return MalformedHeader("malformed stanza opening line");
    Stanza st;
    std::string_view rest = line.substr(3);
    for (;;) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      // Two spaces in a row or one at the end would make an empty argument. As each stanza gets at
      // least one argument, Decrypt may read args[0] unchecked.
      if (arg.empty()) return MalformedHeader("malformed stanza opening line");
      for (char c : arg) {
        if (c < 33 || c > 126) return MalformedHeader("malformed stanza opening line");
      }
      st.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    // A body is a run of full 64-character lines closed by a shorter one, which may be empty: 32
    // bytes take one line of 43 characters, 48 bytes a full line and an empty one.
    for (;;) {
      if (!NextLine(file, pos, line)) return MalformedHeader("unexpected end of stanza body");
      if (line.size() > kColumns) return MalformedHeader("stanza body line too long");
      auto part = B64Decode(line, false);
      if (!part) return MalformedHeader("malformed stanza body");
      st.body += *part;
      if (line.size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(st));
  }
}

constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";

// The file key wrapped in an X25519 stanza for `id`; nullopt when it is not for `id`.
Result<std::optional<std::array<uint8_t, 16>>> UnwrapX25519(const Stanza& st, const X25519Identity& id,
                                                             EVP_CIPHER_CTX* ctx) {
  // A malformed stanza is an error and ends the whole decryption, whereas one that merely does not
  // open yields nullopt and the search goes on.
  if (st.args.size() != 2) return Error::New("invalid X25519 recipient block");
  auto share = B64Decode(st.args[1], false);
  if (!share || share->size() != 32) return Error::New("invalid X25519 recipient block");
  if (st.body.size() != 16 + kTagSize) return Error::New("invalid X25519 recipient block");
  std::array<uint8_t, 32> shared{};
  Wiper<std::array<uint8_t, 32>> w1{shared};
  if (!X25519(id.Secret(), reinterpret_cast<const uint8_t*>(share->data()), shared))
    return Error::New("invalid X25519 recipient");
  // The stanza's share comes first, then our own public key; the other order would derive a
  // different key.
  std::array<uint8_t, 64> salt{};
  std::copy(share->begin(), share->end(), salt.begin());
  std::copy(id.Public().begin(), id.Public().end(), salt.begin() + 32);
  std::array<uint8_t, 32> wrapKey{};
  Wiper<std::array<uint8_t, 32>> w2{wrapKey};
  if (!Hkdf(shared, salt, kX25519Label, wrapKey.data(), wrapKey.size())) return Error::New("key derivation failed");
  // A fixed nonce will do because the wrapping key depends on the stanza's own share.
  static const uint8_t kZeroNonce[12] = {};
  std::array<uint8_t, 16> fileKey{};
  // The stanza does not say whom it is for, so a failed tag is how a foreign one is recognized.
  if (!AeadOpen(ctx, wrapKey.data(), kZeroNonce, st.body, fileKey.data())) {
    OPENSSL_cleanse(fileKey.data(), fileKey.size());
    return std::optional<std::array<uint8_t, 16>>();
  }
  return std::optional<std::array<uint8_t, 16>>(fileKey);
}

}  // namespace

Result<X25519Identity> ParseX25519Identity(std::string_view text) {
  std::string hrp;
  std::vector<uint8_t> data;
  Wiper<std::vector<uint8_t>> w{data};
  if (Error err = Bech32Decode(text, hrp, data)) return Errorf("malformed secret key: %s", err.Text());
  if (hrp != kIdentityPrefix) return Error::New("malformed secret key: unknown type");
  if (data.size() != 32) return Error::New("malformed secret key: wrong length");
  std::array<uint8_t, 32> secret{};
  std::copy(data.begin(), data.end(), secret.begin());
  std::array<uint8_t, 32> pub{};
  // The outcome is kept until the local copy of the secret is wiped, so that both returns below
  // come after the wipe.
  bool ok = X25519Public(secret, pub);
  X25519Identity id(secret, pub);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) return Error::New("malformed secret key: not an X25519 key");
  return id;
}

// Takes one identity per line and stops at the first bad one. `n` counts skipped lines too, so
// that it matches what an editor shows. Spaces are not trimmed: a leading one fails as an invalid
// character.
Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text) {
  std::vector<X25519Identity> ids;
  size_t pos = 0;
  int n = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++n;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto id = ParseX25519Identity(line);
    if (!id.ok()) return Errorf("error at line %d: %v", n, id.error());
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return Error::New("no identities found");
  return ids;
}

Result<std::string> Dearmor(std::string_view s) {
  auto bad = [](std::string_view why) { return Errorf("armor: %s", why); };
  size_t pos = 0;
  std::string_view line;
  // Needs a '\n' after each line, the footer included, and accepts CRLF by dropping the '\r'.
  auto next = [&]() -> bool {
    if (!NextLine(s, pos, line)) return false;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  if (!next() || line != kArmorBegin) return bad("invalid header line");
  std::string b64;
  // Only the last line before the footer may be shorter than 64 characters; once one has been
  // seen, the footer has to follow.
  bool sawShort = false;
  for (;;) {
    if (!next()) return bad("unexpected end of armor");
    if (line == kArmorEnd) break;
    if (sawShort) return bad("line after a short line");
    if (line.size() > kColumns) return bad("line too long");
    if (line.empty()) return bad("empty line");
    if (line.size() < kColumns) sawShort = true;
    b64 += line;
  }
  if (b64.empty()) return bad("no data");
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return bad("trailing data after armor");
  }
  // Decoded in one piece, since padding is allowed only at the very end.
  auto out = B64Decode(b64, true);
  if (!out) return bad("invalid base64");
  return std::move(*out);
}

Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities) {
  if (identities.empty()) return ErrNoIdentities;
  auto hdr = ParseHeader(file);
  if (!hdr.ok()) return hdr.error();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("out of memory");

  std::optional<std::array<uint8_t, 16>> fileKey;
  for (const Stanza& st : hdr->stanzas) {
    // Stanzas of other types are passed over, so a file may have other kinds of recipients as
    // well.
    if (st.args[0] != "X25519") continue;
    // The first identity that opens a stanza settles the file key and ends both loops.
    for (const X25519Identity& id : identities) {
      auto got = UnwrapX25519(st, id, ctx.get());
      if (!got.ok()) return got.error();
      if (*got) {
        fileKey = **got;
        break;
      }
    }
    if (fileKey) break;
  }
  if (!fileKey) return ErrIncorrectIdentity;
  Wiper<std::array<uint8_t, 16>> wk{*fileKey};

  uint8_t macKey[32];
  if (!Hkdf(*fileKey, {}, "header", macKey, sizeof(macKey))) return Error::New("key derivation failed");
  uint8_t mac[32];
  unsigned macLen = 0;
  HMAC(EVP_sha256(), macKey, sizeof(macKey), reinterpret_cast<const uint8_t*>(hdr->macInput.data()),
       hdr->macInput.size(), mac, &macLen);
  OPENSSL_cleanse(macKey, sizeof(macKey));
  // Compared in constant time, and before the nonce or payload is used, so a changed header stops
  // here.
  if (macLen != 32 || CRYPTO_memcmp(mac, hdr->mac.data(), 32) != 0) return Error::New("bad header MAC");

  std::string_view payload = hdr->payload;
  if (payload.size() < 16) return Error::New("failed to read nonce");
  // The nonce is the salt of the stream key, so changing it makes the first chunk fail.
  std::string_view nonce = payload.substr(0, 16);
  payload.remove_prefix(16);
  uint8_t streamKey[32];
  if (!Hkdf(*fileKey, std::span(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()), "payload",
            streamKey, sizeof(streamKey)))
    return Error::New("key derivation failed");

  std::string plain;
  // Clears the working buffer on each return, so chunks opened before a failure do not linger.
  Wiper<std::string> wp{plain};
  // Even an empty plaintext has one chunk, consisting of a tag alone.
  if (payload.empty()) {
    OPENSSL_cleanse(streamKey, sizeof(streamKey));
    return Error::New("payload: missing final chunk");
  }
  plain.resize(payload.size());  // an upper bound: the tags make it larger than the plaintext
  size_t outPos = 0;
  uint64_t counter = 0;
  Error err;
  while (!payload.empty()) {
    // What remains fits in one chunk. For 200001 plaintext bytes the payload is 200065: three
    // chunks of 65552, then a last one of 3409.
    const bool last = payload.size() <= kChunkSize + kTagSize;
    std::string_view chunk = payload.substr(0, last ? payload.size() : kChunkSize + kTagSize);
    if (chunk.size() < kTagSize) {
      err = Error::New("payload: truncated chunk");
      break;
    }
    // A tag alone is valid only as the sole chunk; after other chunks the plaintext should have
    // ended one chunk earlier.
    if (last && chunk.size() == kTagSize && counter > 0) {
      err = Error::New("payload: last chunk is empty");
      break;
    }
    // The chunk nonce is a big-endian counter ending at byte 10, then a flag for the last chunk:
    // counter 1 sets n[10], counter 256 sets n[9]. With the flag, a file cut at a chunk boundary
    // fails, because its new last chunk was sealed as a middle one.
    uint8_t n[12] = {};
    for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    n[11] = last ? 1 : 0;
    if (!AeadOpen(ctx.get(), streamKey, n, chunk, reinterpret_cast<uint8_t*>(plain.data() + outPos))) {
      err = Error::New("payload: failed to decrypt and authenticate chunk");
      break;
    }
    outPos += chunk.size() - kTagSize;
    payload.remove_prefix(chunk.size());
    ++counter;
  }
  // The loop leaves by break instead of return so that each way out passes this wipe.
  OPENSSL_cleanse(streamKey, sizeof(streamKey));
  if (err) return err;
  // Copies just the bytes written; the buffer is longer by one tag per chunk.
  std::string result(plain.data(), outPos);
  return result;
}

}  // namespace core::age
