// The core's HTTP client (HTTP/1.1, and HTTP/2 over TLS with ALPN or in clear text). Every connection comes from the caller's dial function,
// so one client can go direct, through the tunnel or through a chosen outbound; https
// runs over the caller's TLS function on top of the dialed stream. Idle connections are
// pooled per scheme and authority and closed after the idle time-out. Redirects are
// followed (at most 10 by default), Basic credentials come from the URL's user
// information, and both the request body and the response are bounded: a response over
// the limit is an error, never cut silently. Errors and logs show URLs without user
// information and without the query.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/httpclient/url.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace core::quic {
class QuicConn;
}
namespace core::http3 {
class ClientConn;
}

namespace core::httpclient {

template <class T>
using awaitable = network::awaitable<T>;

// The product token this HTTP/1.1 layer names itself with where a request of
// its own carries a User-Agent (a proxy's CONNECT, a WebSocket carrier's upgrade).
inline constexpr std::string_view kUserAgent = "core-http-client/1.1";

// Header fields in the order added; names in canonical form ("Content-Type").
using Header = std::vector<std::pair<std::string, std::string>>;

// The error (found with As) of a response that is larger than the client's limit.
class TooLargeError final : public ErrorDetail {
 public:
  explicit TooLargeError(std::string text) : ErrorDetail(std::move(text), {}) {}
};

// "content-type" becomes "Content-Type"; names with characters outside the token set
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// The first value of a field, "" when absent.
std::string HeaderGet(const Header& h, std::string_view name);
bool HeaderHas(const Header& h, std::string_view name);
// Replaces every value of a field with one value.
void HeaderSet(Header& h, std::string_view name, std::string value);
void HeaderDel(Header& h, std::string_view name);

// Receives a response body piece by piece as it arrives; an error ends the request.
using BodySink = std::function<Error(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  std::string body;
  // When set, the final response's body goes here as it arrives (bounded by the
  // response limit all the same) and Response::body stays empty.
  BodySink onBody;
  // HTTP/3: send only on a connection already open to the authority; without one the
  // request fails with ErrNoOpenH3Connection.
  bool onlyOpenConnection = false;
};

// The method of a GET that may travel in 0-RTT data on an early HTTP/3 connection
// (sent as "GET").
inline constexpr std::string_view kMethodGet0RTT = "GET_0RTT";
// "no open HTTP/3 connection".
extern const Error ErrNoOpenH3Connection;

struct Response {
  int status = 0;
  std::string reason;
  Header header;
  std::string body;
  URL url;  // the URL that gave this response (after redirects)
  std::string Get(std::string_view name) const { return HeaderGet(header, name); }
};

// Dials a stream to "host:port" (network is "tcp").
using DialFunc = std::function<awaitable<Result<network::ConnPtr>>(Context ctx, std::string network, std::string address)>;
// A TLS client connection and the application protocol the server chose ("" for none).
struct TLSResult {
  network::ConnPtr conn;
  std::string alpn;
};
// Runs a TLS client handshake over conn for serverName offering alpn.
using TLSFunc = std::function<awaitable<Result<TLSResult>>(Context ctx, network::ConnPtr conn,
                                                           std::string serverName, std::vector<std::string> alpn)>;

class H2Conn;

// Makes a QUIC connection (the caller's socket, its TLS configuration offering "h3")
// to "host:port" for serverName.
using QuicDialFunc = std::function<awaitable<Result<std::shared_ptr<quic::QuicConn>>>(
    Context ctx, std::string address, std::string serverName)>;

struct Options {
  DialFunc dial;  // required
  TLSFunc tls;    // needed for https URLs
  bool http2 = true;  // offer h2 to https servers and use it when they choose it
  bool h2c = false;   // speak HTTP/2 in clear text to http servers (prior knowledge)
  size_t maxIdleConns = 100;
  size_t maxIdleConnsPerHost = 2;
  clock::Duration idleTimeout = std::chrono::seconds(30);
  int maxRedirects = 10;
  bool followRedirects = true;  // false: a redirect answer is itself the response
  size_t maxRequestBody = 64 << 20;
  size_t maxResponseBody = 64 << 20;
  size_t maxResponseHeader = 1 << 20;
  // HTTP/2 health check: a connection that received no frame for this long is sent a
  // PING, and closed (its requests fail) when no answer comes within h2PingTimeout.
  // Zero: no check.
  clock::Duration h2ReadIdleTimeout{0};
  clock::Duration h2PingTimeout = std::chrono::seconds(15);
  // HTTP/3: https requests go over QUIC connections from dialQuic, one per authority
  // shared by all its requests (which wait for stream credit).
  bool http3 = false;
  QuicDialFunc dialQuic;
  // More SETTINGS entries an HTTP/3 connection sends.
  std::vector<std::pair<uint64_t, uint64_t>> h3Settings;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Options options);
  ~Client();

  // Sends the request, follows redirects and reads the whole response. ctx bounds the
  // whole exchange: when it ends, the connection in use is closed and ctx.Err() returned.
  awaitable<Result<Response>> Do(Context ctx, Request req);
  // Closes every idle connection (HTTP/3 ones without open requests too).
  void CloseIdleConnections();
  // Closes every HTTP/3 connection, busy ones too.
  void CloseH3Connections();
  size_t H3Connections() const;
  size_t IdleConnections() const;

 private:
  struct Idle;
  struct Exchange;
  explicit Client(Options options);
  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req);
  awaitable<Result<Response>> RoundTripH3(Context ctx, const Request& req);
  void CloseIdleH3();
  awaitable<Result<std::shared_ptr<http3::ClientConn>>> H3For(Context ctx, const URL& url, bool onlyOpen);
  awaitable<Result<Exchange>> Connect(Context ctx, const URL& url);
  std::shared_ptr<Idle> TakeIdle(const std::string& key);
  std::shared_ptr<H2Conn> TakeH2(const std::string& key);
  std::shared_ptr<H2Conn> TakeH2Locked(const std::string& key);  // mu_ held
  void PutIdle(const std::string& key, network::ConnPtr conn);
  void Expire(uint64_t id);

  Options options_;
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;
  std::map<std::string, std::vector<std::shared_ptr<Idle>>> idle_;  // per key, oldest first
  size_t idleCount_ = 0;
  std::map<std::string, std::shared_ptr<H2Conn>> h2_;  // one shared HTTP/2 connection per key
  // Connections being made where HTTP/2 may come of them: later requests wait for them
  // rather than open connections of their own.
  std::map<std::string, std::shared_ptr<runtime::Event>> dialing_;
  std::set<std::string> http1Only_;  // https servers that chose HTTP/1.1
  std::map<std::string, std::shared_ptr<http3::ClientConn>> h3_;  // one per authority
  std::map<std::string, std::shared_ptr<runtime::Event>> h3Dialing_;
};

}  // namespace core::httpclient
