// BLAKE3, portable: the plain hash, the keyed hash, key derivation (a context
// of any bytes) and output of any length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::crypto {

inline constexpr size_t kBlake3KeySize = 32;
inline constexpr size_t kBlake3OutSize = 32;

// An incremental BLAKE3 hasher. Finalize does not change the state: more input
// may follow and another output be taken.
class Blake3 {
 public:
  // The plain hash.
  Blake3();
  // The keyed hash under a 32-byte key.
  static Blake3 Keyed(std::span<const uint8_t, kBlake3KeySize> key);
  // Key derivation: the context (any bytes) selects the key; the key material
  // is what Update is given.
  static Blake3 DeriveKey(std::span<const uint8_t> context);

  void Update(std::span<const uint8_t> input);
  // Writes out.size() bytes of output (the first 32 are the digest).
  void Finalize(std::span<uint8_t> out) const;

 private:
  Blake3(const uint32_t key[8], uint32_t flags);

  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64] = {};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return 64 * size_t{blocksCompressed} + blockLen; }
  };
  void ResetChunk(uint64_t counter);
  void PushChunkCV(uint32_t cv[8], uint64_t totalChunks);

  uint32_t key_[8];
  uint32_t flags_;
  ChunkState chunk_;
  uint32_t stack_[54][8];  // one chaining value per level of a 2^64-chunk tree
  size_t stackLen_ = 0;
};

// The 32-byte plain hash of input.
std::array<uint8_t, kBlake3OutSize> Blake3Hash(std::span<const uint8_t> input);
// derive_key(context, material), out.size() bytes long.
void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace core::crypto
