// The Shadowsocks stream-cipher formats: an IV at the start of each direction
// (and of each datagram), then the bytes XORed with the method's key stream.
// There is no integrity check: a wrong key yields wrong bytes, never an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/transport/shadowsocks/cipher.h"

namespace core::shadowsocks {

// One direction's key stream; dst may equal src.
class KeyStream {
 public:
  virtual ~KeyStream() = default;
  virtual void XOR(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};

enum class StreamKind { kAESCTR, kAESCFB, kChaCha20, kChacha20IETF, kXChacha20, kRC4MD5 };

// A stream method bound to its key.
class StreamCipher {
 public:
  StreamCipher(StreamKind kind, std::vector<uint8_t> key) : kind_(kind), key_(std::move(key)) {}
  StreamKind Kind() const { return kind_; }
  size_t IVSize() const;
  const std::vector<uint8_t>& Key() const { return key_; }
  std::unique_ptr<KeyStream> Encrypter(std::span<const uint8_t> iv) const { return Make(iv, true); }
  std::unique_ptr<KeyStream> Decrypter(std::span<const uint8_t> iv) const { return Make(iv, false); }

 private:
  std::unique_ptr<KeyStream> Make(std::span<const uint8_t> iv, bool encrypt) const;
  StreamKind kind_;
  std::vector<uint8_t> key_;
};

// RC4 of our own (the platform's lives in a provider that is not loaded by
// default).
class RC4 {
 public:
  explicit RC4(std::span<const uint8_t> key);
  void XOR(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0, j_ = 0;
};

// A stream connection in a stream-cipher format. The first write sends the IV
// in a carrier write of its own; the first read takes the peer's IV.
class StreamCipherConn final : public CipherConnBase {
 public:
  // request: as for AeadConn, a client's request that leaves with the IV and
  // the first data in one carrier write.
  StreamCipherConn(network::ConnPtr carrier, std::shared_ptr<const StreamCipher> cipher, std::vector<uint8_t> request = {})
      : CipherConnBase(std::move(carrier)), cipher_(std::move(cipher)), request_(std::move(request)) {}

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  // A write of nothing sends nothing (but a pending request).
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override;
  // A relay's pooled buffer is encrypted in place and sent in one write.
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override;
  // As AeadConn's: a relay copies it in 64 KiB buffers.
  size_t CopyBufferSize() const override { return 65536; }
  bool NeedHandshake() const override { return (!w_ && !request_.empty()) || conn_->NeedHandshake(); }
  // As AeadConn's: reads decrypt in the caller's buffer, so a relay may wait
  // for the carrier's bytes first, once the request is out.
  bool CanWaitReadable() const override { return !NeedHandshake() && conn_->CanWaitReadable(); }
  network::awaitable<Error> WaitReadable() override { return conn_->WaitReadable(); }
  // The IV this connection sends (or sent) first; the same bytes every time.
  Result<std::vector<uint8_t>> ObtainWriteIV();

 private:
  std::shared_ptr<const StreamCipher> cipher_;
  std::vector<uint8_t> request_;
  std::unique_ptr<KeyStream> r_, w_;
  std::vector<uint8_t> writeIV_;
  std::array<uint8_t, 2048> wbuf_{};
};

// One datagram: the IV, then the plaintext XORed; "short buffer" when dst
// cannot hold it.
Result<std::span<uint8_t>> PackStream(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, const StreamCipher& c);
// Decrypts a datagram in place behind its IV; "short packet" when shorter than the IV.
Result<std::span<uint8_t>> UnpackStreamInplace(std::span<uint8_t> pkt, const StreamCipher& c);

}  // namespace core::shadowsocks
