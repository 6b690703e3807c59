/*
 * Turns the textual REALITY options into the binary settings of a handshake: Parse decodes and
 * checks the public key, then the short id digit by digit, and the first bad value ends it with an
 * error.
 */
#include "core/adapter/outbound/reality.h"

#include <openssl/evp.h>

#include "core/common/utils/base64.h"

namespace core::outbound {
namespace {

// Gives 0 to 15 for a digit of either case, so 'b' is 11, and -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::shared_ptr<const RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::shared_ptr<const RealityConfig>();
  auto cfg = std::make_shared<RealityConfig>();
  cfg->SupportX25519MLKEM768 = SupportX25519MLKEM768;

  Result<std::string> key = utils::DecodeRawURLBase64(PublicKey);
  // The exact length also keeps the 32-byte copy below inside key, which raw points into.
  if (!key || key->size() != 32) return Error::New("invalid REALITY public key");
  const auto* raw = reinterpret_cast<const unsigned char*>(key->data());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw, key->size());
  if (pkey == nullptr) {
    return Errorf("fail to create REALITY public key: %w", Error::New("invalid X25519 public key"));
  }
  EVP_PKEY_free(pkey);
  std::copy(raw, raw + 32, cfg->PublicKey.begin());

  // This bound comes before the loop because i / 2 indexes a fixed array.
  if (ShortID.size() / 2 > cfg->ShortID.size()) return Error::New("invalid REALITY short id");
  if (ShortID.size() % 2 != 0) return Error::New("invalid REALITY short ID");
  for (size_t i = 0; i < ShortID.size(); i += 2) {
    const int hi = HexValue(ShortID[i]), lo = HexValue(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid REALITY short ID");
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    cfg->ShortID[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::shared_ptr<const RealityConfig>(std::move(cfg));
}

}  // namespace core::outbound
