// The gRPC tunnel ("gun"): one byte stream inside one HTTP/2 request and its
// response, shaped like a streaming gRPC call. Every write is one gRPC message
// whose body is a single length-delimited field:
//
//   00 | message length (4, big-endian) | 0A | payload length (varint) | payload
//
// so a write of 300 bytes goes out behind 00 00 00 01 2F 0A AC 02. Both halves
// share the framing: the client's stream runs over a request of an HTTP/2
// client connection (a pool of them, Client), the server's over a duplex
// request of the HTTP server (ServerHandler).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::httpserver {
struct Request;
class Duplex;
}  // namespace core::httpserver

namespace core::gun {

using network::awaitable;

// The room a prepared buffer keeps in front of its payload for the header.
inline constexpr size_t kFrontHeadroom = 16;

// The two bodies of one HTTP/2 exchange, as the tunnel reads and writes them.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // The next bytes of the peer's body; ErrEOF (and 0) at its end.
  virtual awaitable<network::IOResult> Read(std::span<uint8_t> p) = 0;
  // Writes all of p as one piece of our body.
  virtual awaitable<Error> Write(std::span<const uint8_t> p) = 0;
  // Ends our body and stops reading theirs; pending operations fail.
  virtual void Close() = 0;
};

// The tunnel stream over a carrier. Its one deadline closes the connection
// when it passes (reads and writes then fail as on a closed connection).
network::ConnPtr NewConn(std::shared_ptr<Carrier> carrier, network::AddrPtr local, network::AddrPtr remote);

// The bytes of an unsigned LEB128 varint of v (1 to 10).
size_t UVarintLen(uint64_t v);
// The message header of a payload of n bytes into out (at least 16 bytes);
// returns its length.
size_t PutHeader(uint8_t* out, uint64_t n);

// The request path of a service name: as it is when it begins with "/", else
// "/" + name + "/Tun".
std::string ServiceNameToPath(std::string_view name);

// ---- client ----

struct Config {
  std::string ServiceName{};  // empty: "GunService"
  std::string UserAgent{};    // empty: the built-in one
  std::string Host{};         // the requests' authority
  int PingInterval = 0;     // seconds idle before a health-check PING; 0: none
};

// Dials the server (the outbound's own dialer; network and address are its).
using DialFunc = std::function<awaitable<Result<network::ConnPtr>>(Context ctx)>;
// Secures a dialled stream; the connection and the negotiated application
// protocol. Null: clear-text HTTP/2.
struct TLSResult {
  network::ConnPtr conn;
  std::string alpn;
};
using TLSFunc = std::function<awaitable<Result<TLSResult>>(Context ctx, network::ConnPtr conn)>;

// One HTTP/2 client transport: its connections (a further one when the
// server's stream limit is reached, a new one after a failure), each dialled
// and secured within 5 s and health-checked after PingInterval idle.
class Transport {
 public:
  // reality: the TLS step is REALITY, whose ALPN is not checked.
  static std::shared_ptr<Transport> New(DialFunc dial, TLSFunc tls, Config cfg, bool reality = false);
  virtual ~Transport() = default;
  // Never fails: the exchange's failures surface in the first read or write.
  virtual network::ConnPtr Dial() = 0;
  virtual Error Close() = 0;
  // Streams dialled and not closed.
  virtual int64_t Count() const = 0;
};

class Client {
 public:
  using Maker = std::function<std::shared_ptr<Transport>()>;
  // All three 0: one transport carries every stream.
  Client(Maker maker, int maxConnections, int minStreams, int maxStreams);
  network::ConnPtr Dial();
  Error Close();
  // The pool rule, exposed for tests: the index of the transport to use among
  // counts, or counts.size() for a new one.
  static size_t Pick(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams);

 private:
  std::mutex mu_;
  Maker maker_;
  int maxConnections_, minStreams_, maxStreams_;
  std::vector<std::shared_ptr<Transport>> transports_;
};

// ---- server ----

// A POST to exactly that path with a "Content-Type" beginning with
// "application/grpc".
bool IsTunnelRequest(const httpserver::Request& req, std::string_view path);

using TunnelHandler = std::function<awaitable<void>(network::ConnPtr tunnel)>;

// Serves one tunnel request: answers 200 with "Content-Type" "application/grpc"
// and "TE" "trailers", then runs the handler over the stream in the request's
// task. Writes after the handler returned fail; the answer ends with no
// gRPC status trailer. A failure of the request body reads "h2: %s".
awaitable<void> ServeTunnel(std::shared_ptr<httpserver::Duplex> io, network::AddrPtr local, network::AddrPtr remote,
                            const TunnelHandler& handler);

}  // namespace core::gun
