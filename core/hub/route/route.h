// The REST control API that dashboards and local tools use to watch and steer
// the running core. Up to four servers run at once, one per listener kind (TCP,
// TLS over TCP, a Unix-domain socket, a named pipe), all with the same router
// layout: CORS on the root, the debug routes, the API group behind the bearer
// secret (TCP and TLS only: the sockets are guarded by their file modes), the
// dashboard files and the DNS-over-HTTPS mount.
//
//   route::Config cfg;  cfg.Addr = "127.0.0.1:9090";  cfg.Secret = "s3";
//   route::ReCreateServer(cfg);   // returns at once; failures are logged
//
// The streams (/traffic, /memory, /logs, /connections) answer over a WebSocket
// when asked for one, else as a streamed HTTP body. WebSocket streams belong to
// their handlers and outlive the server that accepted them, except that a
// re-creation with another secret closes those opened under the old one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/httpserver/httpserver.h"
#include <functional>
#include <nlohmann/json.hpp>

namespace core::route {

namespace asio = boost::asio;

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
};

// Re-creates the four servers from cfg, each in a task of its own; returns at
// once. Re-creations of one kind run in the order they were asked for.
void ReCreateServer(const Config& cfg);
// Closes every server (streams already upgraded to WebSocket go on).
void Shutdown();
// The dashboard folder ("" = no /ui routes); read when a router is built.
void SetUIPath(std::string folder);

// Equality whose time does not depend on where equal-length inputs differ.
bool safeEqual(std::string_view a, std::string_view b);  // NOLINT(readability-identifier-naming)

// The router of one server. An empty secret serves every route without a check.
httpserver::Handler router(bool isDebug, const std::string& secret, const std::string& dohServer,  // NOLINT
                           const std::vector<std::string>& allowOrigins, bool allowPrivateNetwork);

// The CORS rule for one origin: lower-case compare, "*" or an empty list allow
// all, an entry with one "*" inside matches that prefix and suffix.
bool OriginAllowed(const std::vector<std::string>& allowOrigins, std::string_view origin);

// The request target as it may be logged: the value of "token" is "***".
std::string RedactedTarget(std::string_view target);

// The WebSocket opening checks of a request; the refusal answer, or nothing when
// the request may be upgraded.
std::optional<httpserver::Response> wsCheck(const httpserver::Request& req);  // NOLINT
// The 101 answer for a checked key.
std::string wsHandshakeReply(std::string_view key);  // NOLINT

// The header of one unfragmented server frame (2, 4 or 10 bytes) into out.
size_t wsFrameHeader(uint8_t opcode, uint64_t length, uint8_t out[10]);  // NOLINT

// One frame a client sent a stream, unmasked.
struct WsClientFrame {
  uint8_t opcode = 0;
  std::string payload;
};
// Reads one frame from the front of `in`: the bytes it took, 0 while more are
// needed, -1 when the stream must close (a frame not masked, a control frame over
// 125 bytes or a data frame over 64 KiB).
long wsReadClientFrame(std::string_view in, WsClientFrame& out);  // NOLINT
// What a stream sends back: a Close echoes the status code and ends the stream
// (*end), a Ping gets its Pong with the same payload; nothing for other frames.
std::string wsAnswerClientFrame(const WsClientFrame& frame, bool* end);  // NOLINT

// The router's path parameter, percent-decoded as a path segment ("+" stays);
// the raw parameter when decoding fails.
std::string getEscapeParam(const httpserver::Request& req, std::string_view name);  // NOLINT

// The pipe name's socket path: `pipe/NAME` under $XDG_RUNTIME_DIR, else under
// the home folder. Fails unless the address is `\\.\pipe\` and one path element.
Result<std::string> PipeSocketPath(std::string_view pipeAddr);

}  // namespace core::route

namespace core::route {

// What the configuration and selection routes need of the core's configuration
// side. The process entry installs them; a hook left empty makes its route
// answer 500 with "not built yet" (or, for SetSelected, does nothing).
struct Hooks {
  // GET /configs: the live general settings as a JSON object.
  std::function<std::string()> General;
  // PUT /configs: parses the text (the "payload") or reads and parses the file,
  // then applies the result under the apply lock; the parse error is the answer.
  std::function<Error(const std::string& payload)> ReloadPayload;
  std::function<Error(const std::string& file)> ReloadFile;
  // PATCH /configs, with a body that CheckConfigPatch accepted.
  std::function<void(const nlohmann::json& body)> Patch;
  // Stores a group's choice ("" = no fixed choice).
  std::function<void(const std::string& group, const std::string& selected)> SetSelected;
  // POST /configs/geo; empty while the core has no geo updater.
  std::function<Error()> UpdateGeoDatabases;
  // The running program's file (read at start) or why it is unknown.
  std::function<Result<std::string>()> ExecutablePath;
  // POST /upgrade/ui: the dashboard updater of the last apply.
  std::function<Error()> UpgradeUI;
  // POST /upgrade: replaces the program file from the channel.
  std::function<Error(const std::string& exe, const std::string& channel, bool force)> UpgradeCore;
  // Shuts the core down and starts the program file in its place; does not return.
  std::function<void(const std::string& exe)> Restart;
};
void SetHooks(Hooks hooks);
// A copy of the installed hooks.
Hooks GetHooks();

// ---- request decoding (also what the fuzz target drives) ----

// A delay test's "timeout": a base-10 integer that fits `bits` signed bits.
std::optional<int64_t> ParseTimeout(std::string_view text, int bits);
// The body of PATCH /rules/disable: decimal index -> boolean.
Result<std::vector<std::pair<int64_t, bool>>> ParseDisableRules(std::string_view body);
// The body of PATCH /configs checked member by member against its schema (types,
// the texts of "mode", "log-level" and "find-process-mode", address prefixes,
// number ranges); the whole body is refused on the first bad member.
Result<nlohmann::json> CheckConfigPatch(std::string_view body);
// The body of PUT /configs: "path" and "payload", both optional texts.
struct ReloadRequest {
  std::string path;
  std::string payload;
};
Result<ReloadRequest> ParseReloadRequest(std::string_view body);
// A DoH GET's "dns" parameter (unpadded base64url) as the query's bytes.
Result<std::vector<uint8_t>> DecodeDohQuery(std::string_view param);
// The presentation text after a record's header fields.
std::string RecordData(std::string_view presentation);

}  // namespace core::route
