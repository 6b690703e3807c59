// A small HTTP server on Boost.Asio coroutines: HTTP/1.0 and HTTP/1.1 with
// persistent connections (Boost.Beast), and clear-text HTTP/2 with prior
// knowledge (nghttp2) on the same listener, chosen by the client's first bytes.
// Requests are read whole (up to a body bound) and handed to one Handler; a
// Router picks a handler by the first path segment. Shutdown is graceful:
// the listener closes, HTTP/1.x connections finish the request they serve,
// HTTP/2 connections send GOAWAY and finish their open streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/errors/errors.h"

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

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* Find(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is added by the server
  std::string body;

  // A reply with a body and a Content-Type.
  static Response Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // A reply with no body and no Content-Type.
  static Response Empty(int status);
};

using Handler = std::function<asio::awaitable<Response>(Request)>;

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
  // idle (no request under way) for idleTimeout.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  // What one HTTP/2 connection may hold at once in request heads, request bodies
  // and replies of its open streams; a body past it is flagged like an
  // oversized one, a reply past it is refused with RST_STREAM.
  std::size_t http2MaxConnectionMemory = 16 << 20;
};

class Connection;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `ex` runs the connections (each on a strand of its own).
  static std::shared_ptr<Server> Create(asio::any_io_executor ex, Handler handler, Options options = {});
  ~Server();

  // Binds, listens (non-blocking, close-on-exec) and queries the bound address.
  Error Listen(const asio::ip::tcp::endpoint& endpoint);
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

  const Handler& GetHandler() const { return handler_; }
  const Options& GetOptions() const { return options_; }
  // Called by a connection when it has closed (on any thread).
  void Forget(const std::shared_ptr<Connection>& conn);

 private:
  Server(asio::any_io_executor ex, Handler handler, Options options);
  void DoShutdown(bool abort);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Handler handler_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  asio::steady_timer wake_;
  bool stopping_ = false;
  bool aborting_ = false;
  std::set<std::shared_ptr<Connection>> conns_;
};

}  // namespace core::httpserver
