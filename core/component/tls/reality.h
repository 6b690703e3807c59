// The REALITY client: a fingerprinted TLS 1.3 handshake to a real website's name whose
// session id carries a token sealed under a key agreed with the server's X25519 key;
// the server is taken only when its certificate carries the proof of that key, and a
// server without it is visited like the website a browser came to.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/tls/engine/conn.h"
#include "core/component/tls/fingerprint.h"

namespace core::tls {

// What a REALITY client handshake needs.
struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 key
  std::array<uint8_t, 8> ShortID{};     // unused bytes stay zero
  bool SupportX25519MLKEM768 = false;
};

inline constexpr const char* kRealityAuthFailed = "REALITY authentication failed";

// The REALITY handshake over `conn` with the hello of `id`. Not authenticated: the
// fallback visit (an HTTP/2 GET of the website on the same connection, kept open 5 to
// 14 s) owns the connection and the call fails with "REALITY authentication failed".
runtime::awaitable<Result<engine::ConnPtr>> GetRealityConn(Context ctx, network::ConnPtr conn, std::string serverName,
                                                           const RealityConfig& config, ClientHelloID id);

// The authentication key of a hello: HKDF-SHA256 of the X25519 secret, salt the
// random's first 20 bytes, info "REALITY". Shared by the client and the server.
Result<engine::Bytes> RealityAuthKey(engine::ByteView shared, engine::ByteView random);

// Seals (or opens) the 16-byte session-id plaintext of `hello` (a whole ClientHello
// message with its 32-byte session id zeroed as the additional data): AES-256-GCM,
// nonce the random's last 12 bytes.
Result<engine::Bytes> RealitySeal(engine::ByteView authKey, engine::ByteView hello, engine::ByteView plaintext);
Result<engine::Bytes> RealityOpen(engine::ByteView authKey, engine::ByteView hello, engine::ByteView sealed);

}  // namespace core::tls
