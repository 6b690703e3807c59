#include "core/transport/vmess/front.h"

#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/common/clock/clock.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/net/bufio.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/transport/gun/gun.h"
#include "core/transport/vmess/websocket.h"

namespace core::vmess {

namespace {

namespace asio = boost::asio;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kPumpBuffer = 32 * 1024;

// One accepted connection served by the HTTP server through a socket pair:
// the server reads and writes one end, two pumps move bytes between the other
// end and the connection. An HTTP/1.1 connection taken over for a WebSocket
// is handed back: the pumps stop, and the tunnel reads and writes the
// connection itself, after the bytes that were on their way to the server.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `prefix`: bytes read from the connection already, which go to the server first.
  Bridge(ConnPtr conn, httpserver::Socket side, std::vector<uint8_t> prefix)
      : conn_(std::move(conn)), side_(std::move(side)), prefix_(std::move(prefix)) {}

  void Start() {
    runtime::Spawn(side_.get_executor(), ToServer(shared_from_this()));
    runtime::Spawn(side_.get_executor(), ToClient(shared_from_this()));
  }
  const ConnPtr& Conn() const { return conn_; }
  ConnPtr* Slot() { return &conn_; }

  // The connection back from the pumps, given the server's end of the pair
  // and the bytes the server read past the request. Null when it has closed.
  awaitable<ConnPtr> HandBack(httpserver::Socket serverEnd, std::string buffered);

  // A read the client-side pump had under way when the connection was
  // handed back: its bytes and error, once it ends.
  struct Pending {
    std::mutex mu;
    bool reading = false;  // a read is under way
    std::vector<uint8_t> bytes;
    Error err;
    runtime::Event done;
  };
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();

  // From any thread. The pair's end belongs to the pumps' strand: it closes
  // there, never beside a pump's close or operation on another thread (two
  // closes at once tear asio's reactor state for the descriptor).
  void Abort() {
    conn_->Close();
    CloseSide();
  }
  void CloseSide() {
    asio::dispatch(side_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->side_.close(ignored);
    });
  }

 private:
  static awaitable<void> ToServer(std::shared_ptr<Bridge> self);
  static awaitable<void> ToClient(std::shared_ptr<Bridge> self);

  ConnPtr conn_;
  httpserver::Socket side_;
  std::vector<uint8_t> prefix_;
  std::mutex mu_;
  bool handBack_ = false;
  bool writing_ = false;       // the client-side pump writes to the pair
  runtime::Event toServerQuiet_;  // after the hand-back: no write to the pair under way
  runtime::Event toClientDone_;   // everything the server wrote reached the client
};

awaitable<void> Bridge::ToServer(std::shared_ptr<Bridge> self) {
  auto pending = self->pending_;
  // Not zeroed: only the pages a read fills are touched (most connections
  // carry a request head or two here before they are handed back).
  const size_t size = std::max(kPumpBuffer, self->prefix_.size());
  std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(size);
  const std::span<uint8_t> buffer(storage.get(), size);
  // The bytes read before the pumps began come first, as a read's.
  std::vector<uint8_t> prefix = std::move(self->prefix_);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(self->mu_);
      if (self->handBack_) break;
      std::lock_guard<std::mutex> pg(pending->mu);
      pending->reading = true;
    }
    IOResult r;
    if (!prefix.empty()) {
      std::copy(prefix.begin(), prefix.end(), buffer.begin());
      r.n = prefix.size();
      std::vector<uint8_t>().swap(prefix);
    } else {
      r = co_await self->conn_->Read(buffer);
    }
    {
      std::lock_guard<std::mutex> g(self->mu_);
      std::lock_guard<std::mutex> pg(pending->mu);
      pending->reading = false;
      if (self->handBack_) {
        pending->bytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(r.n));
        pending->err = r.err;
        pending->done.Set();
        co_return;
      }
      self->writing_ = true;
    }
    boost::system::error_code ec;
    if (r.n > 0) std::tie(ec, std::ignore) = co_await asio::async_write(self->side_, asio::buffer(buffer.data(), r.n), kAwait);
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->writing_ = false;
    }
    if (ec || r.err) {
      boost::system::error_code ignored;
      self->side_.shutdown(asio::socket_base::shutdown_send, ignored);
      break;
    }
  }
  self->toServerQuiet_.Set();
  pending->done.Set();
}

awaitable<void> Bridge::ToClient(std::shared_ptr<Bridge> self) {
  std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(kPumpBuffer);
  const std::span<uint8_t> buffer(storage.get(), kPumpBuffer);
  for (;;) {
    auto [ec, n] = co_await self->side_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    if (n > 0) {
      IOResult w = co_await self->conn_->Write(std::span<const uint8_t>(buffer.data(), n));
      if (w.err) break;
    }
    if (ec) {
      std::lock_guard<std::mutex> g(self->mu_);
      if (self->handBack_) {
        self->toClientDone_.Set();
        co_return;
      }
      break;
    }
  }
  // The server closed the connection (or the client went): both ends close.
  self->conn_->Close();
  boost::system::error_code ignored;
  self->side_.close(ignored);
  self->toClientDone_.Set();
}

// The handed-back connection: the bytes on their way to the server, then the
// pending read's, then the connection itself.
class HandedBackConn final : public network::ConnWrapper {
 public:
  HandedBackConn(ConnPtr conn, std::vector<uint8_t> prefix, std::shared_ptr<Bridge::Pending> pending)
      : ConnWrapper(std::move(conn)), prefix_(std::move(prefix)), pending_(std::move(pending)) {}

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    if (pending_) {
      bool reading;
      {
        std::lock_guard<std::mutex> g(pending_->mu);
        reading = pending_->reading;
      }
      if (reading && off_ >= prefix_.size()) {
        co_await pending_->done.Wait();
        std::lock_guard<std::mutex> g(pending_->mu);
        prefix_.assign(pending_->bytes.begin(), pending_->bytes.end());
        off_ = 0;
        err_ = pending_->err;
        pending_.reset();
      } else if (!reading) {
        std::lock_guard<std::mutex> g(pending_->mu);
        prefix_.insert(prefix_.end(), pending_->bytes.begin(), pending_->bytes.end());
        if (!err_) err_ = pending_->err;
        pending_.reset();
      }
    }
    if (off_ < prefix_.size()) {
      const size_t n = std::min(p.size(), prefix_.size() - off_);
      std::copy_n(prefix_.begin() + static_cast<long>(off_), n, p.begin());
      off_ += n;
      if (off_ == prefix_.size()) std::vector<uint8_t>().swap(prefix_), off_ = 0;
      co_return IOResult{n, {}};
    }
    if (err_) co_return IOResult{0, std::exchange(err_, Error())};
    co_return co_await conn_->Read(p);
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  bool ReaderReplaceable() const override { return !pending_ && off_ >= prefix_.size() && !err_; }
  // Once the bytes handed back are read, an idle reader waits on the
  // connection itself.
  bool CanWaitReadable() const override { return ReaderReplaceable() && network::CanWaitReadable(conn_.get()); }
  awaitable<Error> WaitReadable() override {
    if (!ReaderReplaceable()) co_return Error();
    co_return co_await network::WaitReadableThrough(conn_);
  }

 private:
  std::vector<uint8_t> prefix_;
  size_t off_ = 0;
  Error err_;
  std::shared_ptr<Bridge::Pending> pending_;
};

awaitable<ConnPtr> Bridge::HandBack(httpserver::Socket serverEnd, std::string buffered) {
  bool wait;
  {
    std::lock_guard<std::mutex> g(mu_);
    handBack_ = true;
    wait = writing_;
  }
  boost::system::error_code ec;
  // What the server wrote before goes out first; then the pump ends.
  serverEnd.shutdown(asio::socket_base::shutdown_send, ec);
  if (wait) co_await toServerQuiet_.Wait();
  // Every byte the pump wrote to the pair is now in the server end's buffer.
  std::vector<uint8_t> prefix(buffered.begin(), buffered.end());
  serverEnd.non_blocking(true, ec);
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(serverEnd.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    prefix.insert(prefix.end(), chunk, chunk + n);
  }
  co_await toClientDone_.Wait();
  serverEnd.close(ec);
  CloseSide();
  co_return std::make_shared<HandedBackConn>(conn_, std::move(prefix), pending_);
}

bool WsPathMatches(std::string_view route, std::string_view path) {
  if (route == path) return true;
  return !route.empty() && route.back() == '/' && path.starts_with(route);
}

class Front final : public HTTPFront, public std::enable_shared_from_this<Front> {
 public:
  Front(HTTPFrontConfig config, TunnelHandler handler) : config_(std::move(config)), handler_(std::move(handler)) {}

  void Init() {
    httpserver::Options o;
    o.idleTimeout = std::chrono::seconds(30);
    o.maxConnections = config_.MaxConnections;
    o.http2MaxConcurrentStreams = config_.MaxStreamsPerConnection;
    headerTimeout_ = o.headerTimeout;
    maxHeaderSize_ = o.maxHeaderSize;
    grpcPath_ = config_.GrpcServiceName.empty() ? "" : GrpcServicePath(config_.GrpcServiceName);
    std::weak_ptr<Front> weak = shared_from_this();
    if (!grpcPath_.empty()) {
      o.duplexRoute = [weak](const httpserver::Request& head) -> httpserver::DuplexHandler {
        auto self = weak.lock();
        if (!self || !gun::IsTunnelRequest(head, self->grpcPath_)) return nullptr;
        return [self](httpserver::Request req, std::shared_ptr<httpserver::Duplex> io) -> asio::awaitable<void> {
          network::AddrPtr local, remote;
          if (const auto* c = static_cast<const ConnPtr*>(req.connTag.get()); c && *c) {
            local = (*c)->LocalAddr();
            remote = (*c)->RemoteAddr();
          }
          co_await gun::ServeTunnel(std::move(io), std::move(local), std::move(remote), self->handler_);
        };
      };
    }
    server_ = httpserver::Server::Create(runtime::GetExecutor(),
                                         [weak](httpserver::Request req) -> asio::awaitable<httpserver::Response> {
                                           auto self = weak.lock();
                                           if (!self) co_return httpserver::Response::Empty(503);
                                           co_return co_await self->Serve(std::move(req));
                                         },
                                         o);
  }

  std::vector<std::string> NextProtos() const override {
    std::vector<std::string> p;
    if (!config_.GrpcServiceName.empty()) p.push_back("h2");
    if (!config_.WsPath.empty()) p.push_back("http/1.1");
    return p;
  }

  void ServeConn(ConnPtr conn) override {
    if (!grpcPath_.empty() || !config_.WsPath.empty()) {
      runtime::Spawn(Classify(shared_from_this(), std::move(conn)));
      return;
    }
    Bridged(std::move(conn), {});
  }

  // Serves `conn` through a socket pair; `prefix` was read from it already.
  void Bridged(ConnPtr conn, std::vector<uint8_t> prefix) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      conn->Close();
      return;
    }
    boost::system::error_code ec;
    httpserver::Socket side(asio::make_strand(runtime::GetExecutor()));
    side.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), sv[1], ec);
    httpserver::Socket inner(asio::make_strand(runtime::GetExecutor()));
    inner.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), sv[0], ec);
    auto bridge = std::make_shared<Bridge>(std::move(conn), std::move(side), std::move(prefix));
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) {
        bridge->Abort();
        return;
      }
      bridges_[sv[0]] = bridge;
    }
    bridge->Start();
    // The tag is the bridged connection, which it keeps alive.
    server_->ServeConnection(std::move(inner), std::shared_ptr<ConnPtr>(bridge, bridge->Slot()));
  }

  // Tells a connection apart by its first bytes, read within the server's
  // header time-out. With a gRPC route, the HTTP/2 client preface: HTTP/2 runs
  // over the connection itself. With a WebSocket path, an upgrade request
  // without a body to it, as the server would have read it: the tunnel starts
  // here. Anything else goes to the server through the socket pair, with every
  // byte read.
  static awaitable<void> Classify(std::shared_ptr<Front> self, ConnPtr conn) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    {
      std::lock_guard<std::mutex> g(self->mu_);
      if (self->closed_ || self->sniffing_.size() >= self->config_.MaxConnections) {
        conn->Close();
        co_return;
      }
      self->sniffing_.insert(conn);
    }
    const bool h2 = !self->grpcPath_.empty();
    const bool ws = !self->config_.WsPath.empty();
    (void)conn->SetReadDeadline(clock::Now() + self->headerTimeout_);
    enum class Next { kRead, kClose, kHttp2, kWebsocket, kBridge } next = Next::kRead;
    std::string got;
    httpserver::ParsedHead head;
    std::vector<uint8_t> chunk(2048);
    while (next == Next::kRead) {
      IOResult r = co_await conn->Read(chunk);
      got.append(reinterpret_cast<const char*>(chunk.data()), r.n);
      const size_t m = std::min(got.size(), kPreface.size());
      const bool maybeHttp2 = h2 && got.compare(0, m, kPreface.substr(0, m)) == 0;
      if (got.empty() && r.err) {
        next = Next::kClose;
      } else if (maybeHttp2) {
        if (got.size() >= kPreface.size()) next = Next::kHttp2;
        else if (r.err) next = Next::kClose;  // gone (or too slow) before the preface was told apart
      } else if (!ws) {
        next = Next::kBridge;
      } else {
        // The parser refuses a malformed head as soon as it can tell: the
        // server answers it.
        const httpserver::HeadStatus st = httpserver::ParseBodilessHead(got, self->maxHeaderSize_, head);
        if (st == httpserver::HeadStatus::kComplete) {
          const bool upgrade = head.request.version == 11 && WsPathMatches(self->config_.WsPath, head.request.path);
          next = upgrade ? Next::kWebsocket : Next::kBridge;
        } else if (st == httpserver::HeadStatus::kOther || r.err) {
          next = Next::kBridge;
        }
      }
    }
    (void)conn->SetReadDeadline(network::kNoDeadline);
    // A WebSocket tunnel runs inside this frame: what the sniffing read goes now.
    std::vector<uint8_t>().swap(chunk);
    {
      std::lock_guard<std::mutex> g(self->mu_);
      self->sniffing_.erase(conn);
      if (self->closed_) next = Next::kClose;
    }
    switch (next) {
      case Next::kHttp2: {
        auto tag = std::make_shared<ConnPtr>(conn);
        self->server_->ServeStream(std::move(conn), std::move(got), std::move(tag));
        co_return;
      }
      case Next::kWebsocket: {
        const std::string_view rest = std::string_view(got).substr(head.length);
        ConnPtr c = rest.empty() ? conn : net::NewCachedConn(conn, std::vector<uint8_t>(rest.begin(), rest.end()));
        std::string().swap(got);
        auto tunnel = co_await StreamUpgradedWebsocketConn(c, head.request);
        if (!tunnel) {
          c->Close();
          co_return;
        }
        {
          httpserver::Request spent;  // named: the request's strings go before the tunnel runs
          std::swap(head.request, spent);
        }
        co_await self->handler_(*tunnel);
        (*tunnel)->Close();
        co_return;
      }
      case Next::kBridge:
        self->Bridged(std::move(conn), std::vector<uint8_t>(got.begin(), got.end()));
        co_return;
      default:
        conn->Close();
        co_return;
    }
  }

  void Close() override {
    std::map<int, std::weak_ptr<Bridge>> bridges;
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
      bridges.swap(bridges_);
    }
    server_->Abort();
    for (auto& [fd, w] : bridges)
      if (auto b = w.lock()) b->Abort();
    std::set<ConnPtr> sniffing;
    {
      std::lock_guard<std::mutex> g(mu_);
      sniffing.swap(sniffing_);
    }
    for (const auto& c : sniffing) c->Close();
  }

 private:
  asio::awaitable<httpserver::Response> Serve(httpserver::Request req) {
    if (!config_.WsPath.empty() && WsPathMatches(config_.WsPath, req.path)) co_return Upgrade(std::move(req));
    co_return httpserver::Response::Text(404, "404 page not found\n");
  }

  httpserver::Response Upgrade(httpserver::Request req) {
    if (req.version >= 20) return httpserver::Response::Text(500, "invalid connection, maybe HTTP/2\n");
    httpserver::Response r;
    auto self = shared_from_this();
    auto shared = std::make_shared<httpserver::Request>(std::move(req));
    r.takeover = [self, shared](httpserver::TakenConnection taken) -> asio::awaitable<void> {
      co_await self->RunWebsocket(std::move(taken), shared);
    };
    return r;
  }

  asio::awaitable<void> RunWebsocket(httpserver::TakenConnection taken, std::shared_ptr<httpserver::Request> req) {
    std::shared_ptr<Bridge> bridge;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = bridges_.find(taken.socket.native_handle());
      if (it != bridges_.end()) {
        bridge = it->second.lock();
        bridges_.erase(it);
      }
    }
    if (!bridge) {
      boost::system::error_code ignored;
      taken.socket.close(ignored);
      co_return;
    }
    ConnPtr conn = co_await bridge->HandBack(std::move(taken.socket), std::move(taken.buffered));
    auto tunnel = co_await StreamUpgradedWebsocketConn(conn, *req);
    if (!tunnel) {
      conn->Close();
      co_return;
    }
    co_await handler_(*tunnel);
    (*tunnel)->Close();
  }

  HTTPFrontConfig config_;
  TunnelHandler handler_;
  std::string grpcPath_;
  std::shared_ptr<httpserver::Server> server_;
  std::mutex mu_;
  bool closed_ = false;
  // The server's end of each bridged connection's pair, by descriptor.
  std::map<int, std::weak_ptr<Bridge>> bridges_;
  // Connections whose first bytes are still awaited.
  std::set<ConnPtr> sniffing_;
  std::chrono::nanoseconds headerTimeout_{};
  size_t maxHeaderSize_ = 0;
};

}  // namespace

std::string GrpcServicePath(std::string_view serviceName) {
  if (serviceName.starts_with("/")) return std::string(serviceName);
  return "/" + std::string(serviceName) + "/Tun";
}

Result<std::shared_ptr<HTTPFront>> HTTPFront::New(HTTPFrontConfig config, TunnelHandler handler) {
  if (!config.WsPath.empty() && config.WsPath[0] != '/')
    return Errorf("invalid WebSocket path %q: it must begin with \"/\"", config.WsPath);
  auto f = std::make_shared<Front>(std::move(config), std::move(handler));
  f->Init();
  return std::shared_ptr<HTTPFront>(f);
}

}  // namespace core::vmess
