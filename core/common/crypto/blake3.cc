/*
 * Hashes input as a binary tree of 1024-byte chunks, each a chain of 64-byte blocks through one
 * compression function. Update fills the current chunk and stacks the chaining values of finished
 * left-hand subtrees. It holds back the newest block until more input arrives, because the last
 * block needs flags of its own. Finalize works on copies: it closes the current chunk, folds the
 * stack into it from the top down and expands the root to the requested length.
 */
#include "core/common/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace core::crypto {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Single bits, so a node's roles combine by OR: a chunk of one block carries 1 | 2 = 3, and as the
// root of a keyed hash 3 | 8 | 16 = 27.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;
constexpr uint32_t kNoFlag = 0;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The compression function: all 16 output words.
void Compress(const uint32_t cv[8], const uint8_t block[64], uint8_t blockLen, uint64_t counter, uint32_t flags,
              uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    blockLen, flags};
  for (int round = 0; round < 7; round++) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The seventh round is the last to read m, so no reordering follows it. Permuting in place
    // would overwrite words still to be read, hence p.
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; i++) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // cv is still read after out has been partly written, so out must not overlap cv; callers pass a
  // scratch array and copy from it.
  for (int i = 0; i < 8; i++) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// What is left to compress of a node: its input chaining value, block and
// flags, which yield either its chaining value or (as the root) the output.
struct Output {
  uint32_t cv[8];
  uint8_t block[64];
  uint8_t blockLen;
  uint64_t counter;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t w[16];
    Compress(cv, block, blockLen, counter, flags, w);
    std::memcpy(out, w, 32);
  }

  void Root(std::span<uint8_t> out) const {
    // Counts from 0 whatever counter the node holds, and nothing else changes between output
    // blocks: 131 bytes take three compressions, used for 64, 64 and 3 bytes. A shorter output is
    // thus a prefix of a longer one.
    uint64_t blockCounter = 0;
    size_t done = 0;
    while (done < out.size()) {
      uint32_t w[16];
      Compress(cv, block, blockLen, blockCounter++, flags | kRoot, w);
      uint8_t bytes[64];
      for (int i = 0; i < 16; i++) Store32(bytes + 4 * i, w[i]);
      const size_t n = std::min(out.size() - done, sizeof bytes);
      std::memcpy(out.data() + done, bytes, n);
      done += n;
    }
  }
};

// The children share one block, left in bytes 0 to 31 and right in 32 to 63, so their order
// matters. The chaining input is the key words, not a child's value.
Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o{};
  std::memcpy(o.cv, key, 32);
  for (int i = 0; i < 8; i++) {
    Store32(o.block + 4 * i, left[i]);
    Store32(o.block + 32 + 4 * i, right[i]);
  }
  o.blockLen = kBlockLen;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  ResetChunk(0);
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kBlake3KeySize> key) {
  uint32_t k[8];
  for (int i = 0; i < 8; i++) k[i] = Load32(key.data() + 4 * i);
  return Blake3(k, kKeyedHash);
}

// The context is hashed under its own flag, and the 32-byte result becomes the key words of the
// returned hasher, which has taken no input yet.
Blake3 Blake3::DeriveKey(std::span<const uint8_t> context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  uint8_t contextKey[32];
  ctx.Finalize(contextKey);
  uint32_t k[8];
  for (int i = 0; i < 8; i++) k[i] = Load32(contextKey + 4 * i);
  return Blake3(k, kDeriveKeyMaterial);
}

void Blake3::ResetChunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  std::memset(chunk_.block, 0, sizeof chunk_.block);
  chunk_.blockLen = 0;
  chunk_.blocksCompressed = 0;
  chunk_.flags = flags_;
}

// totalChunks includes the chunk being pushed and must not be 0, which has no set bit to end the
// loop. At 6 (binary 110) there is one merge, then the push, leaving 2 entries: one per set bit.
void Blake3::PushChunkCV(uint32_t cv[8], uint64_t totalChunks) {
  // Each completed subtree (a trailing zero bit of the chunk count) merges
  // with its left sibling on the stack.
  while ((totalChunks & 1) == 0) {
    ParentOutput(stack_[--stackLen_], cv, key_, flags_).ChainingValue(cv);
    totalChunks >>= 1;
  }
  std::memcpy(stack_[stackLen_++], cv, 32);
}

void Blake3::Update(std::span<const uint8_t> input) {
  const uint8_t* p = input.data();
  size_t n = input.size();
  while (n > 0) {
    // Tested before the full-block case: at 1024 bytes the block is full too (15 compressed, 64
    // bytes waiting), and compressing it there would leave out kChunkEnd.
    if (chunk_.Len() == kChunkLen) {
      // The chunk is complete and more input follows, so it is not the root.
      Output o{};
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, chunk_.block, 64);
      o.blockLen = chunk_.blockLen;
      o.counter = chunk_.counter;
      o.flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : kNoFlag);
      uint32_t cv[8];
      o.ChainingValue(cv);
      const uint64_t total = chunk_.counter + 1;
      PushChunkCV(cv, total);
      ResetChunk(total);
    }
    // Within the chunk: a full block is compressed only once more input follows it.
    if (chunk_.blockLen == kBlockLen) {
      uint32_t w[16];
      Compress(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter,
               chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : kNoFlag), w);
      std::memcpy(chunk_.cv, w, 32);
      chunk_.blocksCompressed++;
      // A short last block is compressed as 64 bytes, so its unused tail must be zeros, not
      // leftovers of the block before.
      std::memset(chunk_.block, 0, sizeof chunk_.block);
      chunk_.blockLen = 0;
    }
    const size_t take = std::min(n, kBlockLen - chunk_.blockLen);
    std::memcpy(chunk_.block + chunk_.blockLen, p, take);
    chunk_.blockLen = static_cast<uint8_t>(chunk_.blockLen + take);
    p += take;
    n -= take;
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv, 32);
  std::memcpy(o.block, chunk_.block, 64);
  o.blockLen = chunk_.blockLen;
  o.counter = chunk_.counter;
  o.flags = chunk_.flags | kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : kNoFlag);
  // The current chunk is the rightmost leaf, so each stack entry, newest first, is the left
  // sibling of what has been folded so far. The last parent stays uncompressed, since Root must
  // add its flag first.
  for (size_t i = stackLen_; i > 0; i--) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = ParentOutput(stack_[i - 1], cv, key_, flags_);
  }
  o.Root(out);
}

std::array<uint8_t, kBlake3OutSize> Blake3Hash(std::span<const uint8_t> input) {
  Blake3 h;
  h.Update(input);
  std::array<uint8_t, kBlake3OutSize> out{};
  h.Finalize(out);
  return out;
}

void Blake3DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace core::crypto
