// simple-obfs: the start of a proxy stream disguised as a WebSocket upgrade over
// HTTP/1.1, or as a TLS 1.2 handshake followed by application-data records.
// Nothing is enciphered; the protocol inside does its own encryption. Each side's
// first write travels inside the disguise itself (the request body, the session
// ticket of the client hello, the record behind the server hello).
//
//   auto c = simpleobfs::NewTLSObfs(conn, "bing.com");   // client, "tls" mode
//   auto s = simpleobfs::NewHTTPObfsServer(accepted);    // server, "http" mode
//
// One task may read while another writes: reads touch only the reading state,
// writes only the writing state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::simpleobfs {

// The largest data chunk of one record (and of a hello).
inline constexpr size_t kMaxRecord = 16384;
// The largest first request (head, and body) the HTTP server half reads.
inline constexpr size_t kMaxRequest = 64 * 1024;
// The longest server name the TLS server half reads from a client hello.
inline constexpr size_t kMaxServerName = 256;

// Client halves: the host to present and, for HTTP, the server's port (":port"
// is shown unless it is "80").
network::ConnPtr NewHTTPObfs(network::ConnPtr conn, std::string host, std::string port);
network::ConnPtr NewTLSObfs(network::ConnPtr conn, std::string server);
// Server halves: they strip the client's disguise and answer with their own.
network::ConnPtr NewHTTPObfsServer(network::ConnPtr conn);
network::ConnPtr NewTLSObfsServer(network::ConnPtr conn);

// A server half's constructor, as a server keeps the one of its mode.
using ServerWrapper = std::function<network::ConnPtr(network::ConnPtr)>;

// The wire forms, for the halves, the tests and the fuzzers.
// The client hello carrying data (at most kMaxRecord bytes): 217 + D + S bytes.
std::vector<uint8_t> ClientHello(std::span<const uint8_t> data, std::string_view server, uint32_t now);
// The server hello carrying data: 107 + D bytes.
std::vector<uint8_t> ServerHello(std::span<const uint8_t> data, uint32_t now);
// The client's request head for a body of n bytes; an error for a host that
// cannot stand in a URL (nothing is sent then).
Result<std::string> HTTPRequestHead(std::string_view host, std::string_view port, size_t n);
// The server's 101 answer.
std::string HTTPResponseHead();

}  // namespace core::simpleobfs
