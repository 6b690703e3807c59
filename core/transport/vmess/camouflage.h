// Carriers that make a proxied stream look like ordinary web traffic.
//
// StreamH2Conn runs one long HTTP/2 PUT over a stream already secured with
// TLS (ALPN "h2"): the request body carries our bytes, the response body the
// server's. The HTTP/2 preface and settings go out at once; the request only
// with the first read or write (shared by both), and a carrier closed before
// either sends none.
//
// StreamHTTPConn puts one HTTP/1.1 request head in front of the first write
// ("Content-Length" of that write, headers in canonical form and order of
// name) and drops one response head, of any status, in front of the first
// read; otherwise bytes pass unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is chosen at random per carrier
  std::string Path;
};

struct HTTPConfig {
  std::string Method;  // empty: "GET"
  std::string Host;    // the Host line unless Headers has a "Host" entry
  std::vector<std::string> Path;  // one at random; none: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // one value at random per name
};

// Errors of the HTTP/2 layer, unchanged.
network::awaitable<Result<network::ConnPtr>> StreamH2Conn(Context ctx, network::ConnPtr conn, H2Config cfg);
network::ConnPtr StreamHTTPConn(network::ConnPtr conn, HTTPConfig cfg);

// The request head of the first write of n bytes (exposed for tests).
std::string HTTPRequestHead(const HTTPConfig& cfg, size_t n);

}  // namespace core::vmess
