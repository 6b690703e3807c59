// HTTP/1.x messages of the proxy inbound: reading them from a buffered stream
// (Beast's parser), the field edits a proxy makes, and writing them out with
// their body framed anew (exact length).
#pragma once

#include <optional>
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

// Reads one request, its body decoded (chunked or exact length). Bytes after it
// stay in conn. A client that sent "Expect: 100-continue" is told to go on.
network::awaitable<Result<Message>> ReadRequest(net::BufferedConn& conn, size_t maxHeader, size_t maxBody);
network::awaitable<Result<Message>> ReadResponse(net::BufferedConn& conn, bool headRequest, size_t maxHeader,
                                                 size_t maxBody);

// The head and body; with reframe the length fields are replaced by the body's
// exact length (kept as they are for HEAD answers and bodiless statuses).
std::string SerializeResponse(const Message& resp, bool reframe);
std::string SerializeRequest(const Message& req);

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
// "host:80" becomes "host" (an IPv6 address in brackets); anything else stays.
std::string StripPort80(const std::string& host);
// The host[:port] of an absolute target ("" for other forms).
std::string AuthorityOf(const std::string& target);
// The path and query of an absolute target ("/" when it has none).
std::string OriginForm(const std::string& target);

// Standard base64 with padding; nothing for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace core::listener::http
