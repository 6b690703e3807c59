// Shadowsocks methods: the table of method names, the password-to-key
// derivation and the AEAD primitives the codecs seal and open with.
//
// A method is picked once per proxy or listener (PickCipher) and is immutable
// afterwards; every connection derives its own subkeys from fresh salts, so a
// Cipher is shared by all the connections made through it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::shadowsocks {

// The tag length of every AEAD construction used here.
inline constexpr size_t kTagSize = 16;

// "key size error: need %d bytes".
Error KeySizeError(size_t need);

// The password-to-key derivation: MD5 blocks D1 = MD5(P), Di = MD5(D(i-1) || P),
// concatenated and cut to `length` bytes.
std::vector<uint8_t> Kdf(std::string_view password, size_t length);

// HKDF-SHA1 of the method key with the salt and "ss-subkey", as long as the key.
std::vector<uint8_t> Subkey(std::span<const uint8_t> key, std::span<const uint8_t> salt);
// The same into out (out.size() == key.size(), at most 64 bytes), without an allocation.
void SubkeyInto(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);
// The same on the digest library alone: what SubkeyInto falls back to on a CPU
// without the SHA extensions (it takes them where it finds them).
void SubkeyIntoPortable(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out);

// One direction's AEAD: the context is keyed once and only the nonce changes
// per operation. Seal and Open work in place (out may equal in).
class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  // Writes in.size() + kTagSize bytes to out.
  virtual bool Seal(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) = 0;
  // Opens in (ciphertext and tag) into out (in.size() - kTagSize bytes); false
  // when the tag does not match.
  virtual bool Open(uint8_t* out, std::span<const uint8_t> nonce, std::span<const uint8_t> in) = 0;
};

// The base of the connections in a method's stream format: everything but
// Read and Write is the carrier's.
class CipherConnBase : public network::Conn {
 public:
  explicit CipherConnBase(network::ConnPtr carrier) : conn_(std::move(carrier)) {}
  Error Close() override { return conn_->Close(); }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  // A half-close of the stream half-closes the carrier.
  Error CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  network::ObjectPtr Upstream() const override { return conn_; }

 protected:
  network::ConnPtr conn_;
};

// The base of the client packet connections over a UDP socket towards the
// server: everything but ReadFrom and WriteTo is the socket's.
class PacketConnBase : public network::PacketConn {
 public:
  explicit PacketConnBase(network::PacketConnPtr carrier) : pc_(std::move(carrier)) {}
  Error Close() override { return pc_->Close(); }
  network::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return pc_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return pc_; }

 protected:
  network::PacketConnPtr pc_;
};

// "cipher: message authentication failed".
extern const Error ErrAuthFailed;
// "zero chunk": a chunk whose length field is 0.
extern const Error ErrZeroChunk;
// "short packet": a datagram too short for its salt and tag.
extern const Error ErrShortPacket;

// kChacha8Poly1305 and kXChacha8Poly1305: the ChaCha20-Poly1305 constructions
// with 8 rounds (ours: no platform library has them).
enum class AeadKind { kAESGCM, kAESCCM, kChacha20Poly1305, kXChacha20Poly1305, kChacha8Poly1305, kXChacha8Poly1305 };

// The AEAD of the kind under key (16, 24 or 32 bytes for AES, 32 otherwise);
// the key-size error for any other length.
Result<std::unique_ptr<Aead>> NewAead(AeadKind kind, std::span<const uint8_t> key);
// ChaCha-Poly1305 over our ChaCha core with a round count (extended: the
// 24-byte-nonce form); the 8-round kinds are this with 8.
std::unique_ptr<Aead> NewRoundsChachaAead(std::span<const uint8_t, 32> key, int rounds, bool extended);

// An AEAD method bound to its key.
class AeadCipher {
 public:
  AeadCipher(AeadKind kind, std::vector<uint8_t> key) : kind_(kind), key_(std::move(key)) {}
  size_t KeySize() const { return key_.size(); }
  size_t SaltSize() const { return key_.size() < 16 ? 16 : key_.size(); }
  const std::vector<uint8_t>& Key() const { return key_; }
  // The sealing (opening) AEAD of the direction whose salt this is.
  Result<std::unique_ptr<Aead>> Encrypter(std::span<const uint8_t> salt) const;
  Result<std::unique_ptr<Aead>> Decrypter(std::span<const uint8_t> salt) const { return Encrypter(salt); }
  // One datagram's payload sealed (opened) under the subkey of its salt and
  // the all-zero nonce, on contexts this thread keeps for datagrams: no
  // allocation and no context set-up per datagram. In place when out == in;
  // Open fails with the authentication error (out then holds nothing useful).
  Error SealDatagram(uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const;
  Error OpenDatagram(uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const;

 private:
  Error Datagram(bool seal, uint8_t* out, std::span<const uint8_t> salt, std::span<const uint8_t> in) const;

  AeadKind kind_;
  std::vector<uint8_t> key_;
};

class StreamCipher;

// A picked method: an AEAD method, a stream method, or neither for "dummy"
// (no encryption).
class Cipher {
 public:
  explicit Cipher(std::shared_ptr<const AeadCipher> aead) : aead_(std::move(aead)) {}
  explicit Cipher(std::shared_ptr<const StreamCipher> stream) : stream_(std::move(stream)) {}
  Cipher() = default;
  bool IsDummy() const { return aead_ == nullptr && stream_ == nullptr; }
  const std::shared_ptr<const AeadCipher>& Aead() const { return aead_; }
  const std::shared_ptr<const StreamCipher>& Stream() const { return stream_; }
  // The connection wrapped in this method's stream format (unchanged for dummy).
  network::ConnPtr StreamConn(network::ConnPtr c) const;
  // A client's stream that holds its request (the target's SOCKS address)
  // until the first write, which sends it in front of the data in the same
  // carrier write: a write of nothing sends the request alone, now (the
  // normal form); the first data written sends both (the early form).
  network::ConnPtr ClientStreamConn(network::ConnPtr c, std::vector<uint8_t> request) const;
  // What a datagram carries in front of its plaintext (the salt or IV) and
  // behind it (the tag).
  size_t PacketFront() const;
  size_t PacketRear() const;
  // One datagram of plaintext in this method's packet format, built in dst.
  // The plaintext may already lie at dst + PacketFront() (sealed in place).
  Result<std::span<uint8_t>> SealPacket(std::span<uint8_t> dst, std::span<const uint8_t> plaintext) const;
  // Opens a datagram in place; the plaintext lies inside pkt.
  Result<std::span<uint8_t>> OpenPacket(std::span<uint8_t> pkt) const;

 private:
  std::shared_ptr<const AeadCipher> aead_;
  std::shared_ptr<const StreamCipher> stream_;
};

// Picks a method by name (any case, with the short aliases). An empty key is
// derived from the password. Fails with "cipher not supported" or the key-size
// error of an explicit key of the wrong length.
Result<Cipher> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// Fills b with bytes from the secure random source. For the bytes that go
// out in the clear (salts, IVs, padding): small requests are served from a
// block this thread drew from the source earlier, as one draw costs more than
// sealing a datagram.
void RandomBytes(std::span<uint8_t> b);

}  // namespace core::shadowsocks
