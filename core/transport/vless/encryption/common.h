// The record layer of VLESS encryption: the counter-nonce AEAD and the header
// keystream derived from the united key with BLAKE3, the records of CommonConn
// (a TLS application-data header, then at most 8192 sealed plaintext bytes),
// rekeying when a counter runs out, and XorConn, which masks only the record
// headers so that no fixed bytes remain on the wire.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::vless::encryption {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kOverhead = 16;
inline constexpr size_t kMaxPlain = 8192;      // a writer's plaintext per record
inline constexpr size_t kMinRecord = 17;       // a reader's bounds on the body length
inline constexpr size_t kMaxRecord = 17000;
inline constexpr size_t kHeaderSize = 5;

using Nonce = std::array<uint8_t, kNonceSize>;
// The all-ones nonce: the handshake's one explicit nonce, and the counter value
// after which a direction rekeys.
extern const Nonce kMaxNonce;

// "invalid header" (DecodeHeader wraps it with the header bytes).
extern const Error ErrInvalidHeader;
// "new handshake needed": the server refused the 0-RTT ticket.
extern const Error ErrNewHandshakeNeeded;
// "cipher: message authentication failed".
extern const Error ErrOpen;

// An AES-256-GCM or ChaCha20-Poly1305 key with its own 96-bit big-endian counter.
class AEAD {
 public:
  AEAD(std::span<const uint8_t, 32> key, bool useAES);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  static constexpr size_t NonceSize() { return kNonceSize; }
  static constexpr size_t Overhead() { return kOverhead; }

  // Adds one to the counter (all ones wraps to zero).
  void IncreaseNonce();
  // Seals plain into out (plain.size() + 16 bytes; out may equal plain.data()).
  // Without a nonce the counter is increased first and used.
  void Seal(uint8_t* out, const Nonce* nonce, ByteView plain, ByteView ad);
  // Opens sealed (ciphertext and tag) into out (sealed.size() - 16 bytes; out
  // may equal sealed.data()). The counter advances also when it fails.
  Error Open(uint8_t* out, const Nonce* nonce, ByteView sealed, ByteView ad);
  // Seal and Open appending to / returning a vector (the handshake's form).
  Bytes Seal(const Nonce* nonce, ByteView plain, ByteView ad = {});
  Result<Bytes> Open(const Nonce* nonce, ByteView sealed, ByteView ad = {});

  Nonce nonce{};  // the counter; all zero when made

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// The key: BLAKE3 derive-key with `context` (any bytes) over `material`.
std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView material, bool useAES);

// AES-256-CTR keystream; the key is BLAKE3 derive-key("VLESS", material).
class CTR {
 public:
  CTR(ByteView material, std::span<const uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  void XORKeyStream(uint8_t* p, size_t n);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};
std::unique_ptr<CTR> NewCTR(ByteView material, ByteView iv);

// 17 03 03 and the big-endian body length.
void EncodeHeader(uint8_t* h, size_t bodyLen);
// The body length of a header: an error unless it starts 17 03 03 and the length is
// within 17..17000 ("invalid header: [23 3 3 0 16]"); the length computed is kept.
struct HeaderResult {
  size_t length = 0;
  Error err;
};
HeaderResult DecodeHeader(const uint8_t* h);
// "[a b c ...]".
std::string ListForm(ByteView b);

class ClientInstance;

// Masks the record headers of the stream in both directions (mode "random").
class XorConn final : public network::Conn {
 public:
  XorConn(network::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip,
          size_t inSkip);
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // Write, masking p itself (no copy).
  network::awaitable<network::IOResult> WriteInPlace(std::span<uint8_t> p);
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  network::ObjectPtr Upstream() const override { return conn_; }

  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCTR_ = std::move(c); }
  const network::ConnPtr& Inner() const { return conn_; }

 private:
  // Walks p: passes `skip` bytes, masks header bytes, sets skip from each whole header.
  static void Walk(std::span<uint8_t> p, size_t& skip, uint8_t* header, size_t& headerLen, CTR* ctr, bool unmaskFirst);
  network::ConnPtr conn_;
  std::unique_ptr<CTR> ctr_, peerCTR_;
  size_t outSkip_, inSkip_;
  uint8_t outHeader_[kHeaderSize] = {}, inHeader_[kHeaderSize] = {};
  size_t outHeaderLen_ = 0, inHeaderLen_ = 0;
  Bytes copy_;  // Write's masked copy of a caller's bytes
};

// The connection the VLESS codec speaks through once the handshake is done.
// One reading and one writing task at a time.
class CommonConn final : public network::Conn {
 public:
  CommonConn(network::ConnPtr conn, bool aes) : useAES(aes), conn_(std::move(conn)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  network::ObjectPtr Upstream() const override { return conn_; }
  // A 0-RTT client's hello still has to go out with the first record.
  bool NeedHandshake() const override { return helloPending_.load(std::memory_order_acquire); }
  void SetHelloPending() { helloPending_.store(true, std::memory_order_release); }

  // The connection beneath (the carrier or an XorConn over it).
  const network::ConnPtr& Inner() const { return conn_; }
  void SetInner(network::ConnPtr c) { conn_ = std::move(c); }
  // Decrypted bytes not handed out yet (a raw reader must deliver them first),
  // and the bytes received but not decrypted (always none: reads take whole records).
  ByteView Input() const { return ByteView(input_).subspan(inputOff_); }
  void DropInput() {
    input_.clear();
    inputOff_ = 0;
  }
  ByteView RawInput() const { return {}; }

  bool useAES;
  std::shared_ptr<ClientInstance> client;  // a 0-RTT client until the first accepted header
  Bytes unitedKey;                         // 64-byte forward-secret key, 32-byte relay-chain key
  Bytes preWrite;                          // goes out in front of the first record
  std::unique_ptr<AEAD> aead, peerAEAD;
  Bytes peerPadding;  // the peer's sealed handshake padding, still to be read

 private:
  network::awaitable<network::IOResult> Send(std::span<uint8_t> p);
  network::ConnPtr conn_;
  std::atomic<bool> helloPending_{false};
  Bytes rawInput_;
  Bytes input_;
  size_t inputOff_ = 0;
};

}  // namespace core::vless::encryption
