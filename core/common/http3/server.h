// The HTTP server's HTTP/3 side: QUIC listeners on packet connections, each accepted
// connection served by a Session, every request handed to the same Handler as
// HTTP/1.x and HTTP/2 (with version 30), under the same body bound, deadlines,
// connection cap and graceful Shutdown (GOAWAY, open streams finish). CONNECT and
// extended CONNECT requests may go to a stream handler instead, which answers with
// a head and then talks over the stream's DATA as a duplex connection.
//
//   auto srv = http3::Server::New(handler, opts);
//   srv->ListenQUIC({udp}, serverTLS, quicConfig);
//   rt::Spawn(srv->Serve());
//   ...; srv->Shutdown();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/common/http3/session.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/network/conn.h"
#include "core/common/quic/endpoint.h"

namespace core::ca {
struct ServerTLSConfig;
}

namespace core::http3 {

// A request stream handed to a stream handler: the answer's head once, then the
// stream's DATA both ways.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Sends the head (":status" and the fields, names in any case). Once only.
  virtual Error Respond(int status, std::vector<httpserver::Header> headers) = 0;
  // The stream's DATA as a connection (reads: the request's body; writes: the
  // answer's; CloseWrite: FIN). The same object every call.
  virtual network::ConnPtr Conn() = 0;
  // Aborts the stream with an HTTP/3 error code.
  virtual void Reset(uint64_t code) = 0;
  // The stream's HTTP datagrams (see Session::SendDatagram): on when the QUIC
  // configuration takes datagrams.
  virtual runtime::awaitable<Error> SendDatagram(Context ctx, ByteView payload) = 0;
  virtual runtime::awaitable<Result<Bytes>> ReceiveDatagram(Context ctx) = 0;
  virtual int64_t MaxDatagramPayload() = 0;
};
using StreamHandler = std::function<runtime::awaitable<void>(httpserver::Request head, std::shared_ptr<ServerStream>)>;
// Picks a stream handler for a request head; empty: the request is served whole by
// the Handler.
using StreamRoute = std::function<StreamHandler(const httpserver::Request& head)>;

struct ServerOptions {
  // Body bound, deadlines (header, body, write, idle) and maxConnections.
  httpserver::Options http;
  // Request streams one client may have open at once (QUIC's stream limit).
  uint64_t maxIncomingStreams = 100;
  // Extended CONNECT (RFC 9220) is offered.
  bool enableConnectProtocol = true;
  // More SETTINGS entries to send.
  SettingsList extraSettings;
  // Runs for every accepted connection before its first request (a congestion
  // controller, say).
  std::function<void(const quic::QuicConnPtr&)> onConnection;
  StreamRoute streamRoute;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(httpserver::Handler handler, ServerOptions options = {});
  ~Server();
  // Listens on the sockets (which stay the caller's). The QUIC configuration's
  // incoming stream limit is set from maxIncomingStreams.
  Error ListenQUIC(std::vector<network::PacketConnPtr> pcs, std::shared_ptr<const ca::ServerTLSConfig> tls,
                   quic::Config config);
  network::AddrPtr Addr() const;
  // Accepts and serves until Shutdown or Abort, then ends once every connection has.
  runtime::awaitable<void> Serve();
  // Stops accepting; every connection sends GOAWAY, finishes its open streams and
  // closes.
  void Shutdown();
  // Closes every connection now.
  void Abort();
  size_t Connections();

 private:
  Server(httpserver::Handler handler, ServerOptions options);
  runtime::awaitable<void> ServeConn(quic::QuicConnPtr conn);
  runtime::awaitable<void> ServeRequest(std::shared_ptr<Session> s, StreamPtr st);

  httpserver::Handler handler_;
  ServerOptions options_;
  std::shared_ptr<quic::Listener> listener_;
  std::mutex mu_;
  runtime::Condition cond_{mu_};
  std::set<std::shared_ptr<Session>> sessions_;
  size_t conns_ = 0;
  bool stopping_ = false;
  bool aborting_ = false;
};

// The request a head stands for (version 30; pseudo-fields out of the headers).
httpserver::Request RequestOfHead(Fields head);
// The fields of an answer's head: ":status", then the headers in lower case,
// without those HTTP/3 forbids.
Fields ResponseFields(int status, const std::vector<httpserver::Header>& headers);

}  // namespace core::http3
