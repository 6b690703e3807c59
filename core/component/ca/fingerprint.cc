/*
 * Turns a fingerprint text into a function that checks a peer's chain against the pinned SHA-256
 * digest. All parsing happens once, when the verifier is made, so a bad text fails there and not
 * during a handshake. The verifier then hashes the certificates from the leaf on, and the place of
 * the first match decides whether the leaf is accepted directly or the chain is verified up to the
 * match.
 */
#include "core/component/ca/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "core/component/ca/verify.h"

namespace core::ca {
namespace {

// Matched exactly and before decoding: "chrome" would otherwise end in an error about the byte
// 'h', which tells the user nothing about the mix-up.
constexpr std::string_view kBrowserNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                              "edge",   "360",     "qq",     "random", "randomized"};

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Printable ASCII is shown as well: 'g' gives "U+0067 'g'", a newline just "U+000A".
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+%04X '%c'", u, c);
  return Errorf("encoding/hex: invalid byte: U+%04X", u);
}

// Hex decoding with the decoder's own error texts.
Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  size_t i = 0;
  // Written as i + 1 < size so that an empty text doesn't underflow. Afterwards `i` is the index
  // of the unpaired digit, if there is one.
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]);
    if (hi < 0) return InvalidByte(s[i]);
    int lo = HexValue(s[i + 1]);
    if (lo < 0)
      return InvalidByte(s[i + 1]);
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // A bad last character is reported before the odd length: "abz" names 'z', "abc" gives the
  // length error.
  if (s.size() % 2 == 1) {
    if (HexValue(s[i]) < 0)
      return InvalidByte(s[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace

std::string CalculateFingerprint(std::string_view der) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Digest d = Sha256(der);
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock) {
  if (std::find(std::begin(kBrowserNames), std::end(kBrowserNames), fingerprint) != std::end(kBrowserNames)) {
    return Error::New(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`");
  }
  std::string text;
  // Colons are dropped wherever they stand; white space goes only at the ends, so a space in the
  // middle fails as an invalid byte.
  for (char c : fingerprint) {
    if (c != ':') text.push_back(c);
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  auto decoded = DecodeHex(trimmed);
  if (!decoded.ok()) return Errorf("fingerprint string decode error: %w", decoded.error());
  // 64 digits make the 32 bytes needed. An empty text decodes without error and is refused here.
  if (decoded->size() != SHA256_DIGEST_LENGTH)
    return Error::New("fingerprint string length error,need sha256 fingerprint");
  Digest pin{};
  std::copy(decoded->begin(), decoded->end(), pin.begin());

  // Pin and clock are captured by value, so the verifier doesn't depend on the caller's arguments
  // staying alive.
  return FingerprintVerifier([pin, clock](std::span<X509* const> certs, std::string_view serverName) -> Error {
    for (size_t i = 0; i < certs.size(); ++i) {
      Digest d = Sha256(CertificateDER(certs[i]));
      if (CRYPTO_memcmp(d.data(), pin.data(), d.size()) != 0) continue;
      // A match on the leaf skips the checks of name, dates and issuer.
      if (i == 0) return {};
      // The pinned certificate is the only root; the ones between it and the leaf help.
      X509_STORE* roots = X509_STORE_new();
      X509_STORE_add_cert(roots, certs[i]);
      // With the match at i = 2 this takes certificates 1 and 2, the pinned one included.
      std::vector<X509*> intermediates(certs.begin() + 1, certs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      Error err = VerifyChain(certs[0], intermediates, roots, serverName, clock ? clock() : clock::Now());
      X509_STORE_free(roots);
      return err;
    }
    // Also reached when the peer sent no certificates.
    return Error::New("certificate fingerprints do not match");
  });
}

}  // namespace core::ca
