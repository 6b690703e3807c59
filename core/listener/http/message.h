// HTTP/1.x messages of the proxy inbound: reading them from a buffered stream
// (Beast's parser), the field edits a proxy makes, and writing them out with
// their body framed anew (exact length).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/bufio.h"

namespace core::listener::http {

// A request or a response; fields in the order received.
struct Message {
  int major = 1;
  int minor = 1;
  std::string method;  // requests
  std::string target;  // requests, as written
  int status = 0;      // responses
  std::string reason;  // responses
  httpclient::Header header;
  std::string body;
  bool close = false;  // responses: the connection ends after this one
  bool head = false;   // responses to HEAD: the length fields stay, no body goes out
};

// A request whose body length cannot be told safely (both a length and a
// transfer coding, a coding other than chunked last, or conflicting lengths).
extern const Error ErrAmbiguousFraming;
// A request head longer than the reader's limit ("header limit exceeded").
extern const Error ErrHeadTooLarge;

// Reads one request piece by piece: the head, then the decoded body (chunked
// or exact length). Bytes after the request stay in conn.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The head (no body); ErrAmbiguousFraming when its length cannot be told.
  network::awaitable<Result<Message>> ReadHead(net::BufferedConn& conn, size_t maxHeader);
  // The next decoded body bytes in buf: a count above 0, or 0 at the end.
  network::awaitable<Result<size_t>> ReadBody(net::BufferedConn& conn, std::span<uint8_t> buf);
  // Reads and drops the rest of the body.
  network::awaitable<Error> DiscardBody(net::BufferedConn& conn);
  bool BodyDone() const;
  bool Chunked() const;
  std::optional<uint64_t> Length() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> p_;
};

// Reads one whole request, its body decoded and at most maxBody bytes.
network::awaitable<Result<Message>> ReadRequest(net::BufferedConn& conn, size_t maxHeader, size_t maxBody);
network::awaitable<Result<Message>> ReadResponse(net::BufferedConn& conn, bool headRequest, size_t maxHeader,
                                                 size_t maxBody);

// Reads one response (interim 1xx answers skipped) and hands it on as it
// arrives: onHead gets the head (no body) and its declared length, if any;
// onBody gets the decoded body piece by piece. *anyByte tells whether the peer
// sent anything at all; *reusable whether the connection may carry another
// exchange.
struct ResponseHead {
  Message head;
  std::optional<uint64_t> length;
  bool bodyless = false;  // HEAD answer or a status without body
};
using HeadSink = std::function<network::awaitable<Error>(ResponseHead&)>;
using PieceSink = std::function<network::awaitable<Error>(std::span<const uint8_t>)>;
network::awaitable<Error> StreamResponse(net::BufferedConn& conn, bool headRequest, size_t maxHeader,
                                         const HeadSink& onHead, const PieceSink& onBody, bool* anyByte,
                                         bool* reusable);

// The head and body; with reframe the length fields are replaced by the body's
// exact length (kept as they are for HEAD answers and bodiless statuses).
std::string SerializeResponse(const Message& resp, bool reframe);
std::string SerializeRequest(const Message& req);
// The request line and the fields as they stand, then the empty line; no body.
std::string SerializeRequestHead(const Message& req);

// An answer made here: the status with its standard reason, the request's
// version, no fields and no body.
Message MadeResponse(const Message& req, int status);

// The length a response is written with (the body's, or the declared one for HEAD).
int64_t ResponseLength(const Message& resp);

std::string HeaderValue(const httpclient::Header& h, std::string_view name);
void HeaderSet(httpclient::Header& h, std::string_view name, std::string value);
void HeaderDelete(httpclient::Header& h, std::string_view name);
bool HasToken(const httpclient::Header& h, std::string_view name, std::string_view token);
std::vector<std::string> SplitTrim(std::string_view v);
std::string LowerTrim(std::string_view v);

// Removes the hop-by-hop fields, and those the first "Connection" value names.
void RemoveHopByHop(httpclient::Header& h);
// Whether text is a host with an optional port and nothing else: a name or an
// IPv4 address, or an IPv6 address in brackets, then ":" and a port number.
bool IsHostPort(std::string_view text);
// "host:80" becomes "host" (an IPv6 address in brackets); anything else stays.
std::string StripPort80(const std::string& host);
// host:port, with port 80 when the host has none ("[::1]" gives "[::1]:80").
std::string WithDefaultPort(const std::string& host);
// The host[:port] of an absolute target ("" for other forms).
std::string AuthorityOf(const std::string& target);
// The path and query of an absolute target ("/" when it has none).
std::string OriginForm(const std::string& target);

// Standard base64 with padding; nothing for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace core::listener::http
