// The ChaCha core with a round count, and HChaCha20 (the subkey step of the
// XChaCha constructions).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace core::crypto {

// One 64-byte ChaCha block of the key, the 16-byte counter-and-nonce input
// (words 12-15 of the state, little-endian) after `rounds` rounds.
std::array<uint8_t, 64> ChaChaBlock(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input, int rounds);

// HChaCha20 of the key and the first 16 bytes of an XChaCha nonce: the 32-byte subkey.
std::array<uint8_t, 32> HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce);
// The same subkey step with a round count (HChaCha8 for XChaCha8).
std::array<uint8_t, 32> HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds);

}  // namespace core::crypto
