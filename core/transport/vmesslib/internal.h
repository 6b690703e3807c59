// The package's own primitives and body codecs, shared by its units.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/transport/vmesslib/vmess.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace core::vmess {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
Key Md5(std::span<const uint8_t> data);
Key HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data);
uint32_t Crc32(std::span<const uint8_t> data);
void AesEcb(const Key& key, const uint8_t in[16], uint8_t out[16], bool encrypt);
void FillRandom(std::span<uint8_t> out);
// md5(key) || md5(md5(key)): the ChaCha20-Poly1305 body key.
std::array<uint8_t, 32> ChachaKey(const Key& key);

// AES-128-CFB as a stream, one direction.
class CFB {
 public:
  CFB(const Key& key, const Key& iv, bool encrypt);
  ~CFB();
  CFB(const CFB&) = delete;
  CFB& operator=(const CFB&) = delete;
  void XOR(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// AES-128-GCM or ChaCha20-Poly1305 with a 12-byte nonce and a 16-byte tag;
// each direction's context is made at its first use (a body codec seals or
// opens, never both) and then only re-keyed with each nonce.
class Aead {
 public:
  static constexpr size_t kTag = 16;
  Aead(Security s, std::span<const uint8_t> key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // out holds in.size() + kTag bytes (may equal in).
  void Seal(const uint8_t nonce[12], std::span<const uint8_t> in, uint8_t* out, std::span<const uint8_t> aad = {});
  // in holds the tag; out gets in.size() - kTag bytes.
  bool Open(const uint8_t nonce[12], std::span<const uint8_t> in, uint8_t* out, std::span<const uint8_t> aad = {});

 private:
  EVP_CIPHER_CTX* Context(bool encrypt);
  const EVP_CIPHER* cipher_;
  uint8_t key_[32]{};
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// SHAKE128 as an endless stream of 16-bit words.
class Shake128 {
 public:
  explicit Shake128(std::span<const uint8_t> seed);
  uint16_t Next();

 private:
  void Permute();
  std::array<uint64_t, 25> s_{};
  std::array<uint8_t, 168> out_{};
  size_t pos_ = 168;
};

// The chunk framing of one body direction.
class BodyCodec {
 public:
  // cfb: for the legacy security, the stream to continue (the legacy
  // response header ran on it); null makes a fresh one.
  BodyCodec(Security s, uint8_t option, const Key& key, const Key& iv, bool encrypt, std::unique_ptr<CFB> cfb = nullptr);
  ~BodyCodec();
  bool Chunked() const { return chunked_; }
  // The largest payload of one chunk.
  static constexpr size_t kMaxPayload = 16 * 1024 - 128;
  // Appends one chunk of data (the empty end chunk for data empty).
  void SealChunk(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Without the chunk stream: the bytes as they travel.
  void SealRaw(std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Reads one chunk's payload into out (cleared first); false at the end
  // chunk. A read that fails with ErrDeadlineExceeded leaves out as it was
  // and keeps what it took of the chunk: the next call goes on with it.
  network::awaitable<Result<bool>> ReadChunk(network::Conn& conn, std::vector<uint8_t>& out);
  // Without the chunk stream: decrypts what was read in place.
  void OpenRaw(std::span<uint8_t> data);

 private:
  size_t SizeBytes() const { return authLen_ ? 2 + Aead::kTag : 2; }
  size_t Overhead() const;
  void NextNonce(uint8_t nonce[12], uint16_t& counter);
  Security sec_;
  bool chunked_, masking_, padding_, authLen_;
  Key iv_;
  std::unique_ptr<CFB> cfb_;
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<Aead> lenAead_;
  std::unique_ptr<Shake128> shake_;
  uint16_t counter_ = 0, lenCounter_ = 0;
  uint64_t padState_ = 1;
  std::vector<uint8_t> scratch_;
  // The chunk being read: begun (its padding drawn), its length known, and
  // the bytes in hand of the length field (sizeBuf_) or of the chunk
  // (scratch_, size_ long).
  bool inChunk_ = false, sizeKnown_ = false;
  uint16_t paddingLen_ = 0;
  size_t have_ = 0, size_ = 0;
  uint8_t sizeBuf_[2 + Aead::kTag]{};
};

// The response keys: SHA-256 (AEAD) or MD5 (legacy) of the request's.
Key ResponseKey(const Key& k, bool aead);
// The response header for responseHeader, sealed as the request's form wants;
// for the legacy form *cfb receives the stream the body continues on.
std::vector<uint8_t> SealResponseHeader(uint8_t v, const Key& key, const Key& iv, bool aead, std::unique_ptr<CFB>* cfb);
// Reads and checks the response header; for the legacy form *cfb receives
// the stream.
network::awaitable<Error> ReadResponseHeader(network::Conn& conn, uint8_t v, const Key& key, const Key& iv, bool aead,
                                             std::unique_ptr<CFB>* cfb);

// A stream or packet connection over a carrier with a body codec each way.
// The prefix (the client's request or the server's response header) leaves
// with the first write.
class BodyConn : public network::Conn {
 public:
  BodyConn(network::ConnPtr carrier, bool packet) : conn_(std::move(carrier)), packet_(packet) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override;
  Error CloseWrite() override;
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override {
    readDeadline_ = !network::IsZero(t);
    return conn_->SetDeadline(t);
  }
  Error SetReadDeadline(network::Time t) override {
    readDeadline_ = !network::IsZero(t);
    return conn_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  bool NeedHandshake() const override { return !prefix_.empty(); }
  // A copy waits for the carrier's bytes before it hands over a buffer (an
  // idle stream then holds none): on a client not while its request is
  // unsent, since the server answers only after it; at once while decoded
  // bytes are pending. A server (no response header to read) reads whether its
  // response has left or not.
  bool CanWaitReadable() const override { return (!NeedHandshake() || !readHeader_) && conn_->CanWaitReadable(); }
  network::awaitable<Error> WaitReadable() override;
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  network::ObjectPtr Upstream() const override { return conn_; }

  // Set up by the halves.
  std::vector<uint8_t> prefix_;
  std::unique_ptr<BodyCodec> writer_;
  std::unique_ptr<BodyCodec> reader_;
  // Client: the response header to read before the first body byte.
  std::function<network::awaitable<Error>(network::Conn&, std::unique_ptr<CFB>*)> readHeader_;
  // Client: how the reader is made once the response header is in.
  std::function<std::unique_ptr<BodyCodec>(std::unique_ptr<CFB>)> makeReader_;

  network::awaitable<Error> Flush();

 private:
  network::awaitable<network::IOResult> ReadAhead(std::span<uint8_t> p);
  network::awaitable<network::IOResult> ReadBody(network::Conn& src, std::span<uint8_t> p);
  network::ConnPtr conn_;
  bool packet_;
  std::vector<uint8_t> out_, in_;
  size_t inOff_ = 0;
  bool eof_ = false, wroteEnd_ = false;
  Error readErr_;
  // Under a read deadline the carrier's next bytes are read here before the
  // response header is begun, so that a deadline that passes first (a caller
  // cutting a wait short) fails that read alone and leaves the stream whole.
  // Chunks are then read from these bytes first; a chunk the deadline cuts
  // short is kept by the reader's codec and finished by the next read.
  bool readDeadline_ = false;
  std::vector<uint8_t> ahead_;
  size_t aheadOff_ = 0;
  class AheadReader;
  friend class AheadReader;
  // A stream's carrier bytes, read kBatch at a time so that one read of the
  // carrier brings several chunks, and one Read hands out every whole chunk
  // already here. Held only while some are unread (an idle stream has none).
  static constexpr size_t kBatch = 64 * 1024;
  std::unique_ptr<uint8_t[]> batch_;
  size_t batchOff_ = 0, batchLen_ = 0;
  Error batchErr_;  // came with the batch's last bytes: told once they are read
  class BatchReader;
  friend class BatchReader;
};

}  // namespace core::vmess
