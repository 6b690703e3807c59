// The standard base64 alphabet (RFC 4648 section 4).
#pragma once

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

}  // namespace core::utils
