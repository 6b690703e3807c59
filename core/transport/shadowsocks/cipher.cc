#include "core/transport/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "core/common/crypto/chacha.h"
#include "core/transport/shadowsocks/aead.h"
#include "core/transport/shadowsocks/stream.h"

namespace core::shadowsocks {

const Error ErrAuthFailed = Error::New("cipher: message authentication failed");
const Error ErrZeroChunk = Error::New("zero chunk");
const Error ErrShortPacket = Error::New("short packet");

Error KeySizeError(size_t need) { return Errorf("key size error: need %d bytes", need); }

void RandomBytes(std::span<uint8_t> b) {
  if (b.empty()) return;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
}

std::vector<uint8_t> Kdf(std::string_view password, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length + 16);
  std::vector<uint8_t> block;
  while (out.size() < length) {
    std::vector<uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    uint8_t md[16];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_md5(), nullptr);
    block.assign(md, md + 16);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

std::vector<uint8_t> Subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::vector<uint8_t> out(key.size());
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  static const char kInfo[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof(kInfo) - 1),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("HKDF-SHA1 failed");
  return out;
}

namespace {

// AES-GCM and ChaCha20-Poly1305 through OpenSSL: one context per direction,
// keyed once; each operation only sets the nonce.
class EvpAead final : public Aead {
 public:
  EvpAead(const EVP_CIPHER* c, std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (enc_ == nullptr || dec_ == nullptr || EVP_EncryptInit_ex(enc_, c, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, c, nullptr, key.data(), nullptr) != 1) {
      throw std::runtime_error("AEAD initialisation failed");
    }
  }
  ~EvpAead() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  EvpAead(const EvpAead&) = delete;
  EvpAead& operator=(const EvpAead&) = delete;

  size_t NonceSize() const override { return 12; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    int len = 0;
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (!in.empty() && EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
    int fin = 0;
    if (EVP_EncryptFinal_ex(enc_, out + len, &fin) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    if (in.size() < kTagSize) return false;
    size_t n = in.size() - kTagSize;
    // The tag is copied out first: an in-place open overwrites nothing past n,
    // but the context must hold it before the final step.
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + n, kTagSize);
    int len = 0;
    if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (n > 0 && EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
    int fin = 0;
    return EVP_DecryptFinal_ex(dec_, out + len, &fin) == 1;
  }

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// XChaCha20-Poly1305: each operation derives the ChaCha20-Poly1305 key from the
// key and the first 16 nonce bytes (HChaCha20); the last 8 follow 4 zero bytes
// as the 12-byte nonce.
class XChachaAead final : public Aead {
 public:
  explicit XChachaAead(std::span<const uint8_t> key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    std::copy(key.begin(), key.begin() + 32, key_.begin());
    if (enc_ == nullptr || dec_ == nullptr || EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
      throw std::runtime_error("AEAD initialisation failed");
    }
  }
  ~XChachaAead() override {
    OPENSSL_cleanse(key_.data(), key_.size());
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  XChachaAead(const XChachaAead&) = delete;
  XChachaAead& operator=(const XChachaAead&) = delete;

  size_t NonceSize() const override { return 24; }

  bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    uint8_t iv[12];
    auto sub = Derive(nonce, iv);
    int len = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, sub.data(), iv) == 1 &&
              (in.empty() || EVP_EncryptUpdate(enc_, out, &len, in.data(), static_cast<int>(in.size())) == 1) &&
              EVP_EncryptFinal_ex(enc_, out + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) == 1;
    OPENSSL_cleanse(sub.data(), sub.size());
    return ok;
  }

  bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) override {
    if (in.size() < kTagSize) return false;
    const size_t n = in.size() - kTagSize;
    uint8_t tag[kTagSize];
    std::memcpy(tag, in.data() + n, kTagSize);
    uint8_t iv[12];
    auto sub = Derive(nonce, iv);
    int len = 0, fin = 0;
    bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, sub.data(), iv) == 1 &&
              (n == 0 || EVP_DecryptUpdate(dec_, out, &len, in.data(), static_cast<int>(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(dec_, out + len, &fin) == 1;
    OPENSSL_cleanse(sub.data(), sub.size());
    return ok;
  }

 private:
  std::array<uint8_t, 32> Derive(std::span<const uint8_t> nonce, uint8_t iv[12]) const {
    std::memset(iv, 0, 4);
    std::memcpy(iv + 4, nonce.data() + 16, 8);
    return crypto::HChaCha20(std::span<const uint8_t, 32>(key_.data(), 32), std::span<const uint8_t, 16>(nonce.data(), 16));
  }

  std::array<uint8_t, 32> key_{};
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

const EVP_CIPHER* EvpFor(AeadKind kind, size_t key_size) {
  switch (kind) {
    case AeadKind::kAESGCM:
      switch (key_size) {
        case 16: return EVP_aes_128_gcm();
        case 24: return EVP_aes_192_gcm();
        case 32: return EVP_aes_256_gcm();
        default: return nullptr;
      }
    case AeadKind::kChacha20Poly1305:
    case AeadKind::kXChacha20Poly1305:
      return key_size == 32 ? EVP_chacha20_poly1305() : nullptr;
  }
  return nullptr;
}

struct AeadRow {
  std::string_view name;
  size_t key_size;
  AeadKind kind;
};

constexpr AeadRow kAeadTable[] = {
    {"AEAD_AES_128_GCM", 16, AeadKind::kAESGCM},
    {"AEAD_AES_192_GCM", 24, AeadKind::kAESGCM},
    {"AEAD_AES_256_GCM", 32, AeadKind::kAESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, AeadKind::kChacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, AeadKind::kXChacha20Poly1305},
};

struct StreamRow {
  std::string_view name;
  size_t key_size;
  StreamKind kind;
};

constexpr StreamRow kStreamTable[] = {
    {"RC4-MD5", 16, StreamKind::kRC4MD5},
    {"AES-128-CTR", 16, StreamKind::kAESCTR},
    {"AES-192-CTR", 24, StreamKind::kAESCTR},
    {"AES-256-CTR", 32, StreamKind::kAESCTR},
    {"AES-128-CFB", 16, StreamKind::kAESCFB},
    {"AES-192-CFB", 24, StreamKind::kAESCFB},
    {"AES-256-CFB", 32, StreamKind::kAESCFB},
    {"CHACHA20", 32, StreamKind::kChaCha20},
    {"CHACHA20-IETF", 32, StreamKind::kChacha20IETF},
};

struct Alias {
  std::string_view from, to;
};
constexpr Alias kAliases[] = {
    {"AES-128-GCM", "AEAD_AES_128_GCM"},
    {"AES-192-GCM", "AEAD_AES_192_GCM"},
    {"AES-256-GCM", "AEAD_AES_256_GCM"},
    {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
    {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
};

}  // namespace

Result<std::unique_ptr<Aead>> AeadCipher::Encrypter(std::span<const uint8_t> salt) const {
  const EVP_CIPHER* c = EvpFor(kind_, key_.size());
  if (c == nullptr) return KeySizeError(key_.size());
  std::vector<uint8_t> sub = Subkey(key_, salt);
  std::unique_ptr<Aead> a;
  if (kind_ == AeadKind::kXChacha20Poly1305) {
    a = std::make_unique<XChachaAead>(sub);
  } else {
    a = std::make_unique<EvpAead>(c, sub);
  }
  OPENSSL_cleanse(sub.data(), sub.size());
  return a;
}

network::ConnPtr Cipher::StreamConn(network::ConnPtr c) const {
  if (aead_) return std::make_shared<AeadConn>(std::move(c), aead_);
  if (stream_) return std::make_shared<StreamCipherConn>(std::move(c), stream_);
  return c;
}

Result<std::span<uint8_t>> Cipher::SealPacket(std::span<uint8_t> dst, std::span<const uint8_t> plaintext) const {
  if (aead_) return Pack(dst, plaintext, *aead_);
  if (stream_) return PackStream(dst, plaintext, *stream_);
  if (dst.size() < plaintext.size()) return network::ErrShortBuffer;
  std::memmove(dst.data(), plaintext.data(), plaintext.size());
  return dst.first(plaintext.size());
}

Result<std::span<uint8_t>> Cipher::OpenPacket(std::span<uint8_t> pkt) const {
  if (aead_) {
    if (pkt.size() < aead_->SaltSize() + kTagSize) return ErrShortPacket;
    return Unpack(pkt.subspan(aead_->SaltSize()), pkt, *aead_);
  }
  if (stream_) return UnpackStreamInplace(pkt, *stream_);
  return pkt;
}

Result<Cipher> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (upper == "DUMMY") return Cipher();
  for (const Alias& a : kAliases) {
    if (upper == a.from) {
      upper = a.to;
      break;
    }
  }
  for (const AeadRow& row : kAeadTable) {
    if (upper != row.name) continue;
    std::vector<uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    if (k.size() != row.key_size) return KeySizeError(row.key_size);
    return Cipher(std::make_shared<const AeadCipher>(row.kind, std::move(k)));
  }
  for (const StreamRow& row : kStreamTable) {
    if (upper != row.name) continue;
    std::vector<uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    if (k.size() != row.key_size) return KeySizeError(row.key_size);
    return Cipher(std::make_shared<const StreamCipher>(row.kind, std::move(k)));
  }
  return Error::New("cipher not supported");
}

}  // namespace core::shadowsocks
