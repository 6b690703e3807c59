// WebSocket helpers shared by the WebSocket transport and the control API.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core::net {

// Masks payload in place (RFC 6455 section 5.3). The masking-key octets are
// the bytes of key from the least to the most significant; write key into the
// frame header in that order.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);
// The same mask applied while copying src to dst (dst.size() >= src.size()):
// one pass over the payload where a copy and MaskWebSocket take two.
void MaskWebSocketCopy(uint32_t key, std::span<const uint8_t> src, uint8_t* dst);

// The "Sec-WebSocket-Accept" value for a client's "Sec-WebSocket-Key": Base64
// of the SHA-1 of the key's first 24 bytes (zero-padded when shorter) and the
// WebSocket GUID. Always 28 characters.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace core::net
