#include "core/common/net/websocket.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace core::net {
namespace {

std::vector<uint8_t> Reference(uint32_t key, std::vector<uint8_t> p) {
  for (size_t i = 0; i < p.size(); i++) p[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
  return p;
}

TEST(MaskWebSocketTest, MaskedFrameExample) {
  // "Hello" with the masking key 37 fa 21 3d, as sent in the frame.
  std::vector<uint8_t> p = {'H', 'e', 'l', 'l', 'o'};
  MaskWebSocket(0x3d21fa37, p);
  EXPECT_EQ(p, (std::vector<uint8_t>{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  MaskWebSocket(0x3d21fa37, p);
  EXPECT_EQ(p, (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'}));
}

TEST(MaskWebSocketTest, EveryLengthMatchesBytewiseMasking) {
  std::mt19937 rng(7);
  for (uint32_t key : {0x3d21fa37u, 0x01020304u, 0xffffffffu, 0u, static_cast<uint32_t>(rng())}) {
    for (size_t len = 0; len <= 130; len++) {
      // Misaligned starts as well: the word steps must not rely on alignment.
      for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
        std::vector<uint8_t> storage(len + offset);
        for (auto& b : storage) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> plain(storage.begin() + offset, storage.end());
        std::span<uint8_t> p(storage.data() + offset, len);
        // The copying form, into a misaligned destination.
        std::vector<uint8_t> copied(len + 2, 0xee);
        MaskWebSocketCopy(key, plain, copied.data() + 1);
        ASSERT_EQ(std::vector<uint8_t>(copied.begin() + 1, copied.end() - 1), Reference(key, plain))
            << "copy: key " << key << " length " << len << " offset " << offset;
        ASSERT_EQ(copied.back(), 0xee);
        MaskWebSocket(key, p);
        ASSERT_EQ(std::vector<uint8_t>(p.begin(), p.end()), Reference(key, plain))
            << "key " << key << " length " << len << " offset " << offset;
        MaskWebSocket(key, p);
        ASSERT_EQ(std::vector<uint8_t>(p.begin(), p.end()), plain);
      }
    }
  }
}

TEST(GetWebSocketSecAcceptTest, Keys) {
  struct Case {
    const char* key;
    const char* want;  // computed with the openssl command-line tool
  } cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // 20 characters: hashed with 4 zero bytes in place of the missing ones.
      {"abcdefghijklmnopqrst", "RFSPoTP/LtMKgFtvBBKFFzyuuiw="},
      // 30 characters: only the first 24 count.
      {"abcdefghijklmnopqrstuvwxyz0123", "EMGd2Xwm2wvrKHzefMg2rhm7INk="},
      {"abcdefghijklmnopqrstuvwx", "EMGd2Xwm2wvrKHzefMg2rhm7INk="},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.want) << c.key;
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
}

}  // namespace
}  // namespace core::net
