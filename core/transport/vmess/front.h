// The HTTP front the Trojan, VMess and VLESS servers share: one HTTP server
// (HTTP/1.1 and clear-text HTTP/2 on the same connection, 30 s idle) that
// carries proxied streams as WebSocket upgrades at a path and as gRPC tunnels
// at a service path; every other request is answered "404 page not found".
//
// A protocol server makes one front, accepts (and unwraps TLS or REALITY) on
// its own listeners, and hands each connection to the front. The front calls
// the server's tunnel handler once per tunnel with a stream connection whose
// addresses are those of the accepted connection; the stream is closed when
// the handler returns.
//
//   auto front = vmess::HTTPFront::New({.WsPath = "/ws", .GrpcServiceName = "my/svc"},
//       [this](network::ConnPtr tunnel) -> network::awaitable<void> { co_await HandleConn(tunnel); });
//   if (!front) return front.error();
//   tlsConfig->NextProtos = (*front)->NextProtos();   // "h2" then "http/1.1"
//   ... for each accepted connection: (*front)->ServeConn(conn);
//   ... on close: (*front)->Close();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::vmess {

struct HTTPFrontConfig {
  // The WebSocket route (HTTP/1.1 upgrades, HTTP-upgrade mode and early data
  // included); a path ending in "/" also takes the paths below it. Empty: none.
  std::string WsPath{};
  // The gRPC tunnel (HTTP/2, TLS or clear text): the name as it is when it
  // begins with "/", else "/" + name + "/Tun". Empty: none.
  std::string GrpcServiceName{};
  // Connections served at once; further ones are closed when accepted.
  size_t MaxConnections = 16384;
  // HTTP/2 streams (tunnels) one connection may hold open.
  uint32_t MaxStreamsPerConnection = 1000;
};

// Serves one tunnel; the stream is the handler's until it returns.
using TunnelHandler = std::function<network::awaitable<void>(network::ConnPtr tunnel)>;

// The gRPC service path of a service name.
std::string GrpcServicePath(std::string_view serviceName);

class HTTPFront {
 public:
  // Fails on a WebSocket path the router cannot take.
  static Result<std::shared_ptr<HTTPFront>> New(HTTPFrontConfig config, TunnelHandler handler);
  virtual ~HTTPFront() = default;

  // The application protocols a TLS (or REALITY) listener in front offers:
  // "h2" with gRPC, then "http/1.1" with WebSocket.
  virtual std::vector<std::string> NextProtos() const = 0;
  // From any thread: serves a connection the protocol server accepted (after
  // its TLS step). The front owns it from then on.
  virtual void ServeConn(network::ConnPtr conn) = 0;
  // Stops serving: open connections close; tunnels already handed out run on
  // until their handler returns.
  virtual void Close() = 0;
};

}  // namespace core::vmess
