// The gRPC tunnel's client half: the pool of transports, and one duplex
// HTTP/2 request per stream.
#include <atomic>

#include "core/common/httpclient/client.h"
#include "core/common/httpclient/h2.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/transport/gun/gun.h"

namespace core::gun {

namespace {

using network::ConnPtr;
using network::IOResult;

// The user agent of the widely used gRPC client library, version 1.36.0.
constexpr const char* kDefaultUserAgent = "grpc-go/1.36.0";
// One budget for dial_ and tls_ together, since Make passes the same context to both: a dial of 3
// s leaves 2 s for TLS.
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kPingTimeout = std::chrono::seconds(15);

class transportImpl;

// The stream of one Dial: its request is opened by a task of its own; reads
// and writes wait for it, and its failure is theirs.
class clientCarrier final : public Carrier {
 public:
  // onClose runs once, on the first Close, whether that is an explicit call or the destructor's.
  explicit clientCarrier(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  ~clientCarrier() override { Close(); }

  // Publishes the outcome of the open. If Close ran first it found no stream to close, so the late
  // one is closed here. The event is set only after the state is stored, because waiters read it
  // as soon as they wake.
  void Opened(Result<std::shared_ptr<httpclient::H2Conn::Stream>> s) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (s) {
        stream_ = *s;
        if (closed_) stream_->Close();
      } else {
        err_ = s.error();
      }
    }
    ready_.Set();
  }

  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    auto s = co_await Stream();
    if (!s) co_return IOResult{0, s.error()};
    // The response head is awaited once, before the first body read. Writes don't wait for it, so
    // data can go out before the server has answered.
    if (!headRead_) {
      auto h = co_await (*s)->WaitResponse();
      if (!h) co_return IOResult{0, h.error()};
      headRead_ = true;
    }
    co_return co_await (*s)->Read(p);
  }
  awaitable<Error> Write(std::span<const uint8_t> p) override {
    auto s = co_await Stream();
    if (!s) co_return s.error();
    co_return co_await (*s)->Write(p);
  }
  void Close() override {
    std::shared_ptr<httpclient::H2Conn::Stream> s;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
      s = stream_;
    }
    // The stream was copied under the lock and is closed outside it. Setting ready_ then wakes
    // reads and writes still waiting for the open, which find closed_ set and return
    // ErrNetClosing.
    if (s) {
      s->CloseWrite();
      s->Close();
    }
    ready_.Set();
    if (onClose_) onClose_();
  }

 private:
  awaitable<Result<std::shared_ptr<httpclient::H2Conn::Stream>>> Stream() {
    co_await ready_.Wait();
    std::lock_guard<std::mutex> g(mu_);
    // Checked before err_, so a local close is reported as such even if the open failed too.
    if (closed_) co_return ErrNetClosing;
    if (err_) co_return err_;
    co_return stream_;
  }

  std::function<void()> onClose_;
  std::mutex mu_;
  bool closed_ = false;
  bool headRead_ = false;  // the reader's own
  std::shared_ptr<httpclient::H2Conn::Stream> stream_;
  Error err_;
  runtime::Event ready_;
};

class transportImpl final : public Transport, public std::enable_shared_from_this<transportImpl> {
 public:
  transportImpl(DialFunc dial, TLSFunc tls, Config cfg, bool reality)
      : dial_(std::move(dial)), tls_(std::move(tls)), cfg_(std::move(cfg)), reality_(reality) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  ConnPtr Dial() override {
    // Counted at once, before the stream is open, so that Client::Pick already sees it on the next
    // Dial. The carrier's close callback takes it off again, also when the open failed.
    count_++;
    // The callback holds the transport weakly, so a long-lived carrier doesn't keep it alive
    // through the callback. shared_from_this needs the object to be owned by a shared_ptr, as New
    // arranges.
    std::weak_ptr<transportImpl> weak = shared_from_this();
    auto carrier = std::make_shared<clientCarrier>([weak] {
      if (auto self = weak.lock()) self->count_--;
    });
    runtime::Spawn(Open(shared_from_this(), carrier));
    return NewConn(carrier, nullptr, nullptr);
  }

  Error Close() override {
    // closed_ is set before conns_ is emptied under mu_. A dial that finishes meanwhile either
    // added its connection before the swap, and it is closed below, or sees closed_ in Connection
    // and closes it there.
    if (closed_.exchange(true)) return Error();
    cancel_();
    std::vector<std::shared_ptr<httpclient::H2Conn>> conns;
    {
      std::lock_guard<std::mutex> g(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->Close();
    return Error();
  }
  int64_t Count() const override { return count_.load(); }

 private:
  // Static with a shared self, so the spawned task keeps the transport alive until the open has
  // ended.
  static awaitable<void> Open(std::shared_ptr<transportImpl> self, std::shared_ptr<clientCarrier> carrier) {
    auto conn = co_await self->Connection();
    if (!conn) {
      carrier->Opened(conn.error());
      co_return;
    }
    httpclient::Request req;
    req.method = "POST";
    req.url.scheme = "https";
    // The URL only shapes the request; dial_ decides where the connection goes. A service name
    // "abc" gives the path "/abc/Tun", an empty one "/GunService/Tun".
    req.url.host = self->cfg_.Host;
    req.url.port = 443;
    req.url.path = ServiceNameToPath(self->cfg_.ServiceName.empty() ? "GunService" : self->cfg_.ServiceName);
    req.header = {{"content-type", "application/grpc"},
                  {"user-agent", self->cfg_.UserAgent.empty() ? kDefaultUserAgent : self->cfg_.UserAgent},
                  {"te", "trailers"}};
    carrier->Opened((*conn)->OpenStream(req));
  }

  // A connection with room for one more stream: one in use, or a new one.
  // Concurrent callers share the one being made.
  awaitable<Result<std::shared_ptr<httpclient::H2Conn>>> Connection() {
    // Held across the whole dial: callers queued here find the new connection in conns_ once they
    // get the lock. After a failed dial the next one in line tries for itself. The guard unlocks
    // on every co_return.
    co_await dialMu_.Lock();
    struct Unlock {
      runtime::Mutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{dialMu_};
    {
      std::lock_guard<std::mutex> g(mu_);
      // Closed connections leave the pool here, on the next request for one, not at the moment
      // they close.
      std::erase_if(conns_, [](const auto& c) { return c->Closed(); });
      for (auto& c : conns_)
        if (c->CanTakeRequest()) co_return c;
    }
    if (ctx_.Err()) co_return ctx_.Err();
    auto [ctx, cancel] = WithTimeout(ctx_, kDialTimeout);
    auto made = co_await Make(ctx);
    cancel();
    if (!made) co_return made.error();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) {
        (*made)->Close();
        co_return ErrNetClosing;
      }
      conns_.push_back(*made);
    }
    // The check gets only a weak reference, so it ends with the transport instead of prolonging
    // its life.
    if (cfg_.PingInterval > 0) runtime::Spawn(HealthCheck(weak_from_this(), *made, cfg_.PingInterval));
    co_return *made;
  }

  awaitable<Result<std::shared_ptr<httpclient::H2Conn>>> Make(Context ctx) {
    auto raw = co_await dial_(ctx);
    if (!raw) co_return raw.error();
    ConnPtr conn = *raw;
    if (tls_) {
      auto t = co_await tls_(ctx, conn);
      if (!t) {
        conn->Close();
        co_return t.error();
      }
      if (!reality_ && t->alpn != "h2") {
        t->conn->Close();
        co_return Errorf("http2: unexpected ALPN protocol %s, want %s", t->alpn, "h2");
      }
      conn = t->conn;
    }
    // The deadline or a Close may have struck while the last step was succeeding; the connection
    // is then dropped instead of used.
    if (ctx.Err()) {
      conn->Close();
      co_return ctx.Err();
    }
    // The response body is the tunnel's whole download direction, so it gets no practical size
    // limit.
    auto h2 = httpclient::H2Conn::Start(conn, {.maxResponseHeader = 1 << 20, .maxResponseBody = SIZE_MAX});
    if (!h2) conn->Close();
    co_return h2;
  }

  // Every PingInterval: a connection that received nothing for that long is
  // sent a PING, and closed when no answer comes in time.
  static awaitable<void> HealthCheck(std::weak_ptr<transportImpl> weak, std::shared_ptr<httpclient::H2Conn> c,
                                     int seconds) {
    const auto interval = std::chrono::seconds(seconds);
    for (;;) {
      Context ctx;
      {
        // The strong reference lives only in this block. Held through the sleep, it would keep an
        // abandoned transport alive for up to a full interval.
        auto self = weak.lock();
        if (!self || c->Closed()) co_return;
        ctx = self->ctx_;
      }
      if (co_await runtime::Sleep(ctx, interval)) co_return;
      if (c->Closed()) co_return;
      // Idle time is looked at once per interval, so a PING can come late: with 30 s and a last
      // read 1 s after a check, the next check sees 29 s and skips, and the PING goes out after
      // about 59 s of silence.
      if (std::chrono::steady_clock::now() - c->LastRead() < interval) continue;
      if (!co_await c->Ping(kPingTimeout)) {
        c->Close();
        co_return;
      }
    }
  }

  DialFunc dial_;
  TLSFunc tls_;
  Config cfg_;
  bool reality_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> count_{0};
  // Lock order is dialMu_, then mu_. dialMu_ may be held across co_await; mu_ guards conns_ for
  // short sections that never suspend.
  runtime::Mutex dialMu_;
  std::mutex mu_;
  std::vector<std::shared_ptr<httpclient::H2Conn>> conns_;
};

}  // namespace

std::shared_ptr<Transport> Transport::New(DialFunc dial, TLSFunc tls, Config cfg, bool reality) {
  return std::make_shared<transportImpl>(std::move(dial), std::move(tls), std::move(cfg), reality);
}

Client::Client(Maker maker, int maxConnections, int minStreams, int maxStreams)
    : maker_(std::move(maker)), maxConnections_(maxConnections), minStreams_(minStreams), maxStreams_(maxStreams) {
  if (maxConnections_ == 0 && minStreams_ == 0 && maxStreams_ == 0) maxConnections_ = 1;
}

// Takes the least loaded transport, the lowest index on a tie, and reuses an idle one before any
// limit counts. With maxConnections 4 and minStreams 2, counts {1, 3} give 0, while {2, 3} give 2,
// a new transport. With maxConnections 0 and maxStreams 8, {7, 8} give 0 and {8, 8} give 2.
size_t Client::Pick(const std::vector<int64_t>& counts, int maxConnections, int minStreams, int maxStreams) {
  if (counts.empty()) return 0;
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); i++)
    if (counts[i] < counts[best]) best = i;
  if (counts[best] == 0) return best;
  if (maxConnections > 0) {
    if (counts.size() >= static_cast<size_t>(maxConnections) || counts[best] < minStreams) return best;
    return counts.size();
  }
  if (maxStreams > 0 && counts[best] < maxStreams) return best;
  return counts.size();
}

network::ConnPtr Client::Dial() {
  std::shared_ptr<Transport> t;
  {
    // Choosing and appending happen under one lock, so concurrent callers can't both add a
    // transport for the same counts. An empty pool gives index 0, equal to its size, so the first
    // Dial makes one.
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int64_t> counts;
    for (auto& x : transports_) counts.push_back(x->Count());
    const size_t i = Pick(counts, maxConnections_, minStreams_, maxStreams_);
    if (i == transports_.size()) transports_.push_back(maker_());
    t = transports_[i];
  }
  return t->Dial();
}

Error Client::Close() {
  // Every transport is closed even if an earlier one fails; the first error is returned. The
  // emptied pool can be used again, as a later Dial makes a new transport.
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Error> errs;
  for (auto& t : transports_)
    if (Error e = t->Close()) errs.push_back(e);
  transports_.clear();
  return errs.empty() ? Error() : errs.front();
}

}  // namespace core::gun
