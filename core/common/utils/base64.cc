/*
 * Converts bytes to and from base64 text in the padded standard and the unpadded URL-safe
 * alphabets. The standard pair works on whole groups of three bytes and four digits, while the
 * URL-safe pair streams bits through an accumulator, which needs no padding. Both decoders stop at
 * the first bad input and return its byte offset through one shared error helper.
 */
#include "core/common/utils/base64.h"

#include <cstdint>

namespace core::utils {
namespace {

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

int URLValue(char c) {
  // The URL-safe digits are settled first, and '+' and '/' are refused here because Base64Value
  // would accept them.
  if (c == '-') return 62;
  if (c == '_') return 63;
  if (c == '+' || c == '/') return -1;
  return Base64Value(c);
}

}  // namespace

std::string EncodeBase64(std::string_view s) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  for (size_t i = 0; i < s.size(); i += 3) {
    // Going through uint8_t stops a negative char from sign-extending over the other bytes.
    uint32_t bits = static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << 16;
    if (i + 1 < s.size()) bits |= static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 8;
    if (i + 2 < s.size()) bits |= static_cast<uint8_t>(s[i + 2]);
    // One leftover byte gives two digits and two give three; '=' fills the rest. "f" (0x66) yields
    // 25 and 32, so "Zg==".
    const size_t n = s.size() - i >= 3 ? 4 : s.size() - i + 1;
    for (size_t k = 0; k < 4; ++k) out.push_back(k < n ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Illegal(s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + j];
      // Padding counts only in the last two places of the final group; elsewhere '=' fails the
      // digit lookup.
      if (c == '=' && j >= 2 && i + 4 == s.size()) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Illegal(i + j);
      v[j] = Base64Value(c);
      if (v[j] < 0) return Illegal(i + j);
    }
    if (pad == 1 && s[i + 2] == '=') return Illegal(i + 2);
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeRawURLBase64(std::string_view s) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((s.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    // Old bits shifted off the top were already written; at most four are still pending here.
    acc = acc << 8 | static_cast<uint8_t>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kDigits[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kDigits[(acc << (6 - bits)) & 63];
  return out;
}

Result<std::string> DecodeRawURLBase64(std::string_view s) {
  // A last group of one digit carries no whole byte.
  if (s.size() % 4 == 1) return Illegal(s.size() - 1);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const int v = URLValue(s[i]);
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // As in the common decoders, unused low bits of the last digit are ignored.
  return out;
}

}  // namespace core::utils
