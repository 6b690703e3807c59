// The ChaCha core with a round count, and HChaCha20 (the subkey step of the
// XChaCha constructions).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace core::crypto {

// One 64-byte ChaCha block of the key, the 16-byte counter-and-nonce input
// (words 12-15 of the state, little-endian) after `rounds` rounds.
std::array<uint8_t, 64> ChaChaBlock(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input, int rounds);

// XORs len bytes of in with the keystream of the key and the 12-byte nonce
// from block `counter` on (the 32-bit counter form: word 12 counts, words
// 13-15 are the nonce), after `rounds` rounds, into out (out may equal in).
// Several blocks at a time on the vector unit where the CPU has one wide
// enough; the same bytes as ChaChaBlock everywhere.
void ChaChaXor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, uint32_t counter, int rounds,
               uint8_t* out, const uint8_t* in, size_t len);

// What the ChaCha-Poly1305 pass below hands on: the one-time Poly1305 key
// (the first 32 bytes of block 0), then the ciphertext piece by piece, in order.
class ChaChaPolySink {
 public:
  virtual void Key(const uint8_t key[32]) = 0;
  virtual void Text(const uint8_t* p, size_t n) = 0;

 protected:
  ~ChaChaPolySink() = default;
};

// The ChaCha-Poly1305 construction's pass over a message: len bytes of in
// XORed with the keystream from block 1 on into out (out may equal in), the
// key and the ciphertext to sink (out's bytes when sealing, in's, before they
// are overwritten, when opening). Block 0 and the message's blocks are one
// pass on the vector unit, and each piece is MACed while it is in cache.
void ChaChaPolyXor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce, int rounds, bool seal,
                   ChaChaPolySink& sink, uint8_t* out, const uint8_t* in, size_t len);

// Poly1305 (RFC 8439) on the scalar unit, in 64-bit limbs. It needs no set-up,
// so it is the cheaper MAC for short messages (a stream chunk's length part, a
// small datagram); the platform's vector code wins on long ones.
class Poly1305 {
 public:
  explicit Poly1305(const uint8_t key[32]);
  ~Poly1305();
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;
  // n bytes of the message, a last partial block padded with zeros to 16
  // bytes (the AEAD's padding): every piece but the last must be whole blocks.
  void UpdatePadded(const uint8_t* p, size_t n);
  void Final(uint8_t tag[16]);

 private:
  void Block(const uint8_t* m);

  uint64_t r0_, r1_, s1_, h0_ = 0, h1_ = 0, h2_ = 0, pad0_, pad1_;
};

// Whether ChaChaXor takes several blocks at a time on this CPU (otherwise one
// by one, slower than the platform library's ChaCha20).
bool ChaChaWide();

// HChaCha20 of the key and the first 16 bytes of an XChaCha nonce: the 32-byte subkey.
std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);
// The same subkey step with a round count (HChaCha8 for XChaCha8).
std::array<uint8_t, 32> HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds);

}  // namespace core::crypto
