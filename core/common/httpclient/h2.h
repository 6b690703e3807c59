// One HTTP/2 client connection (nghttp2), shared by concurrent requests: each request is
// one stream. A reader task feeds the session, a writer task drains it; the session is
// touched under a lock that is never held across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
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
  // A request whose body is written while its answer is read (both
  // flow-controlled). The request head goes out when it is opened.
  class Stream {
   public:
    virtual ~Stream() = default;
    // Waits for the answer's head; its status (any) or the stream's error.
    virtual awaitable<Result<int>> WaitResponse() = 0;
    // The answer's body; ErrEOF at its end.
    virtual awaitable<network::IOResult> Read(std::span<uint8_t> p) = 0;
    // One piece of the body; returns when the connection has taken it.
    virtual awaitable<Error> Write(std::span<const uint8_t> p) = 0;
    // Ends the body.
    virtual void CloseWrite() = 0;
    // Resets the stream unless it has ended; pending operations fail.
    virtual void Close() = 0;
  };
  // Opens a duplex request (its body is not req.body but what Write sends).
  virtual Result<std::shared_ptr<Stream>> OpenStream(const Request& req) = 0;
  // Sends a PING; true when its answer came within the time-out.
  virtual awaitable<bool> Ping(std::chrono::nanoseconds timeout) = 0;
  // When the connection last received a frame.
  virtual std::chrono::steady_clock::time_point LastRead() const = 0;

  // Whether a new stream may be opened (not closed, not going away, room for a stream).
  virtual bool CanTakeRequest() const = 0;
  virtual bool Closed() const = 0;
  virtual void Close() = 0;
};

}  // namespace core::httpclient
