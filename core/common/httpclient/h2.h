// One HTTP/2 client connection (nghttp2), shared by concurrent requests: each request is
// one stream. A reader task feeds the session, a writer task drains it; the session is
// touched under a lock that is never held across a wait.
#pragma once

#include <cstddef>
#include <memory>

#include "core/common/httpclient/client.h"

namespace core::httpclient {

class H2Conn {
 public:
  struct Limits {
    size_t maxResponseHeader;
    size_t maxResponseBody;
  };
  // Starts the session over conn (after TLS with ALPN "h2", or in clear text with prior
  // knowledge). Fails when nghttp2 cannot make a session.
  static Result<std::shared_ptr<H2Conn>> Start(network::ConnPtr conn, Limits limits);
  virtual ~H2Conn() = default;

  // One request as one stream. ctx ending resets the stream and returns ctx.Err().
  virtual awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) = 0;
  // Whether a new stream may be opened (not closed, not going away, room for a stream).
  virtual bool CanTakeRequest() const = 0;
  virtual bool Closed() const = 0;
  virtual void Close() = 0;
};

}  // namespace core::httpclient
