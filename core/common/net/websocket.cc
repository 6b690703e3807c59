/*
 * XORs payloads with a repeating four-byte key and derives the handshake reply text. Both masking
 * functions lay the key out twice in an eight-byte word, in octet order, work through whole words,
 * then finish the tail bytewise. Masking is its own inverse, so a second call with the same key
 * restores the data.
 */
#include "core/common/net/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace core::net {

namespace {
// Goes through memcpy because p may have any alignment.
inline void XorWord(uint8_t* p, uint64_t word) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v ^= word;
  std::memcpy(p, &v, 8);
}
}  // namespace

void MaskWebSocket(uint32_t key, std::span<uint8_t> payload) {
  uint8_t* b = payload.data();
  size_t n = payload.size();
  if (n >= 8) {
    // The key twice, laid out in memory as octets 0..3 0..3, whatever the
    // byte order of the machine.
    std::array<uint8_t, 8> octets;
    for (int i = 0; i < 8; i++) octets[i] = static_cast<uint8_t>(key >> (8 * (i % 4)));
    uint64_t word;
    std::memcpy(&word, octets.data(), 8);
    while (n >= 128) {
      for (int i = 0; i < 128; i += 8) XorWord(b + i, word);
      b += 128;
      n -= 128;
    }
    // Fewer than 128 bytes remain, so each run length is needed at most once: 100 bytes take 64
    // and 32, leaving 4. The runs are multiples of four, so the next byte still pairs with key
    // octet 0.
    for (size_t run : {size_t{64}, size_t{32}, size_t{16}, size_t{8}}) {
      if (n >= run) {
        for (size_t i = 0; i < run; i += 8) XorWord(b + i, word);
        b += run;
        n -= run;
      }
    }
  }
  if (n >= 4) {
    for (int i = 0; i < 4; i++) b[i] ^= static_cast<uint8_t>(key >> (8 * i));
    b += 4;
    n -= 4;
  }
  for (size_t i = 0; i < n; i++) {
    b[i] ^= static_cast<uint8_t>(key);
    key = (key >> 8) | (key << 24);
  }
}

void MaskWebSocketCopy(uint32_t key, std::span<const uint8_t> src, uint8_t* dst) {
  const uint8_t* s = src.data();
  size_t n = src.size();
  if (n >= 8) {
    std::array<uint8_t, 8> octets;
    for (int i = 0; i < 8; i++) octets[i] = static_cast<uint8_t>(key >> (8 * (i % 4)));
    uint64_t word;
    std::memcpy(&word, octets.data(), 8);
    while (n >= 8) {
      uint64_t v;
      std::memcpy(&v, s, 8);
      v ^= word;
      std::memcpy(dst, &v, 8);
      s += 8, dst += 8, n -= 8;
    }
  }
  // At most seven bytes remain; four rotations bring the key back to its start, so byte 4 uses
  // octet 0 again.
  for (size_t i = 0; i < n; i++) {
    dst[i] = s[i] ^ static_cast<uint8_t>(key);
    key = (key >> 8) | (key << 24);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Holds 24 key bytes and the 36 of the GUID; the zero fill pads a short key.
  std::array<uint8_t, 60> input{};
  std::memcpy(input.data(), key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(input.data() + 24, kGUID.data(), kGUID.size());
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    throw std::runtime_error("SHA-1 unavailable");
  }
  std::array<char, 29> out;  // 28 characters and the terminator EVP_EncodeBlock writes
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), 20);
  return std::string(out.data(), static_cast<size_t>(n));
}

}  // namespace core::net
