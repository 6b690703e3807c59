// The WebSocket stream carrier, client side: one proxied stream inside one
// WebSocket connection (binary frames, masked by the client), or, in the
// HTTP-upgrade mode, inside a bare HTTP/1.1 upgrade with raw bytes after it.
// With early data the upgrade waits for the first write and carries its
// first bytes in the request.
//
//   vmess::WebsocketConfig cfg{.Host = "example.com", .Port = "443", .Path = "/ws?ed=2048", .TLS = true};
//   auto c = co_await vmess::StreamWebsocketConn(ctx, conn, cfg);
//
// The carriers of the protocol outbounds and plug-ins stack on the result; a
// caller that prepares its buffers reserves FrontHeadroom (14) bytes, and the
// frame header then goes in front of the payload without a copy.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::httpserver {
struct Request;
}
namespace core::ca {
struct TLSConfig;
}
namespace core::ech {
struct Config;
}

namespace core::vmess {

// Request headers: canonical name to values (a name may have none).
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct WebsocketConfig {
  std::string Host;  // URL host, Host line (unless Headers has one), TLS server name fallback
  std::string Port;  // URL port
  std::string Path;  // path with an optional query; "ed=N" asks for early data
  HeaderMap Headers{};
  bool TLS = false;
  // Used with TLS; null: a configuration offering only "http/1.1".
  std::shared_ptr<ca::TLSConfig> TLSConfig{};
  std::shared_ptr<const ech::Config> ECHConfig{};
  // Bytes of the first write carried in the request; 0 or less: none.
  int MaxEarlyData = 0;
  // The header that carries them; empty: appended to the path.
  std::string EarlyDataHeaderName{};
  // Browser ClientHello profile; empty or "none": plain TLS.
  std::string ClientFingerprint{};
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The header size WriteBuffer may need in front of a payload.
inline constexpr size_t kWebsocketHeadroom = 14;

// Reads "ed" from the path, then upgrades now, or returns the early-data
// carrier (nothing sent yet; the first write upgrades). Errors: "parse url %s
// error: %w", "unexpected status: %s", the TLS and stream errors.
network::awaitable<Result<network::ConnPtr>> StreamWebsocketConn(Context ctx, network::ConnPtr conn, WebsocketConfig config);

// The frame carrier over an upgraded stream: the client's frames are masked,
// the server's are not.
network::ConnPtr NewWebsocketConn(network::ConnPtr conn, bool client);

// The early-data text of bytes: unpadded URL-safe Base64.
std::string EncodeEarlyData(std::span<const uint8_t> b);

// Reads "ed" off the path: sets MaxEarlyData and EarlyDataHeaderName and
// leaves the other query parameters in order of name; an "ed" that is not a
// number changes nothing.
void ParseEarlyData(WebsocketConfig& config);


// Server side. "Upgrade" is exactly "websocket".
bool IsWebSocketUpgrade(const httpserver::Request& req);
// An upgrade without "Sec-WebSocket-Key": an HTTP-upgrade-mode client.
bool IsV2rayHttpUpdate(const httpserver::Request& req);

// The longest early-data text decoded (a request head holds less).
inline constexpr size_t kMaxEarlyDataText = 16 * 1024;
// Early data from "Sec-WebSocket-Protocol": Base64 of either alphabet, padded
// or not. Nothing when empty or not Base64.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text);

// The 101 answer to an upgrade request: "Connection", "Upgrade" and, unless in
// HTTP-upgrade mode, the accept value; no protocol is echoed.
std::string UpgradeAnswer(const httpserver::Request& req);

// Answers an upgrade request routed here on the connection the HTTP server
// handed over (its bytes read past the request come first). The result reads
// early data first, then the stream: server-side frames, or raw bytes in
// HTTP-upgrade mode. Errors: "invalid connection, maybe HTTP/2" (an HTTP/2
// request), "hijack failed: %w", "flush response: %w".
network::awaitable<Result<network::ConnPtr>> StreamUpgradedWebsocketConn(network::ConnPtr taken,
                                                                         const httpserver::Request& req);

}  // namespace core::vmess
