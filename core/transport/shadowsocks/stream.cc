/*
 * Encrypts and decrypts traffic with stream ciphers, both for connections and for single packets.
 * StreamCipher::Make turns the key and an IV into a KeyStream, whose position carries over from
 * one XOR call to the next, so bytes must pass through it once and in stream order.
 * StreamCipherConn holds one keystream per direction, built on first use: the first write that has
 * something to send puts the IV in the clear ahead of the ciphertext, and the first read takes the
 * peer's IV. PackStream and UnpackStreamInplace build a new keystream for each packet. No tag is
 * added or checked, so ciphertext is as long as plaintext.
 */
#include "core/transport/shadowsocks/stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/common/crypto/chacha.h"
#include "core/transport/shadowsocks/cipher.h"

namespace core::shadowsocks {

using network::awaitable;
using network::IOResult;

// Key scheduling: the key, repeated over 256 rounds, shuffles the identity table. With key bytes
// 1, 2, 3, round 0 gives j = 0+0+1 = 1 and swaps entries 0 and 1; round 1 then reads s_[1] = 0 and
// gives j = 1+0+2 = 3. The key must not be empty, as its size is the divisor.
RC4::RC4(std::span<const uint8_t> key) {
  for (int k = 0; k < 256; k++) s_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<uint8_t>(j + s_[k] + key[k % key.size()]);
    std::swap(s_[k], s_[j]);
  }
}

void RC4::XOR(uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < n; k++) {
    // The casts to uint8_t are the cipher's arithmetic modulo 256 and also keep every index inside
    // the table.
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    dst[k] = src[k] ^ s_[static_cast<uint8_t>(s_[i] + s_[j])];
  }
  // Saved so that the next call continues the keystream; splitting data over several calls gives
  // the same bytes as one call.
  i_ = i;
  j_ = j;
}

namespace {

// A keystream run by an OpenSSL cipher context, which it owns; copying is deleted because two
// owners would free the context twice.
class EvpStream final : public KeyStream {
 public:
  // The direction matters for CFB, which feeds ciphertext back into its state; CTR and ChaCha20 do
  // the same XOR either way.
  EvpStream(const EVP_CIPHER* c, std::span<const uint8_t> key, const uint8_t* iv, bool encrypt)
      : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
      throw std::runtime_error("stream cipher initialisation failed");
    }
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  EvpStream(const EvpStream&) = delete;
  EvpStream& operator=(const EvpStream&) = delete;
  void XOR(uint8_t* dst, const uint8_t* src, size_t n) override {
    while (n > 0) {
      // OpenSSL takes the length as an int, so large inputs go in steps of at most 1 GiB: 3 GiB
      // takes three rounds.
      const int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
      int out = 0;
      EVP_CipherUpdate(ctx_, dst, &out, src, step);
      dst += step;
      src += step;
      n -= static_cast<size_t>(step);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

class RC4Stream final : public KeyStream {
 public:
  explicit RC4Stream(std::span<const uint8_t> key) : rc4_(key) {}
  void XOR(uint8_t* dst, const uint8_t* src, size_t n) override { rc4_.XOR(dst, src, n); }

 private:
  RC4 rc4_;
};

// The platform's algorithms, fetched once (see cipher.cc).
const EVP_CIPHER* Once(const char* name) {
  // Each call fetches anew; the function-local statics of the callers make it once per process. If
  // it throws, the static stays unset and the next use tries again.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) throw std::runtime_error(std::string("cipher unavailable: ") + name);
  return c;
}

const EVP_CIPHER* Aes(StreamKind kind, size_t keySize) {
  static const EVP_CIPHER* ctr[3] = {Once("AES-128-CTR"), Once("AES-192-CTR"), Once("AES-256-CTR")};
  static const EVP_CIPHER* cfb[3] = {Once("AES-128-CFB"), Once("AES-192-CFB"), Once("AES-256-CFB")};
  // Indexes both tables, so their order must stay 128, 192, 256. A key size other than 16 or 24
  // selects AES-256.
  const size_t i = keySize == 16 ? 0 : keySize == 24 ? 1 : 2;
  return kind == StreamKind::kAESCTR ? ctr[i] : cfb[i];
}

const EVP_CIPHER* ChaCha20() {
  static const EVP_CIPHER* c = Once("ChaCha20");
  return c;
}

}  // namespace

// These sizes must agree with the bytes Make reads from the IV, and they also place the boundary
// between IV and ciphertext in streams and packets.
size_t StreamCipher::IVSize() const {
  switch (kind_) {
    case StreamKind::kAESCTR:
    case StreamKind::kAESCFB:
    case StreamKind::kRC4MD5: return 16;
    case StreamKind::kChaCha20: return 8;
    case StreamKind::kChacha20IETF: return 12;
    case StreamKind::kXChacha20: return 24;
  }
  return 16;
}

std::unique_ptr<KeyStream> StreamCipher::Make(std::span<const uint8_t> iv, bool encrypt) const {
  switch (kind_) {
    case StreamKind::kAESCTR:
    case StreamKind::kAESCFB:
      return std::make_unique<EvpStream>(Aes(kind_, key_.size()), key_, iv.data(), encrypt);
    case StreamKind::kChaCha20: {
      // OpenSSL's ChaCha20 takes a 32-bit counter and a 96-bit nonce, and carries
      // the counter into the nonce's first word: a zero 64-bit counter followed by
      // the 8-byte nonce is the original construction's block input.
      uint8_t block[16] = {};
      std::memcpy(block + 8, iv.data(), 8);
      return std::make_unique<EvpStream>(ChaCha20(), key_, block, true);
    }
    case StreamKind::kChacha20IETF: {
      uint8_t block[16] = {};
      // Here the counter is only the first 4 bytes, left zero, and the 12-byte nonce fills the
      // rest of the block.
      std::memcpy(block + 4, iv.data(), 12);
      return std::make_unique<EvpStream>(ChaCha20(), key_, block, true);
    }
    case StreamKind::kXChacha20: {
      // HChaCha20 of the key and the IV's first 16 bytes is the key of the
      // original construction, whose 8-byte nonce is the IV's last 8 bytes.
      auto sub = crypto::HChaCha20(std::span<const uint8_t, 32>(key_.data(), 32),
                                   std::span<const uint8_t, 16>(iv.data(), 16));
      uint8_t block[16] = {};
      std::memcpy(block + 8, iv.data() + 16, 8);
      auto s = std::make_unique<EvpStream>(ChaCha20(), sub, block, true);
      // The context took its own copy of the subkey at initialisation, so the local one can be
      // wiped before returning.
      OPENSSL_cleanse(sub.data(), sub.size());
      return s;
    }
    case StreamKind::kRC4MD5: {
      // The RC4 key is MD5(key || IV), which gives each IV a keystream of its own although RC4
      // takes no IV.
      std::vector<uint8_t> input(key_);
      input.insert(input.end(), iv.begin(), iv.end());
      uint8_t md[16];
      unsigned int n = 0;
      static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
      EVP_Digest(input.data(), input.size(), md, &n, md5, nullptr);
      return std::make_unique<RC4Stream>(std::span<const uint8_t>(md, 16));
    }
  }
  return nullptr;
}

Result<std::vector<uint8_t>> StreamCipherConn::ObtainWriteIV() {
  // The IV is drawn once and kept: repeated calls return the same one, so it matches the IV that
  // Write sends.
  if (writeIV_.size() == cipher_->IVSize()) return writeIV_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  RandomBytes(iv);
  writeIV_ = iv;
  return iv;
}

awaitable<IOResult> StreamCipherConn::Write(std::span<const uint8_t> p) {
  // An empty write still goes ahead while a request is pending, which lets the request be sent
  // without data.
  if (p.empty() && (w_ || request_.empty())) co_return IOResult{0, Error()};
  if (!w_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return IOResult{0, iv.error()};
    w_ = cipher_->Encrypter(*iv);
    if (!request_.empty()) {
      // The client's first flight: the IV, the request and the data in one carrier write.
      std::vector<uint8_t> flight = std::move(*iv);
      const size_t ivSize = flight.size();
      flight.resize(ivSize + request_.size() + p.size());
      std::memcpy(flight.data() + ivSize, request_.data(), request_.size());
      if (!p.empty()) std::memcpy(flight.data() + ivSize + request_.size(), p.data(), p.size());
      request_ = {};
      // Only what follows the IV is encrypted, since the peer needs the IV to build its decrypter.
      // With a 16-byte IV, a 7-byte request and 100 bytes of data, the flight is 123 bytes and 107
      // are encrypted.
      w_->XOR(flight.data() + ivSize, flight.data() + ivSize, flight.size() - ivSize);
      IOResult sent = co_await conn_->Write(flight);
      if (sent.err) co_return IOResult{0, sent.err};
      // Counts only the caller's bytes, not the IV or the request.
      co_return IOResult{p.size(), Error()};
    }
    IOResult sent = co_await conn_->Write(*iv);
    if (sent.err) co_return IOResult{0, sent.err};
  }
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min(wbuf_.size(), p.size() - done);
    // Encrypted through wbuf_ because the caller's data is const; each round handles at most one
    // wbuf_ of it.
    w_->XOR(wbuf_.data(), p.data() + done, n);
    IOResult r = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), n));
    done += r.n;
    if (r.err) co_return IOResult{done, r.err};
  }
  co_return IOResult{done, Error()};
}

awaitable<Error> StreamCipherConn::WriteBuffer(buf::Buffer b) {
  // In-place encryption needs a managed buffer and an IV already sent; otherwise Write does the
  // work, including the first flight.
  if (!w_ || !b.Managed() || b.IsEmpty()) {
    IOResult r = co_await Write(b.Bytes());
    co_return r.err;
  }
  std::span<uint8_t> data = b.Bytes();
  w_->XOR(data.data(), data.data(), data.size());
  IOResult r = co_await conn_->Write(data);
  co_return r.err;
}

awaitable<IOResult> StreamCipherConn::Read(std::span<uint8_t> p) {
  if (!r_) {
    std::vector<uint8_t> iv(cipher_->IVSize());
    IOResult got = co_await network::ReadFull(*conn_, iv);
    if (got.err) co_return IOResult{0, got.err};
    // Set only after the whole IV has arrived, so later reads go straight to decrypting.
    r_ = cipher_->Decrypter(iv);
  }
  IOResult r = co_await conn_->Read(p);
  // Bytes that arrive with an error are delivered with it.
  if (r.n > 0) r_->XOR(p.data(), p.data(), r.n);
  co_return r;
}

Result<std::span<uint8_t>> PackStream(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const StreamCipher& c) {
  const size_t ivSize = c.IVSize();
  // dst must hold the IV and the ciphertext: a 12-byte IV and 100 bytes of plaintext need 112. The
  // result is a view into dst.
  if (dst.size() < ivSize + plaintext.size()) return network::ErrShortBuffer;
  RandomBytes(dst.first(ivSize));
  c.Encrypter(dst.first(ivSize))->XOR(dst.data() + ivSize, plaintext.data(), plaintext.size());
  return dst.first(ivSize + plaintext.size());
}

Result<std::span<uint8_t>> UnpackStreamInplace(std::span<uint8_t> pkt, const StreamCipher& c) {
  const size_t ivSize = c.IVSize();
  // A packet of exactly the IV's size passes and yields an empty body. The returned span points
  // into pkt, whose ciphertext is overwritten.
  if (pkt.size() < ivSize) return ErrShortPacket;
  std::span<uint8_t> body = pkt.subspan(ivSize);
  c.Decrypter(pkt.first(ivSize))->XOR(body.data(), body.data(), body.size());
  return body;
}

}  // namespace core::shadowsocks
