// A request of the control API, parsed as the server parses it, through the
// whole router (CORS, the secret check, the routes, the WebSocket checks of the
// streams), plus the pieces that read request text on their own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/httpserver/connection.h"
#include "core/common/httpserver/httpserver.h"
#include "core/hub/route/internal.h"
#include "core/hub/route/route.h"

namespace {

// The handler is built on the first call and reused for every later input. The pointer is never
// deleted, so no destructor runs for it at exit.
const core::httpserver::Handler& Router() {
  static const auto* h = new core::httpserver::Handler(
      core::route::router(true, "s3cret", "/dns-query", {"http://127.0.0.1:*", "https://dash.example"}, true));
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  using core::httpserver::Request;
  std::string raw(reinterpret_cast<const char*>(data), size);
  (void)core::route::RedactedTarget(raw);
  (void)core::route::OriginAllowed({"http://*.example", "*x*"}, raw);
  (void)core::route::PipeSocketPath(raw);
  http::request_parser<http::string_body> parser;
  // Both limits must be set before put, which enforces them: 16 KiB of header, 64 KiB of body.
  parser.header_limit(16 * 1024);
  parser.body_limit(1 << 16);
  // Without eager, put would stop after the header and, being called once, leave the body unread.
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Only an incomplete header ends the run; ec is not consulted, so a request with a cut body goes
  // on with what was read.
  if (!parser.is_header_done()) return 0;
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = core::httpserver::PathOfTarget(req.target);
  req.version = msg.version();
  // Repeated fields stay separate entries, in the order received.
  for (const auto& field : msg.base()) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (const std::string* host = req.Find("Host")) req.authority = *host;
  req.body = msg.body();
  (void)core::route::wsCheck(req);
  (void)core::route::Authorized(req, "s3cret");
  (void)req.Query("token");
  std::map<std::string, std::string, std::less<>> params;
  if (core::httpserver::MatchPattern("/connections/{id}", req.path, &params)) {
    req.params = params;
    (void)core::route::getEscapeParam(req, "id");
  }
  boost::asio::io_context io;
  // co_spawn only queues the coroutine; io.run() drives it to its end on this thread. Calling
  // get() before run() would block forever, and an exception from the handler is rethrown by
  // get().
  auto f = boost::asio::co_spawn(io, Router()(req), boost::asio::use_future);
  io.run();
  core::httpserver::Response r = f.get();
  (void)r;
  return 0;
}
