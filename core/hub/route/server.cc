// The control API's servers: the four slots, the router layout, the secret
// check, CORS, the WebSocket handshake and server frames.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/adapter/inbound/listen.h"
#include "core/common/json/json.h"
#include "core/common/net/websocket.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/keypair.h"
#include "core/component/ca/tls_config.h"
#include "core/component/ca/tls_openssl.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/engine/conn.h"
#include "core/common/network/socket.h"
#include "core/common/clock/clock.h"
#include "core/ntp/ntp.h"
#include "core/config/raw.h"
#include "core/constant/path.h"
#include "core/hub/route/internal.h"
#include "core/log/log.h"

namespace core::route {

using httpserver::Handler;
using httpserver::Request;
using httpserver::Response;

// ---- small shared pieces ----

bool safeEqual(std::string_view a, std::string_view b) {
  // Strings of different length are refused at once. For equal lengths the loop reads every byte
  // even after a difference, so the time taken does not tell where the first mismatch is; the
  // volatile accumulator keeps the compiler from ending the loop early.
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

Response JSONAnswer(int status, std::string json) {
  // The newline is part of the body, so Hello and Version, which build their text without this
  // function, add it themselves to match.
  json.push_back('\n');
  return Response::Text(status, std::move(json), "application/json");
}

Response ErrorAnswer(int status, std::string_view message) {
  json::Writer w;
  w.BeginObject().Member("message", message).EndObject();
  return JSONAnswer(status, w.Take());
}

// Makes a request target fit for the log by masking the token's value.
// "/logs?token=abc&level=info" becomes "/logs?token=***&level=info"; path, order and the other
// parameters stay as they came.
std::string RedactedTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = part.find('=');
    // The key is decoded before it is compared, so "%74oken=abc" is masked as well. A key that
    // can't be decoded has its value masked too, while a part without '=' is copied as it is.
    auto key = httpserver::Unescape(part.substr(0, eq), true);
    if (eq != std::string_view::npos && (!key || *key == "token")) {
      out.append(part.substr(0, eq + 1)).append("***");
    } else {
      out.append(part);
    }
    // With no further '&' the part above already took the rest of the query. An empty query, as in
    // "/x?", passes through the loop once and adds nothing.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Returns the path parameter decoded, or the raw text when its escapes are malformed, so a caller
// gets a string either way and is not told of the failure.
std::string getEscapeParam(const Request& req, std::string_view name) {
  std::string_view raw = req.Param(name);
  auto decoded = httpserver::Unescape(raw, false);
  return decoded ? *decoded : std::string(raw);
}

// Case counts here: "WebSocket" does not match, although wsCheck compares the same header without
// regard to case. Authorized uses this test to decide whether the token query parameter is looked
// at.
bool IsWebSocketRequest(const Request& req) {
  const std::string* up = req.Find("Upgrade");
  return up != nullptr && *up == "websocket";
}

// ---- CORS ----

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

bool OriginAllowed(const std::vector<std::string>& allowOrigins, std::string_view origin) {
  // No configured origins means that any origin is allowed. AllowsAllOrigins must treat the empty
  // list the same way, since ServeCors uses both.
  if (allowOrigins.empty()) return true;
  std::string o = Lower(origin);
  for (const std::string& entry : allowOrigins) {
    std::string e = Lower(entry);
    if (e == "*") return true;
    size_t star = e.find('*');
    if (star == std::string::npos) {
      if (e == o) return true;
      continue;
    }
    std::string_view prefix = std::string_view(e).substr(0, star);
    std::string_view suffix = std::string_view(e).substr(star + 1);
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", which has 3 characters where 4 are needed. It also keeps the subtraction for the
    // suffix position from wrapping below zero.
    if (o.size() >= prefix.size() + suffix.size() && o.compare(0, prefix.size(), prefix) == 0 &&
        o.compare(o.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

constexpr std::array<std::string_view, 5> kCorsMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// These names must stay in lower case, because HeaderList lowers the requested names before
// ServeCors looks them up here.
constexpr std::array<std::string_view, 3> kCorsHeaders = {"content-type", "authorization", "origin"};

bool AllowsAllOrigins(const std::vector<std::string>& origins) {
  if (origins.empty()) return true;
  return std::any_of(origins.begin(), origins.end(), [](const std::string& o) { return o == "*"; });
}

// Splits a comma-separated header list into trimmed lower-case names.
std::vector<std::string> HeaderList(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view part = v.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // Blank parts are dropped, so "Content-Type,, Authorization" gives two names and a trailing
    // comma does no harm.
    if (!part.empty()) out.push_back(Lower(part));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// `cors` and `next` belong to the server's handler, which outlives every request.
asio::awaitable<Response> ServeCors(const Cors& cors, const Handler& next, Request req) {
  const std::string* origin = req.Find("Origin");
  const std::string* wantMethod = req.Find("Access-Control-Request-Method");
  bool allowAll = AllowsAllOrigins(cors.AllowOrigins);
  // An OPTIONS request without Access-Control-Request-Method is no preflight and goes on to the
  // next handler like any other request.
  if (req.method == "OPTIONS" && wantMethod != nullptr) {
    // A preflight ends here, allowed or not.
    Response r = Response::Empty(204);
    // Vary is set before any check, so a refused preflight carries it too and caches keep the
    // answers of different origins apart. The status is 204 in both cases; a refusal shows only in
    // the missing Access-Control-Allow headers.
    r.headers.push_back({"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"});
    // This extends the Vary header through back(), so it has to follow that push directly, before
    // another header is added.
    if (cors.AllowPrivateNetwork) r.headers.back().value += ", Access-Control-Request-Private-Network";
    if (origin == nullptr || !OriginAllowed(cors.AllowOrigins, *origin)) co_return r;
    std::string method = *wantMethod;
    // The method is compared and answered in upper case: a request for "patch" is checked and
    // returned as "PATCH".
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    if (std::find(kCorsMethods.begin(), kCorsMethods.end(), method) == kCorsMethods.end()) co_return r;
    std::vector<std::string> headers;
    if (const std::string* h = req.Find("Access-Control-Request-Headers")) headers = HeaderList(*h);
    for (const std::string& h : headers) {
      // A single header outside the list refuses the whole preflight; the allowed ones are not
      // answered on their own.
      if (std::find(kCorsHeaders.begin(), kCorsHeaders.end(), h) == kCorsHeaders.end()) co_return r;
    }
    r.headers.push_back({"Access-Control-Allow-Origin", allowAll ? "*" : *origin});
    r.headers.push_back({"Access-Control-Allow-Methods", method});
    if (!headers.empty()) {
      std::string joined;
      for (const std::string& h : headers) joined += (joined.empty() ? "" : ", ") + h;
      r.headers.push_back({"Access-Control-Allow-Headers", joined});
    }
    const std::string* pna = req.Find("Access-Control-Request-Private-Network");
    if (cors.AllowPrivateNetwork && pna != nullptr && *pna == "true") {
      r.headers.push_back({"Access-Control-Allow-Private-Network", "true"});
    }
    // Lets the browser reuse this answer for 300 seconds before it sends another preflight.
    r.headers.push_back({"Access-Control-Max-Age", "300"});
    co_return r;
  }
  // The request goes on: what the answer needs of it is copied first.
  std::optional<std::string> allowOrigin;
  if (origin != nullptr && OriginAllowed(cors.AllowOrigins, *origin)) allowOrigin = allowAll ? "*" : *origin;
  Response r = co_await next(std::move(req));
  // Added whether or not the origin was allowed, because the answer differs by origin either way.
  r.headers.push_back({"Vary", "Origin"});
  if (allowOrigin) r.headers.push_back({"Access-Control-Allow-Origin", std::move(*allowOrigin)});
  co_return r;
}

}  // namespace

httpserver::Middleware CorsMiddleware(Cors cors) {
  // One immutable copy of the settings is shared by every handler that this middleware wraps.
  // ServeCors gets references into the closure below, not copies.
  auto shared = std::make_shared<const Cors>(std::move(cors));
  return [shared](Handler next) -> Handler {
    return [shared, next](Request&& req) { return ServeCors(*shared, next, std::move(req)); };
  };
}

// ---- the secret ----

bool Authorized(const Request& req, std::string_view secret) {
  // On a WebSocket request a non-empty token decides alone, and a wrong one is not made good by a
  // correct Authorization header. A missing or empty token falls through to the header. Browsers
  // can't set that header on a WebSocket, which is why the query is accepted there.
  if (IsWebSocketRequest(req)) {
    std::string token = req.Query("token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  const std::string* header = req.Find("Authorization");
  if (header == nullptr) return false;
  size_t space = header->find(' ');
  if (space == std::string::npos) return false;
  // The scheme is compared exactly, so "bearer" fails. Everything after the first space is the
  // secret, which may itself hold spaces: "Bearer a b" is checked as "a b".
  return std::string_view(*header).substr(0, space) == "Bearer" &&
         safeEqual(std::string_view(*header).substr(space + 1), secret);
}

httpserver::Middleware authentication(std::string secret) {  // NOLINT(readability-identifier-naming)
  auto shared = std::make_shared<const std::string>(std::move(secret));
  return [shared](Handler next) -> Handler {
    // This lambda is itself a coroutine: its captures live in the closure and not in the coroutine
    // frame, so the handler must stay alive until its answer is done. The request is taken by
    // value and lives in the frame.
    return [shared, next](Request req) -> asio::awaitable<Response> {
      if (!Authorized(req, *shared)) co_return ErrorAnswer(401, "Unauthorized");
      co_return co_await next(std::move(req));
    };
  };
}

// ---- WebSocket ----

std::optional<Response> wsCheck(const Request& req) {
  // An empty result means the handshake may go on; otherwise the caller gets the answer to send.
  // The checks run in a fixed order and the first failure sets the status and text.
  auto refuse = [](int status, std::string text) { return Response::Text(status, std::move(text)); };
  if (req.method != "GET") return refuse(405, "handshake error: bad HTTP request method");
  // The version is held as one number, so 11 stands for HTTP/1.1 and 20 for HTTP/2, which the last
  // check below turns away.
  if (req.version < 11) return refuse(505, "handshake error: bad HTTP protocol version");
  if (req.authority.empty()) return refuse(400, "handshake error: bad Host header");
  const std::string* up = req.Find("Upgrade");
  if (up == nullptr || !EqualFold(*up, "websocket")) return refuse(400, "handshake error: bad Upgrade header");
  const std::string* conn = req.Find("Connection");
  // The header may be a list such as "keep-alive, Upgrade", hence the search within it; the exact
  // comparison first saves the lower-casing in the common case.
  if (conn == nullptr || (*conn != "Upgrade" && Lower(*conn).find("upgrade") == std::string::npos)) {
    return refuse(400, "handshake error: bad Connection header");
  }
  const std::string* key = req.Find("Sec-WebSocket-Key");
  // The key is 16 bytes in base64, which is always 24 characters: 16 bytes make 6 groups of 4.
  // Only the length is tested here, not whether the text decodes.
  if (key == nullptr || key->size() != 24) return refuse(400, "handshake error: bad Sec-WebSocket-Key header");
  const std::string* version = req.Find("Sec-WebSocket-Version");
  if (version == nullptr || *version != "13") {
    // A missing version is a bad request (400). A different one gets 426 together with the version
    // that is supported, so the client can try again with 13.
    Response r = refuse(version == nullptr ? 400 : 426, "handshake error: bad Sec-WebSocket-Version header");
    if (version != nullptr) r.headers.push_back({"Sec-WebSocket-Version", "13"});
    return r;
  }
  // Comes last, so a malformed handshake over HTTP/2 is told its own error first. A WebSocket here
  // takes over the whole connection, which an HTTP/2 connection shares among its streams.
  if (req.version >= 20) return refuse(500, "connection takeover is not supported on HTTP/2");
  return std::nullopt;
}

// Builds the complete raw answer, including the blank line that ends the head, so the first frame
// can follow directly. The key should have passed wsCheck.
std::string wsHandshakeReply(std::string_view key) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: ";
  out += net::GetWebSocketSecAccept(key);
  out += "\r\nUpgrade: websocket\r\n\r\n";
  return out;
}

// Writes the head of a single unfragmented frame and returns how many bytes of out it used: 2, 4
// or 10. The top bit 0x80 marks the final fragment, so the opcode must stay below 16. The mask bit
// stays clear, as servers send unmasked frames.
size_t wsFrameHeader(uint8_t opcode, uint64_t length, uint8_t out[10]) {
  out[0] = 0x80 | opcode;
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length < 65536) {
    // 126 announces a 16-bit length, high byte first: 300 is 0x012C and gives 126, 0x01, 0x2C. The
    // cast drops the upper bits that the shift leaves in place.
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  // Eight bytes, highest first, with shifts from 56 down to 0. For 65536 only i = 5 (shift 16)
  // gives a 1, so the bytes are 0 0 0 0 0 1 0 0.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

// ---- the router ----

namespace {

std::mutex gUiMu;
std::string gUiPath;

// Returns a copy, so the lock is not held while a router is built or a file is served.
std::string UIPath() {
  std::lock_guard l(gUiMu);
  return gUiPath;
}

// Both answers never change: written once (as JSONAnswer writes them).
Response Hello(const Request&) {
  // The string is never freed, so no destructor can take it away at exit while a request is still
  // being answered. C++ guarantees that concurrent first calls run the initializer once.
  static const std::string* text = [] {
    json::Writer w;
    w.BeginObject().Member("hello", std::string_view("pendrel")).EndObject();
    return new std::string(w.Take() + "\n");
  }();
  return Response::Text(200, *text, "application/json");
}

Response Version(const Request&) {
  static const std::string* text = [] {
    json::Writer w;
    w.BeginObject().Member("quorl", true).Member("version", config::kCoreVersion).EndObject();
    return new std::string(w.Take() + "\n");
  }();
  return Response::Text(200, *text, "application/json");
}

// Wraps a plain function as a handler. The function runs to its end without suspending, so a slow
// one would hold the executor's thread.
Handler Sync(Response (*fn)(const Request&)) {
  return [fn](Request req) -> asio::awaitable<Response> { co_return fn(req); };
}

// A text page of heap figures and threads.
Response Profile(const Request&) {
  struct mallinfo2 mi = ::mallinfo2();
  std::ostringstream out;
  out << "heap arena bytes: " << mi.arena << "\n"
      << "heap mmap bytes: " << mi.hblkhd << "\n"
      << "heap in use bytes: " << mi.uordblks << "\n"
      << "heap free bytes: " << mi.fordblks << "\n"
      << "heap releasable bytes: " << mi.keepcost << "\n";
  // If this file can't be opened, the loop ends at once and the page simply lacks the two lines.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 looks only at the start of the line, so this is a prefix test that
    // does not search further.
    if (line.rfind("Threads:", 0) == 0 || line.rfind("VmRSS:", 0) == 0) out << line << "\n";
  }
  return Response::Text(200, out.str());
}

// Asks the allocator to give free heap memory back to the system and answers 200 whether or not
// anything was released.
Response FreeMemory(const Request&) {
  ::malloc_trim(0);
  return Response::Empty(200);
}

// Files of the dashboard folder; nothing outside it.
Response ServeUI(const Request& req, const std::string& folder) {
  std::string_view rest = req.Param("*");
  // Decoding comes before the path is split, so "%2e%2e/x" is already "../x" when the names are
  // checked below, and ends in 404.
  auto decoded = httpserver::Unescape(rest, false);
  if (!decoded) return Response::Text(400, "400 bad request\n");
  std::filesystem::path rel;
  for (const auto& part : std::filesystem::path(*decoded)) {
    std::string p = part.string();
    // Skipping "/" matters: appending an absolute path to a filesystem path replaces it, so base /
    // "/etc" would be "/etc". The relative path is therefore rebuilt from single names.
    if (p == "/" || p.empty() || p == ".") continue;
    if (p == ".." || p.find('\0') != std::string::npos) return Response::Text(404, "404 page not found\n");
    rel /= part;
  }
  std::error_code ec;
  std::filesystem::path base = std::filesystem::weakly_canonical(folder, ec);
  std::filesystem::path full = base / rel;
  // A folder stands for its index.html, which is how a request for "/ui/" itself finds a page.
  if (std::filesystem::is_directory(full, ec)) full /= "index.html";
  std::filesystem::path real = std::filesystem::weakly_canonical(full, ec);
  // Both paths have their symbolic links resolved and are compared name by name; all of base must
  // be a prefix of the file's path. A link leading out of the folder fails here, and so does
  // "/srv/ui2" against "/srv/ui", which a comparison of characters would let through.
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (ec || b != base.end() || !std::filesystem::is_regular_file(real, ec)) {
    return Response::Text(404, "404 page not found\n");
  }
  std::ifstream in(real, std::ios::binary);
  // The whole file is read into memory before the answer starts.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string ext = real.extension().string();
  // The fallback for extensions not listed below. The comparison is case-sensitive, so "A.PNG" is
  // sent with this type.
  std::string type = "application/octet-stream";
  if (ext == ".html" || ext == ".htm") type = "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") type = "text/javascript; charset=utf-8";
  if (ext == ".css") type = "text/css; charset=utf-8";
  if (ext == ".json") type = "application/json";
  if (ext == ".svg") type = "image/svg+xml";
  if (ext == ".png") type = "image/png";
  if (ext == ".txt") type = "text/plain; charset=utf-8";
  return Response::Text(200, std::move(body), type);
}

// Bodies past the server's bound.
httpserver::Middleware BodyBound() {
  return [](Handler next) -> Handler {
    return [next](Request req) -> asio::awaitable<Response> {
      // Answered before the request reaches any route. The bound itself is maxBodySize in
      // ServerOptions.
      if (req.bodyError) co_return ErrorAnswer(413, "request body too large");
      // Tested first so that the masked target is built only when debug lines are really written.
      if (log::Enabled(log::LogLevel::Debug)) {
        log::Debugln("[API] %s %s", req.method, RedactedTarget(req.target));
      }
      co_return co_await next(std::move(req));
    };
  };
}

}  // namespace

// Builds the complete route tree for one server, with the secret and folder copied into the
// handlers, so later changes need a new router. The secret check sits on the mounted muxes, not on
// the root: a preflight, which browsers send without an Authorization header, is answered by
// ServeCors before it, and routes added to the root directly are not asked for the secret.
httpserver::Handler router(bool isDebug, const std::string& secret, const std::string& dohServer,
                           const std::vector<std::string>& allowOrigins, bool allowPrivateNetwork) {
  httpserver::Mux root;
  root.Use(BodyBound());
  root.Use(CorsMiddleware(Cors{allowOrigins, allowPrivateNetwork}));
  if (isDebug) {
    httpserver::Mux debug;
    // An empty secret means that no check is installed at all, here and for the API below.
    if (!secret.empty()) debug.Use(authentication(secret));
    debug.Handle("PUT", "/gc", Sync(&FreeMemory));
    debug.Handle("GET", "/pprof", Sync(&Profile));
    debug.Handle("GET", "/pprof/*", Sync(&Profile));
    root.Mount("/debug", std::move(debug));
  }
  httpserver::Mux api;
  if (!secret.empty()) api.Use(authentication(secret));
  api.Handle("GET", "/", Sync(&Hello));
  api.Handle("GET", "/version", Sync(&Version));
  AddStreamRoutes(api, secret);
  AddConfigRoutes(api);
  AddProxyRoutes(api);
  AddStorageRoutes(api);
  AddUpgradeRoutes(api);
  std::string ui = UIPath();
  if (!ui.empty()) {
    // Redirects to the form with a slash, because relative links on the page resolve against it:
    // "app.js" seen from "/ui" would be "/app.js", but from "/ui/" it is "/ui/app.js".
    root.Handle("GET", "/ui", [](Request) -> asio::awaitable<Response> {
      Response r = Response::Empty(307);
      r.headers.push_back({"Location", "/ui/"});
      co_return r;
    });
    root.Handle("GET", "/ui/*", [ui](Request req) -> asio::awaitable<Response> { co_return ServeUI(req, ui); });
  }
  if (!dohServer.empty() && dohServer.front() == '/') {
    // Has to run after all API routes are added and before api is moved away below. On a clash the
    // API keeps the path and only the DoH route is left out.
    if (api.Matches(dohServer)) {
      log::Errorln("[API] external-doh-server %s lies under an API path; not mounted", dohServer);
    } else {
      root.Any(dohServer, ServeDoH);
    }
  }
  // Moves the mux, so nothing may be added to or asked of api after this.
  root.Mount("/", std::move(api));
  return root.AsHandler();
}

// Routers copy the folder when they are built, so a change shows only in servers created
// afterwards: call this before ReCreateServer.
void SetUIPath(std::string folder) {
  std::lock_guard l(gUiMu);
  gUiPath = std::move(folder);
}

// ---- the slots ----

Result<std::string> PipeSocketPath(std::string_view pipeAddr) {
  // Maps a Windows pipe address to a Unix socket path. With XDG_RUNTIME_DIR set to /run/user/1000,
  // the pipe name "core" becomes /run/user/1000/pipe/core. An address shorter than the prefix
  // fails the comparison without an out-of-range error.
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (pipeAddr.substr(0, kPrefix.size()) != kPrefix) {
    return Errorf("windows namedpipe must start with \"\\\\.\\pipe\\\"");
  }
  std::string_view name = pipeAddr.substr(kPrefix.size());
  // The name must be a single path element, or the socket could land outside the "pipe" folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Errorf("pipe name must be one path element: %s", std::string(name));
  }
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored and the home folder is used instead.
  std::string base = runtimeDir != nullptr && runtimeDir[0] == '/' ? runtimeDir : constant::Path().HomeDir();
  return (std::filesystem::path(base) / "pipe" / std::string(name)).string();
}

namespace {

// The values index the arrays in Slots, so they must stay consecutive from 0 and match the array
// size of 4.
enum Kind { kTCP = 0, kTLS = 1, kUnix = 2, kPipe = 3 };

struct Slot {
  // Null when no server of this kind is installed.
  std::shared_ptr<httpserver::Server> server;
};

// Re-creations of one kind run one after another, in the order asked for:
// each kind has a strand with a queue of settings and one task draining it.
struct Lane {
  // Empty until the first ReCreateServer call, which makes the strand from the runtime's executor.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::deque<std::shared_ptr<const Config>> queue;  // under Slots::mu
  // True while a Drain task is responsible for the queue. ReCreateServer sets it, and Drain clears
  // it only under the lock that showed it an empty queue.
  bool draining = false;                           // under Slots::mu
};

// The state shared by ReCreateServer, the Drain tasks and Shutdown. The mutex is held only for
// short copies and moves, never across a co_await.
struct Slots {
  std::mutex mu;
  std::array<Slot, 4> slots;
  std::array<Lane, 4> lanes;
  // Kept to notice a changed secret. It starts empty, so a first configuration without a secret
  // counts as unchanged.
  std::string lastSecret;
};

Slots& GetSlots() {
  // Never deleted, so tasks still running at exit keep valid references to the slots and lanes.
  static auto* s = new Slots();
  return *s;
}

httpserver::Options ServerOptions() {
  httpserver::Options o;
  // 16 << 20 is 16,777,216 bytes, or 16 MiB.
  o.maxBodySize = 16 << 20;
  o.maxConnections = 1024;
  o.idleTimeout = std::chrono::seconds(120);
  // Also used as the limit for the TLS handshake, which StartTLS reads back from the server's
  // options.
  o.headerTimeout = std::chrono::seconds(30);
  o.bodyTimeout = std::chrono::seconds(60);
  o.writeTimeout = std::chrono::seconds(30);
  return o;
}

// Closes the kind's server; done when its address is free again.
asio::awaitable<void> CloseSlot(Kind kind) {
  std::shared_ptr<httpserver::Server> old;
  {
    std::lock_guard l(GetSlots().mu);
    // The server is moved out under the lock and closed after it is released, since a mutex must
    // not stay locked while the coroutine is suspended. The move leaves the slot null, so Shutdown
    // won't find the same server again.
    old = std::move(GetSlots().slots[kind].server);
  }
  if (old) co_await old->AbortNow();
}

// Makes the folders of a socket path; the last one with `mode`.
Error MakeParents(const std::string& path, mode_t mode) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // A folder that already exists keeps its mode; only one created here is changed.
  if (std::filesystem::is_directory(parent, ec)) return {};
  std::filesystem::create_directories(parent, ec);
  if (ec) return Errorf("mkdir %s: %s", parent.string(), ec.message());
  // Set explicitly because the mode of a newly created folder depends on the process's umask.
  if (::chmod(parent.c_str(), mode) != 0) return Errorf("chmod %s: %s", parent.string(), std::strerror(errno));
  return {};
}

Result<asio::ip::tcp::endpoint> TCPEndpoint(const std::string& addr) {
  auto resolved = inbound::preResolve("tcp", addr);
  if (!resolved) return resolved.error();
  auto hp = netip::SplitHostPort(*resolved);
  if (!hp) return Errorf("listen tcp %s: missing port in address", addr);
  char* end = nullptr;
  unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
  // strtoul stops at the first character that is no digit, so *end must be the terminator: "90x"
  // is refused. An empty port would pass that test, hence the separate check, and 70000 fails the
  // upper bound.
  if (hp->port.empty() || *end != '\0' || port > 65535) return Errorf("listen tcp %s: invalid port", addr);
  // An empty host, as in ":9090", listens on the IPv6 any-address. Otherwise the host must be a
  // literal address by now, because make_address does no name lookup.
  asio::ip::address ip = asio::ip::address_v6::any();
  if (!hp->host.empty()) {
    boost::system::error_code ec;
    ip = asio::ip::make_address(hp->host, ec);
    if (ec) return Errorf("invalid network address: %s", addr);
  }
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// The last step of a start: the server must already be listening. The slot takes a strong
// reference, which CloseSlot or Shutdown later takes out again.
void Install(Kind kind, const std::shared_ptr<httpserver::Server>& server, const char* serveErrorLine) {
  {
    std::lock_guard l(GetSlots().mu);
    GetSlots().slots[kind].server = server;
  }
  // Null stands for a kind that ends silently, as StartTCP asks. It needs its own case because a
  // std::string can't be built from a null pointer.
  std::string line = serveErrorLine == nullptr ? std::string() : std::string(serveErrorLine);
  asio::co_spawn(server->Executor(), server->Serve(), [line](std::exception_ptr) {
    // A server only ends by being closed; the kinds with a line say so.
    if (!line.empty()) log::Errorln(line, "use of closed network connection");
  });
}

asio::awaitable<void> StartTCP(const Config& cfg) {
  // The old server goes first because the new one often wants the same address. If the start then
  // fails, this kind stays down until the next ReCreateServer.
  co_await CloseSlot(kTCP);
  // An empty address switches the kind off: the old server is closed and none follows.
  if (cfg.Addr.empty()) co_return;
  auto ep = TCPEndpoint(cfg.Addr);
  auto server = httpserver::Server::Create(runtime::GetExecutor(),
                                           router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors.AllowOrigins,
                                                  cfg.Cors.AllowPrivateNetwork),
                                           ServerOptions());
  Error err = ep ? server->Listen(*ep) : ep.error();
  if (err) {
    log::Errorln("External controller listen error: %s", err);
    co_return;
  }
  if (cfg.Secret.empty()) log::Warnln("[API] the REST API at %s has no secret: anyone who can reach it can steer the core", cfg.Addr);
  // Asked of the socket and not taken from the settings, so with port 0 the log shows the port the
  // system chose.
  auto local = server->LocalEndpoint();
  log::Infoln("RESTful API listening at: %s", netip::JoinHostPort(local.address().to_string(), std::to_string(local.port())));
  Install(kTCP, server, nullptr);
}

// ---- TLS ----

using TLSStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Copies bytes from one stream to the other until either fails.
template <class From, class To>
asio::awaitable<void> Copy(From& from, To& to) {
  // as_tuple returns errors as values instead of throwing them, so the loop just ends and the
  // callers go on to their shutdown steps.
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    // Writes all n bytes before the next read, so a slow receiver holds back the sender and no
    // more than one buffer is kept.
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
    if (wec) break;
  }
}

// The client's side ended: the plain side is half-closed.
asio::awaitable<void> PumpFromTLS(std::shared_ptr<TLSStream> tls, std::shared_ptr<httpserver::Socket> plain) {
  co_await Copy(*tls, *plain);
  boost::system::error_code ignored;
  // Only the sending half is shut: the HTTP server sees the end of the requests but can still send
  // the rest of its answer through PumpToTLS.
  plain->shutdown(asio::socket_base::shutdown_send, ignored);
}

// The server's side ended: the TLS connection closes (no close_notify wait).
asio::awaitable<void> PumpToTLS(std::shared_ptr<TLSStream> tls, std::shared_ptr<httpserver::Socket> plain) {
  co_await Copy(*plain, *tls);
  boost::system::error_code ignored;
  // Closing the client's socket also ends the read that PumpFromTLS may be waiting on. Both pumps
  // then return and drop their references, which frees the stream and the socket.
  tls->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  tls->lowest_layer().close(ignored);
  plain->close(ignored);
}

// One accepted TLS connection: the handshake within the server's head
// deadline, then a socket pair whose one end the HTTP server serves as a plain
// connection (HTTP/2 after ALPN "h2": the client's preface says so) and whose
// other end is pumped to and from the TLS stream. A connection taken over for
// a WebSocket keeps its pumps.
asio::awaitable<void> ServeTLS(std::weak_ptr<httpserver::Server> weak, std::shared_ptr<asio::ssl::context> ctx,
                               int fd, std::chrono::nanoseconds handshakeTimeout) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket tcp(ex);
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // assign needs the address family, hence the getsockname call above. Until it succeeds the
  // descriptor belongs to this coroutine and is closed by hand; afterwards the socket owns it.
  tcp.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  auto tls = std::make_shared<TLSStream>(std::move(tcp), *ctx);
  asio::steady_timer deadline(ex);
  deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshakeTimeout));
  // When the time is up, closing the socket makes the pending handshake fail. The lambda holds the
  // stream, so it is still there if the timer fires late; a cancelled timer arrives with an error
  // and does nothing.
  deadline.async_wait([tls](const boost::system::error_code& e) {
    if (e) return;
    boost::system::error_code ignored;
    tls->lowest_layer().close(ignored);
  });
  auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kAwait);
  deadline.cancel();
  // The connection holds the server only weakly during the handshake. If the server was closed
  // meanwhile, the client is dropped here.
  auto server = weak.lock();
  if (hec || !server) co_return;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) co_return;
  // sv[1] stays with the pumps and sv[0] goes to the HTTP server, which sees plain bytes.
  auto outer = std::make_shared<httpserver::Socket>(ex);
  outer->assign(asio::generic::stream_protocol(AF_UNIX, 0), sv[1], ec);
  // The server's end gets a strand of its own, apart from the one the pumps run on.
  httpserver::Socket inner(asio::make_strand(runtime::GetExecutor()));
  inner.assign(asio::generic::stream_protocol(AF_UNIX, 0), sv[0], ec);
  // Both pumps run on this connection's strand. They use the same TLS stream at once, one reading
  // and one writing, and asio's SSL stream is not safe to use from several threads without one.
  asio::co_spawn(ex, PumpFromTLS(tls, outer), asio::detached);
  asio::co_spawn(ex, PumpToTLS(tls, outer), asio::detached);
  server->ServeConnection(std::move(inner));
}

// Copies the engine's TLS connection to the plain side until either ends: the
// client's end half-closes the plain side, the server's end closes both.
asio::awaitable<void> PumpFromEngine(tls::engine::ConnPtr tls, std::shared_ptr<httpserver::Socket> plain) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await tls->Read(buf);
    // Data is passed on before the error is looked at, since a read can bring the last bytes
    // together with the end of the stream.
    if (r.n > 0) {
      auto [wec, wn] = co_await asio::async_write(*plain, asio::buffer(buf.data(), r.n), kAwait);
      if (wec) break;
    }
    if (r.err) break;
  }
  boost::system::error_code ignored;
  plain->shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> PumpToEngine(tls::engine::ConnPtr tls, std::shared_ptr<httpserver::Socket> plain) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await plain->async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    // Only the n bytes just read are handed over, not the whole buffer.
    auto w = co_await tls->Write(std::span<const uint8_t>(buf.data(), n));
    if (w.err) break;
  }
  tls->Close();
  boost::system::error_code ignored;
  plain->close(ignored);
}

// The same over the engine's server, for a listener with ECH keys: the engine
// opens the encrypted hellos.
asio::awaitable<void> ServeEngineTLS(std::weak_ptr<httpserver::Server> weak,
                                     std::shared_ptr<const ca::ServerTLSConfig> cfg, int fd,
                                     std::chrono::nanoseconds handshakeTimeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket tcp(ex);
  boost::system::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  // From here raw owns the socket, and the failure paths close it through raw. The deadline set
  // next is a fixed point in time, so it is lifted after the handshake; otherwise it would cut off
  // a long-lived connection.
  network::ConnPtr raw = network::TCPConn::New(std::move(tcp));
  (void)raw->SetDeadline(clock::Now() + std::chrono::duration_cast<clock::Duration>(handshakeTimeout));
  Context hctx = Background();  // named: a temporary in a co_await is destroyed twice by g++ 12
  auto tc = co_await tls::engine::Server(hctx, raw, cfg);
  auto server = weak.lock();
  if (!tc.ok() || !server) {
    raw->Close();
    co_return;
  }
  (void)raw->SetDeadline(network::kNoDeadline);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    raw->Close();
    co_return;
  }
  auto outer = std::make_shared<httpserver::Socket>(ex);
  outer->assign(asio::generic::stream_protocol(AF_UNIX, 0), sv[1], ec);
  httpserver::Socket inner(asio::make_strand(runtime::GetExecutor()));
  inner.assign(asio::generic::stream_protocol(AF_UNIX, 0), sv[0], ec);
  asio::co_spawn(ex, PumpFromEngine(*tc, outer), asio::detached);
  asio::co_spawn(ex, PumpToEngine(*tc, outer), asio::detached);
  server->ServeConnection(std::move(inner));
}

asio::awaitable<void> StartTLS(const Config& cfg) {
  co_await CloseSlot(kTLS);
  if (cfg.TLSAddr.empty()) co_return;
  constexpr const char* kListenLine = "External controller tls listen error: %s";
  // The key pair is loaded before the port is opened, so a bad certificate is reported without
  // ever listening.
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) {
    log::Errorln(kListenLine, loader.error());
    co_return;
  }
  auto ep = TCPEndpoint(cfg.TLSAddr);
  auto server = httpserver::Server::Create(runtime::GetExecutor(),
                                           router(cfg.IsDebug, cfg.Secret, cfg.DohServer, cfg.Cors.AllowOrigins,
                                                  cfg.Cors.AllowPrivateNetwork),
                                           ServerOptions());
  Error err = ep ? server->Listen(*ep) : ep.error();
  if (err) {
    log::Errorln(kListenLine, err);
    co_return;
  }
  auto local = server->LocalEndpoint();
  log::Infoln("RESTful API tls listening at: %s",
              netip::JoinHostPort(local.address().to_string(), std::to_string(local.port())));
  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->NextProtos = {"h2", "http/1.1"};
  tls->GetCertificate = *loader;
  tls->Time = [] { return ntp::Now(); };
  tls->ClientAuth = ca::ClientAuthTypeFromString(cfg.ClientAuthType);
  // A client certificate file without a mode asks for the strictest one: clients must present a
  // certificate and it is verified. A mode that was chosen explicitly is kept.
  if (!cfg.ClientAuthCert.empty() && tls->ClientAuth == ca::ClientAuthType::NoClientCert) {
    tls->ClientAuth = ca::ClientAuthType::RequireAndVerifyClientCert;
  }
  // Only these two modes verify certificates and so need the CA pool; in the others ClientAuthCert
  // is not read.
  if (tls->ClientAuth == ca::ClientAuthType::VerifyClientCertIfGiven ||
      tls->ClientAuth == ca::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) {
      // The server goes with its listener: the address is free again.
      log::Errorln(kListenLine, pool.error());
      co_return;
    }
    tls->ClientCAs = *pool;
  }
  if (!cfg.EchKey.empty()) {
    // With ECH keys the engine's server takes the handshakes.
    if (Error e = ech::LoadECHKey(cfg.EchKey, *tls)) {
      log::Errorln("External controller tls serve error: %s", e);
      co_return;
    }
    // The hook is stored in the server, so a strong reference here would make the server keep
    // itself alive.
    std::weak_ptr<httpserver::Server> weak = server;
    auto timeout = server->GetOptions().headerTimeout;
    std::shared_ptr<const ca::ServerTLSConfig> engineCfg = tls;
    // Set before Install starts Serve, so that accepted connections go through the handshake. Each
    // descriptor is handed to a task on its own strand, and a slow client doesn't delay the next
    // accept.
    server->SetAcceptHook([weak, engineCfg, timeout](int fd) {
      asio::co_spawn(asio::make_strand(runtime::GetExecutor()), ServeEngineTLS(weak, engineCfg, fd, timeout),
                     asio::detached);
    });
    if (cfg.Secret.empty()) {
      log::Warnln("[API] the REST API at %s has no secret: anyone who can reach it can steer the core", cfg.TLSAddr);
    }
    Install(kTLS, server, "External controller tls serve error: %s");
    co_return;
  }
  auto ctx = ca::NewServerContext(tls);
  if (!ctx) {
    log::Errorln(kListenLine, ctx.error());
    co_return;
  }
  // release() gives up ownership of the native context, and the asio context frees it from now on.
  // It is shared by all handshakes and lives until the hook and the last of them are gone.
  auto asioCtx = std::make_shared<asio::ssl::context>(ctx->release());
  std::weak_ptr<httpserver::Server> weak = server;
  auto timeout = server->GetOptions().headerTimeout;
  server->SetAcceptHook([weak, asioCtx, timeout](int fd) {
    asio::co_spawn(asio::make_strand(runtime::GetExecutor()), ServeTLS(weak, asioCtx, fd, timeout), asio::detached);
  });
  if (cfg.Secret.empty()) {
    log::Warnln("[API] the REST API at %s has no secret: anyone who can reach it can steer the core", cfg.TLSAddr);
  }
  // Reached only when every step above has succeeded. An earlier return leaves the slot empty and
  // drops the server.
  Install(kTLS, server, "External controller tls serve error: %s");
}

asio::awaitable<void> StartSocket(Kind kind, const Config& cfg) {
  co_await CloseSlot(kind);
  const std::string& addr = kind == kUnix ? cfg.UnixAddr : cfg.PipeAddr;
  if (addr.empty()) co_return;
  const char* listenLine = kind == kUnix ? "External controller unix listen error: %s" : "External controller pipe listen error: %s";
  std::string path;
  if (kind == kUnix) {
    // A configured Unix path is resolved and must pass IsSafePath, whereas a pipe path is built by
    // PipeSocketPath from a single name.
    path = constant::Path().Resolve(addr);
    if (!constant::Path().IsSafePath(path)) {
      log::Errorln(listenLine, constant::Path().ErrNotSafePath(path));
      co_return;
    }
    if (Error e = MakeParents(path, 0755)) {
      log::Errorln(listenLine, e);
      co_return;
    }
  } else {
    auto mapped = PipeSocketPath(addr);
    if (!mapped) {
      log::Errorln(listenLine, mapped.error());
      co_return;
    }
    path = *mapped;
    // A pipe folder created here is open to its owner only, while the parent of a Unix socket gets
    // 0755.
    if (Error e = MakeParents(path, 0700)) {
      log::Errorln(listenLine, e);
      co_return;
    }
  }
  auto fd = inbound::ListenNamedPipeFd(path);
  if (!fd) {
    log::Errorln(listenLine, fd.error());
    co_return;
  }
  // The empty string passed in place of cfg.Secret makes router leave out the authentication
  // middleware, so requests over these two kinds are not asked for the secret.
  auto server = httpserver::Server::Create(
      runtime::GetExecutor(), router(cfg.IsDebug, "", cfg.DohServer, cfg.Cors.AllowOrigins, cfg.Cors.AllowPrivateNetwork),
      ServerOptions());
  if (Error e = server->Adopt(*fd)) {
    log::Errorln(listenLine, e);
    co_return;
  }
  log::Infoln(kind == kUnix ? "RESTful API unix listening at: %s" : "RESTful API pipe listening at: %s", path);
  Install(kind, server,
          kind == kUnix ? "External controller unix serve error: %s" : "External controller pipe serve error: %s");
}

asio::awaitable<void> Start(Kind kind, const Config& cfg) {
  switch (kind) {
    case kTCP:
      co_await StartTCP(cfg);
      break;
    case kTLS:
      co_await StartTLS(cfg);
      break;
    // Covers kUnix and kPipe, which differ only in path, folder mode and log lines.
    default:
      co_await StartSocket(kind, cfg);
  }
}

// Runs on the kind's strand until its queue is empty.
asio::awaitable<void> Drain(Kind kind) {
  Lane& lane = GetSlots().lanes[kind];
  for (;;) {
    std::shared_ptr<const Config> cfg;
    {
      // Finding the queue empty and clearing draining happen under one lock. A configuration
      // pushed before is seen here, and one pushed after finds draining false and starts a new
      // task, so none is left waiting.
      std::lock_guard l(GetSlots().mu);
      if (lane.queue.empty()) {
        lane.draining = false;
        break;
      }
      // This reference keeps the configuration alive while Start, which takes it by reference, is
      // suspended.
      cfg = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    // An exception leaving this loop would end the task with draining still true, and later
    // configurations of this kind would be queued but never applied.
    try {
      co_await Start(kind, *cfg);
    } catch (const std::exception& e) {
      log::Errorln("[API] re-creating a controller server failed: %s", e.what());
    }
  }
}

}  // namespace

// Only queues the work and returns, so the new servers are not yet listening when the caller goes
// on. The four lanes share one immutable copy of the settings, and the caller's object may change
// or go away at once.
void ReCreateServer(const Config& cfg) {
  auto shared = std::make_shared<const Config>(cfg);
  auto& s = GetSlots();
  bool secretChanged = false;
  {
    std::lock_guard l(s.mu);
    for (Lane& lane : s.lanes) {
      if (!lane.strand) lane.strand.emplace(asio::make_strand(runtime::GetExecutor()));
    }
    secretChanged = s.lastSecret != cfg.Secret;
    s.lastSecret = cfg.Secret;
  }
  // Called after the lock is released, and before the servers are re-created, so streams are dealt
  // with without waiting for the lanes.
  if (secretChanged) CloseStreamsNotUnder(cfg.Secret);
  for (Kind kind : {kTCP, kTLS, kUnix, kPipe}) {
    Lane& lane = s.lanes[kind];
    std::lock_guard l(s.mu);
    lane.queue.push_back(shared);
    // The running Drain will reach the new entry. After two quick calls with A and then B, the
    // second only queues, and the one task applies A, then B.
    if (lane.draining) continue;
    lane.draining = true;
    asio::co_spawn(*lane.strand, Drain(kind), asio::detached);
  }
}

// A plain function can't await, so it uses Abort where CloseSlot awaits AbortNow. Each server is
// taken out under the lock and aborted outside it; an empty slot is skipped, so a second call
// finds nothing to do.
void Shutdown() {
  for (Kind k : {kTCP, kTLS, kUnix, kPipe}) {
    std::shared_ptr<httpserver::Server> old;
    {
      std::lock_guard l(GetSlots().mu);
      old = std::move(GetSlots().slots[k].server);
    }
    if (old) old->Abort();
  }
}

}  // namespace core::route
