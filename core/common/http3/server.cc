#include "core/common/http3/server.h"

#include <algorithm>
#include <optional>

#include "core/common/runtime/runtime.h"

namespace core::http3 {

namespace rt = core::runtime;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Fields a connection-specific mechanism of HTTP/1.1 carries; HTTP/3 forbids them.
bool Forbidden(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

httpserver::Request RequestOfHead(Fields head) {
  httpserver::Request req;
  req.version = 30;
  std::string host;
  req.headers.reserve(head.size());
  for (auto& [k, v] : head) {
    if (k == ":method") {
      req.method = std::move(v);
    } else if (k == ":path") {
      req.target = std::move(v);
    } else if (k == ":authority") {
      req.authority = std::move(v);
    } else {
      // :scheme and :protocol among them
      if (k == "host") host = v;
      req.headers.push_back({std::move(k), std::move(v)});
    }
  }
  if (req.authority.empty()) req.authority = host;
  size_t q = req.target.find('?');
  req.path = q == std::string::npos ? req.target : req.target.substr(0, q);
  return req;
}

Fields ResponseFields(int status, const std::vector<httpserver::Header>& headers) {
  Fields f;
  f.reserve(headers.size() + 1);
  f.emplace_back(":status", std::to_string(status));
  for (const auto& h : headers) {
    std::string name = Lower(h.name);
    if (Forbidden(name)) continue;
    f.emplace_back(std::move(name), h.value);
  }
  return f;
}

namespace {

class ServerStreamImpl final : public ServerStream {
 public:
  ServerStreamImpl(std::shared_ptr<Session> s, StreamPtr st) : s_(std::move(s)), st_(std::move(st)) {
    conn_ = s_->StreamConn(st_);
  }
  Error Respond(int status, std::vector<httpserver::Header> headers) override {
    if (responded_) return Error::New("http3: answer already sent");
    responded_ = true;
    return s_->SubmitResponse(st_, ResponseFields(status, headers), true);
  }
  network::ConnPtr Conn() override { return conn_; }
  void Reset(uint64_t code) override { s_->ResetStream(st_, code); }
  rt::awaitable<Error> SendDatagram(Context ctx, ByteView payload) override {
    Error e = co_await conn_->SendDatagram(ctx, payload);
    co_return e;
  }
  rt::awaitable<Result<Bytes>> ReceiveDatagram(Context ctx) override {
    auto r = co_await conn_->ReceiveDatagram(ctx);
    co_return r;
  }
  int64_t MaxDatagramPayload() override { return conn_->MaxDatagramPayload(); }
  bool responded_ = false;

 private:
  std::shared_ptr<Session> s_;
  StreamPtr st_;
  std::shared_ptr<DatagramConn> conn_;
};

class BodyStreamImpl final : public httpserver::BodyStream {
 public:
  BodyStreamImpl(std::shared_ptr<Session> s, StreamPtr st, std::chrono::nanoseconds timeout)
      : s_(std::move(s)), st_(std::move(st)), timeout_(timeout) {}
  rt::awaitable<bool> Write(std::string_view piece) override {
    if (failed_) co_return false;
    Error e = co_await s_->WriteBodyWithin(
        st_, ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()), timeout_);
    if (e) failed_ = true;
    co_return !failed_;
  }

 private:
  std::shared_ptr<Session> s_;
  StreamPtr st_;
  std::chrono::nanoseconds timeout_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<Server> Server::New(httpserver::Handler handler, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), std::move(options)));
}

Server::Server(httpserver::Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

Server::~Server() = default;

Error Server::ListenQUIC(std::vector<network::PacketConnPtr> pcs, std::shared_ptr<const ca::ServerTLSConfig> tls,
                         quic::Config config) {
  uint64_t cap = std::min<uint64_t>(options_.maxIncomingStreams, uint64_t{1} << 60);
  config.MaxIncomingStreams = cap == 0 ? -1 : static_cast<int64_t>(cap);
  // The peer's control and QPACK streams, and room for a few more it may open.
  if (config.MaxIncomingUniStreams == 0) config.MaxIncomingUniStreams = 8;
  auto l = quic::Listener::Listen(std::move(pcs), std::move(tls), config);
  if (!l.ok()) return l.error();
  listener_ = *l;
  return {};
}

network::AddrPtr Server::Addr() const { return listener_ ? listener_->Addr() : nullptr; }

size_t Server::Connections() {
  std::lock_guard g(mu_);
  return conns_;
}

rt::awaitable<void> Server::Serve() {
  auto self = shared_from_this();
  if (!listener_) co_return;
  for (;;) {
    auto c = co_await listener_->Accept(Background());
    if (!c.ok()) break;
    {
      std::lock_guard g(mu_);
      if (stopping_) {
        (void)(*c)->CloseWithError(kH3NoError, "");
        break;
      }
      if (conns_ >= options_.http.maxConnections) {
        // Full: closed at once rather than served late.
        (void)(*c)->CloseWithError(kH3ExcessiveLoad, "too many connections");
        continue;
      }
      ++conns_;
    }
    // Beside the connection's own task: the handlers' writes and its sends then take
    // turns on one thread instead of waking each other across two.
    rt::Spawn((*c)->Executor(), ServeConn(*c));
  }
  for (;;) {
    co_await cond_.Wait([&] { return conns_ == 0; });
    std::lock_guard g(mu_);
    if (conns_ == 0) break;
  }
}

void Server::Shutdown() {
  std::vector<std::shared_ptr<Session>> list;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    list.assign(sessions_.begin(), sessions_.end());
  }
  if (listener_) (void)listener_->Close();
  for (auto& s : list) s->Shutdown();
}

void Server::Abort() {
  std::vector<std::shared_ptr<Session>> list;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    aborting_ = true;
    list.assign(sessions_.begin(), sessions_.end());
  }
  if (listener_) (void)listener_->Close();
  for (auto& s : list) s->Close(kH3NoError, "");
}

rt::awaitable<void> Server::ServeConn(quic::QuicConnPtr conn) {
  auto self = shared_from_this();
  if (options_.onConnection) options_.onConnection(conn);
  SessionOptions so;
  so.server = true;
  so.enableConnectProtocol = options_.enableConnectProtocol;
  so.extraSettings = options_.extraSettings;
  so.maxFieldSectionSize = options_.http.maxHeaderSize;
  so.maxIncomingStreams = options_.maxIncomingStreams;
  so.headerTimeout = options_.http.headerTimeout;
  // Each request is taken by a task of its own as soon as its head is whole; its
  // body is read there, under the bound.
  SessionHooks hooks;
  std::weak_ptr<Server> weak = self;
  hooks.onHead = [weak](const std::shared_ptr<Session>& s, const StreamPtr& st) {
    if (auto srv = weak.lock()) s->StartAfterUnlock(srv->ServeRequest(s, st));
  };
  auto started = Session::Start(conn, so, std::move(hooks));
  if (!started.ok()) {
    (void)conn->CloseWithError(kH3InternalError, std::string(started.error().Text()));
  } else {
    std::shared_ptr<Session> s = *started;
    bool shut;
    {
      std::lock_guard g(mu_);
      sessions_.insert(s);
      shut = stopping_;
    }
    if (shut) s->Shutdown();
    // Idle connections close after QUIC's idle time-out; a connection that is going
    // away closes once its last request stream is done.
    rt::Spawn([s, self]() -> rt::awaitable<void> {
      co_await s->WaitDrained();
      // The last answers may still be in flight (QUIC drops what a close finds
      // unsent): the client is given a moment to close first.
      for (int i = 0; i < 100 && !s->Closed(); ++i) {
        if (i >= 5 && s->Conn()->Core().Stats().BytesSent > 0 && s->AllAcknowledged()) break;
        co_await rt::Sleep(std::chrono::milliseconds(10));
      }
      if (!s->Closed()) s->Close(kH3NoError, "");
    });
    co_await s->Wait();
    std::lock_guard g(mu_);
    sessions_.erase(s);
  }
  std::lock_guard g(mu_);
  --conns_;
  cond_.WakeAll();
}

rt::awaitable<void> Server::ServeRequest(std::shared_ptr<Session> s, StreamPtr st) {
  auto self = shared_from_this();
  // Whole before the hook ran, and not needed on the stream after.
  httpserver::Request req = RequestOfHead(std::move(st->head));
  req.early = st->earlyData;
  if (options_.streamRoute) {
    StreamHandler h = options_.streamRoute(req);
    if (h) {
      auto io = std::make_shared<ServerStreamImpl>(s, st);
      co_await h(std::move(req), io);
      if (!io->responded_) (void)io->Respond(200, {});
      (void)io->Conn()->Close();
      co_return;
    }
  }
  // The body, read whole up to the bound within bodyTimeout (whose timer is made only
  // when the body is not all there yet).
  {
    const clock::MonoTime deadline = clock::Mono() + options_.http.bodyTimeout;
    std::optional<std::pair<Context, CancelFunc>> timed;
    const size_t max = options_.http.maxBodySize;
    for (;;) {
      size_t before = req.body.size();
      // One byte past the bound tells a body that is too large.
      auto r = s->TakeBody(st, req.body, max - std::min(before, max) + 1);
      if (!r) {
        if (!timed) timed.emplace(WithDeadline(Background(), deadline));
        if (Error e = co_await s->WaitBody(st, timed->first)) {
          req.bodyError = e;
          break;
        }
        continue;
      }
      if (!r->ok()) {
        req.bodyError = r->error();
        break;
      }
      if (**r == 0) break;
      if (req.body.size() > max) {
        req.body.resize(before);
        req.bodyError = Error::New("http: request body too large");
        break;
      }
    }
    if (timed) timed->second();
  }
  if (req.bodyError && s->Closed()) co_return;
  httpserver::Response resp = co_await handler_(std::move(req));
  if (resp.takeover) resp = httpserver::Response::Text(500, "connection takeover is not possible on HTTP/3");
  std::vector<httpserver::Header> headers;
  headers.reserve(resp.headers.size() + 1);
  for (auto& h : resp.headers) {
    if (!EqualFold(h.name, "content-length")) headers.push_back(std::move(h));
  }
  bool streamed = static_cast<bool>(resp.stream);
  if (!streamed) headers.push_back({"content-length", std::to_string(resp.body.size())});
  bool body = streamed || !resp.body.empty();
  if (Error e = s->SubmitResponse(st, ResponseFields(resp.status, headers), body)) {
    co_return;
  }
  if (streamed) {
    BodyStreamImpl bs(s, st, options_.http.streamWriteTimeout);
    co_await resp.stream(bs);
  } else if (!resp.body.empty()) {
    // The client must take each slice within writeTimeout.
    constexpr size_t kSlice = 1 << 20;
    for (size_t off = 0; off < resp.body.size(); off += kSlice) {
      size_t n = std::min(kSlice, resp.body.size() - off);
      Error e = co_await s->WriteBodyWithin(
          st, ByteView(reinterpret_cast<const uint8_t*>(resp.body.data()) + off, n), options_.http.writeTimeout);
      if (e) {
        s->ResetStream(st, kH3InternalError);
        co_return;
      }
    }
  }
  if (body) s->EndBody(st);
  // A request body past the bound is not read further.
  s->StopReading(st);
}

}  // namespace core::http3
