// A small HTTP server on Boost.Asio coroutines: HTTP/1.0 and HTTP/1.1 with
// persistent connections (Boost.Beast), and clear-text HTTP/2 with prior
// knowledge (nghttp2) on the same listener, chosen by the client's first bytes.
// Requests are read whole (up to a body bound) and handed to one Handler; a
// Router picks a handler by the first path segment, a Mux by method and path
// pattern. A server listens on a TCP address or serves a listening socket it
// is given (a Unix-domain one, say). An answer may stream its body (written
// and flushed piece by piece) or, on HTTP/1.1, take the connection over
// (a WebSocket upgrade). Shutdown is graceful:
// the listener closes, HTTP/1.x connections finish the request they serve,
// HTTP/2 connections send GOAWAY and finish their open streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::httpserver {

namespace asio = boost::asio;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: the HTTP/1.x request target or the HTTP/2 :path
  std::string path;    // the target's path, without the query
  int version = 11;    // 10, 11 or 20
  // The authority the client addressed: the Host header, or HTTP/2's
  // :authority (its Host header when it sent none). Empty when absent.
  std::string authority;
  std::vector<Header> headers;
  std::string body;
  // Set when the body could not be read whole (too large, broken off); `body`
  // then holds what was read.
  Error bodyError;
  // The path parameters a Mux pattern captured ("{id}" segments, "*" rest),
  // as they stand in the path (not percent-decoded).
  std::map<std::string, std::string, std::less<>> params;
  // What the connection was given to ServeConnection with (null otherwise).
  std::shared_ptr<void> connTag;
  // HTTP/3: the head came in 0-RTT data, which may be a replay; a handler that must
  // not act twice answers 425 (Too Early), and the client sends it again in 1-RTT.
  bool early = false;

  // The query's parameter of that name, percent-decoded ("+" is a space);
  // empty when absent.
  std::string Query(std::string_view name) const;
  // The path parameter of that name, or empty.
  std::string_view Param(std::string_view name) const;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* Find(std::string_view name) const;
};

// The body of a streamed answer, written piece by piece.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Writes one piece and flushes it. False once the client has gone, the
  // server was aborted, or the write stalled past Options::streamWriteTimeout;
  // the stream should end then.
  virtual asio::awaitable<bool> Write(std::string_view piece) = 0;
};

using Socket = asio::generic::stream_protocol::socket;

// An HTTP/1.1 connection handed over by the server: the socket and the bytes
// the client sent past the request that asked for it. No deadline is armed.
struct TakenConnection {
  Socket socket;
  std::string buffered;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is added by the server
  std::string body;
  // When set, the body is not `body`: after the head (chunked on HTTP/1.1)
  // `stream` writes it and the answer ends when it returns. The connection has
  // no read or idle deadline meanwhile.
  std::function<asio::awaitable<void>(BodyStream&)> stream;
  // When set, the server writes nothing and hands the connection over; the
  // function owns it from then on (it runs on the connection's strand and no
  // longer counts as one of the server's connections, so it outlives the
  // server). On HTTP/2, where a connection cannot be taken, the answer is a
  // 500 with the reason as its text.
  std::function<asio::awaitable<void>(TakenConnection)> takeover;

  // A reply with a body and a Content-Type.
  static Response Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // A reply with no body and no Content-Type.
  static Response Empty(int status);
};

using Handler = std::function<asio::awaitable<Response>(Request)>;

// An HTTP/2 request served while its body still arrives, with an answer
// flushed piece by piece (a gRPC stream, say): both directions are
// flow-controlled, and the answer ends without a trailer when the handler
// returns. Read and Write may be called from any thread; one reader and one
// writer at a time.
class Duplex {
 public:
  virtual ~Duplex() = default;
  // Sends the answer's head; the first Write (or the end) sends a 200 with no
  // headers when it was not called. Once only.
  virtual void Respond(int status, std::vector<Header> headers) = 0;
  // The next bytes of the request body (at most p.size()); 0 at its end. An
  // error when the stream was reset or the connection closed.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> p) = 0;
  // Writes one piece of the answer; returns when the connection has taken it.
  virtual asio::awaitable<Error> Write(std::span<const uint8_t> p) = 0;
  // Resets the stream (reads and writes then fail).
  virtual void Reset() = 0;
};
using DuplexHandler = std::function<asio::awaitable<void>(Request head, std::shared_ptr<Duplex> io)>;
// Picks a duplex handler for a request head (its body not read yet); an empty
// one: the request is served whole by the Handler.
using DuplexRoute = std::function<DuplexHandler(const Request& head)>;

// Percent-decodes text; `plusIsSpace` for query parts. Nothing for a "%" not
// followed by two hex digits.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

// The first segment of a path: one leading slash dropped, then the text up to
// the next slash or the end.
std::string_view FirstSegment(std::string_view path);

// Picks a handler by the first path segment (byte for byte, case-sensitive, not
// percent-decoded); the method plays no part. No match: 404, empty body.
class Router {
 public:
  Router& Route(std::string segment, Handler handler);
  asio::awaitable<Response> Serve(Request req) const;
  // A handler that serves through a copy of this router.
  Handler AsHandler() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// Routes by method and path pattern on the path as sent (percent-escapes are
// not decoded, so "%2F" stays inside its segment). A pattern is literal
// segments, "{name}" segments that capture one segment, and an optional last
// "*" that captures the rest (with its leading slash). Middleware wraps every
// route of the Mux and of what is mounted on it, in the order added; a
// sub-Mux mounted at a prefix sees the path without the prefix. A path no
// route takes is 404 "404 page not found"; a path taken for other methods only
// is 405 with an Allow header.
using Middleware = std::function<Handler(Handler next)>;

class Mux {
 public:
  Mux& Use(Middleware m);
  Mux& Handle(std::string method, std::string pattern, Handler handler);
  // Every method: the handler sees the whole path.
  Mux& Any(std::string pattern, Handler handler);
  Mux& Mount(std::string prefix, Mux sub);
  Handler AsHandler() const;

  // Whether some route of this Mux (mounted ones included) takes the path for
  // some method.
  bool Matches(std::string_view path) const;

  struct Route;
  struct Mounted;

 private:
  std::vector<Middleware> middleware_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Mounted>> mounts_;
};

// Matches a pattern against a path, filling params. Exposed for tests.
bool MatchPattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string, std::less<>>* params);

struct Options {
  std::size_t maxBodySize = 1 << 20;
  std::size_t maxHeaderSize = 16 * 1024;
  int backlog = 128;
  std::chrono::steady_clock::duration acceptRetryDelay = std::chrono::seconds(1);
  uint32_t http2MaxConcurrentStreams = 100;
  // Connections past this many are closed as soon as they are accepted.
  std::size_t maxConnections = 256;
  // A connection is closed (on the injectable clock) when a request head takes
  // longer than headerTimeout to arrive, a body longer than bodyTimeout, a reply
  // longer than writeTimeout to be taken by the client, or when it stays
  // idle (no request under way) for idleTimeout. An HTTP/2 connection with a
  // duplex stream open has none of them: its tunnels end it.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  // What one HTTP/2 connection may hold at once in request heads, request bodies
  // and replies of its open streams; a body past it is flagged like an
  // oversized one, a reply past it is refused with RST_STREAM.
  std::size_t http2MaxConnectionMemory = 16 << 20;
  // A piece of a streamed answer that the client does not take within this
  // ends the stream.
  std::chrono::nanoseconds streamWriteTimeout = std::chrono::seconds(30);
  // HTTP/2 requests served as duplex streams; their flow-control window is
  // http2StreamWindow, the connection's http2ConnectionWindow.
  DuplexRoute duplexRoute;
  uint32_t http2StreamWindow = 1 << 20;
  uint32_t http2ConnectionWindow = 16 << 20;
};

class Connection;

// An HTTP/1.x request head at the start of `bytes`, read as the server would
// read it (the same parser and header bound). kComplete: a whole head of a
// request without a body, in `head` (the request and the length of its head).
// kIncomplete: more bytes may still make one. kOther: anything else (malformed,
// too large, or a body follows).
struct ParsedHead {
  Request request;
  size_t length = 0;
};
enum class HeadStatus { kComplete, kIncomplete, kOther };
HeadStatus ParseBodilessHead(std::string_view bytes, size_t maxHeaderSize, ParsedHead& head);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `ex` runs the connections (each on a strand of its own).
  static std::shared_ptr<Server> Create(asio::any_io_executor ex, Handler handler, Options options = {});
  ~Server();

  // Binds, listens (non-blocking, close-on-exec) and queries the bound address.
  Error Listen(const asio::ip::tcp::endpoint& endpoint);
  // Serves a socket that already listens (TCP or Unix-domain); the server owns
  // the descriptor from then on, also when this fails.
  Error Adopt(int listeningFd);
  // When set (before Serve), each accepted descriptor goes to the hook instead
  // of being served (a TLS layer, say), which hands back what to serve through
  // ServeConnection.
  void SetAcceptHook(std::function<void(int fd)> hook) { acceptHook_ = std::move(hook); }
  // From any thread: serves a connected socket as one accepted by the listener
  // (closed at once when the server is stopping).
  void ServeConnection(Socket sock, std::shared_ptr<void> tag = nullptr);
  // From any thread: serves HTTP/2 over a stream connection whose first bytes,
  // `preface` (the whole client preface, and maybe more), were read from it
  // already; no socket pair between them. Closed at once when the server is
  // stopping or full.
  void ServeStream(network::ConnPtr stream, std::string preface, std::shared_ptr<void> tag = nullptr);
  // The TCP address listened on (unspecified for other kinds).
  asio::ip::tcp::endpoint LocalEndpoint() const { return local_; }

  // The strand Serve() must run on (co_spawn it there).
  const asio::strand<asio::any_io_executor>& Executor() const { return strand_; }
  // Accepts and serves until Shutdown() or Abort(); then finishes when the last
  // connection has closed. Never ends with an error.
  asio::awaitable<void> Serve();

  // From any thread: stop accepting and let the open connections finish.
  void Shutdown();
  // From any thread: close the listener and every connection at once.
  void Abort();
  // The same, done when the listener is closed (its address is free again).
  asio::awaitable<void> AbortNow();

  const Handler& GetHandler() const { return handler_; }
  const Options& GetOptions() const { return options_; }
  // Called by a connection when it has closed (on any thread).
  void Forget(const std::shared_ptr<Connection>& conn);

 private:
  Server(asio::any_io_executor ex, Handler handler, Options options);
  void DoShutdown(bool abort);
  void Start(Socket sock, std::shared_ptr<void> tag);
  void Start(std::shared_ptr<Connection> conn, std::shared_ptr<void> tag);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Handler handler_;
  Options options_;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
  asio::ip::tcp::endpoint local_;
  bool tcp_ = true;
  std::function<void(int fd)> acceptHook_;
  asio::steady_timer wake_;
  bool stopping_ = false;
  bool aborting_ = false;
  std::set<std::shared_ptr<Connection>> conns_;
};

}  // namespace core::httpserver
