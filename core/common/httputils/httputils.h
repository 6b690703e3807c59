// Helpers for the HTTP-carried transports and servers: the address pair such a
// stream reports (taken from the client's HTTP connection or from the server's
// request), the client trace that reports the connection a request got, and
// the forced close of a client transport.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::httputils {

using network::AddrPtr;

// The local and remote address of the HTTP connection a stream rides on;
// either may be null. Filled by a trace hook while the stream is in use, so
// reads and writes of the pair are locked.
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(AddrPtr remote, AddrPtr local) : remoteAddr_(std::move(remote)), localAddr_(std::move(local)) {}
  AddrPtr RemoteAddr() const {
    std::lock_guard<std::mutex> g(mu_);
    return remoteAddr_;
  }
  AddrPtr LocalAddr() const {
    std::lock_guard<std::mutex> g(mu_);
    return localAddr_;
  }
  void SetRemoteAddr(AddrPtr a) {
    std::lock_guard<std::mutex> g(mu_);
    remoteAddr_ = std::move(a);
  }
  void SetLocalAddr(AddrPtr a) {
    std::lock_guard<std::mutex> g(mu_);
    localAddr_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  AddrPtr remoteAddr_;
  AddrPtr localAddr_;
};
using NetAddrPtr = std::shared_ptr<NetAddr>;

// What the client transport reports when it obtained a connection for a request.
struct GotConnInfo {
  network::ConnPtr Conn;
  bool Reused = false;
};

// Hooks an HTTP client calls while it runs a request; empty hooks are skipped.
struct ClientTrace {
  std::function<void(const GotConnInfo&)> GotConn;
};

// ctx with trace added; hooks of a trace ctx already carries run after the new ones.
Context WithClientTrace(Context ctx, ClientTrace trace);
// The trace ctx carries, or null. HTTP clients call its hooks.
const ClientTrace* ContextClientTrace(const Context& ctx);

// ctx with a trace whose got-connection hook stores the obtained connection's
// local and remote address in netAddr. A transport passes it to the request
// that carries its stream.
Context NewAddrContext(NetAddrPtr netAddr, Context ctx);

// The parts of a server-side request the address pair comes from.
struct Request {
  // The client's "host:port"; may be empty.
  std::string RemoteAddr;
  // The address the server accepted the connection on; null when unknown.
  AddrPtr LocalAddr;
};

// Fills netAddr on the server side: a remote address that splits as host and
// port gives the TCP address of its IP (IPv4-mapped taken as IPv4; none when
// the host is not an IP) and port; a local address is taken as it is. A field
// whose source is missing or does not parse is left as it was.
void SetAddrFromRequest(NetAddr& netAddr, const Request& request);

// Optional operations of an HTTP client transport.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
};
class WithCloseIdleConnections {
 public:
  virtual ~WithCloseIdleConnections() = default;
  virtual void CloseIdleConnections() = 0;
};
class WithCloseHttp2Connections {
 public:
  virtual ~WithCloseHttp2Connections() = default;
  virtual void CloseHttp2Connections() = 0;
};
class WithClose {
 public:
  virtual ~WithClose() = default;
  virtual Error Close() = 0;
};

// Makes the transport drop its connections: CloseIdleConnections, then
// CloseHttp2Connections, then Close, each only when the transport offers it.
void CloseTransport(RoundTripper* roundTripper);

}  // namespace core::httputils
