// Base64 (RFC 4648): the digit table, the padded standard encoder and the strict
// decoders of the standard (padded) and URL-safe unpadded alphabets.
#pragma once

#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace core::utils {

// The 6-bit value of a base64 digit, or -1 for any other character ('=' included).
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Padded standard base64 of the bytes.
std::string EncodeBase64(std::string_view s);
// Unpadded URL-safe base64 of the bytes ('-' and '_' for 62 and 63, no '=').
std::string EncodeRawURLBase64(std::string_view s);

// Padded standard base64; a bad character or length gives
// "illegal base64 data at input byte N" (N: the offset of the first bad group's byte).
Result<std::string> DecodeBase64(std::string_view s);
// Unpadded URL-safe base64 ('-' and '_' for 62 and 63, no '='), with the same errors.
Result<std::string> DecodeRawURLBase64(std::string_view s);

}  // namespace core::utils
