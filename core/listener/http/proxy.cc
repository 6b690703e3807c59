// Serving one HTTP proxy client: the request loop, authentication, forwarding
// through the per-connection client, CONNECT and upgrade requests.
#include <boost/beast/http.hpp>

#include <atomic>
#include <map>

#include "core/common/atomic/atomic.h"
#include "core/common/clock/clock.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/bufio.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/utils.h"
#include "core/component/http/http.h"
#include "core/listener/http/http.h"
#include "core/listener/http/message.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace core::listener::http {

namespace bhttp = boost::beast::http;
using network::awaitable;

namespace {

// Upstream answers may carry long heads; a client's request head is held to a
// small cap and a deadline, so that an unfinished one costs little.
constexpr size_t kMaxHeader = 1 << 20;
constexpr size_t kMaxRequestHead = 64 << 10;
constexpr size_t kBodyPiece = 16 << 10;  // what StreamResponse hands on at most at once
// How long a kept-alive client connection may wait for its next request's head,
// as "Keep-Alive: timeout=4" tells the client.
constexpr clock::Duration kKeepAliveTimeout = std::chrono::seconds(4);
// A whole request head must arrive within this (0: the handshake deadline of the
// front, which also bounds the first head of every accepted connection).
std::atomic<int64_t> requestHeadTimeoutMs{0};
constexpr const char* kProxyFields[] = {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization"};

// What the dial function of the forwarding client needs of its connection. The
// user slot is replaced between requests while a dial may read it.
struct Shared {
  constant::InboundHandlerPtr tunnel;
  network::ConnPtr client;
  std::vector<inbound::Addition> base;
  atomic::TypedValue<std::optional<std::string>> user;

  std::vector<inbound::Addition> Additions() const {
    auto out = base;
    auto u = user.Load();
    out.push_back(u ? inbound::WithInUser(*u) : inbound::Placeholder);
    return out;
  }
};

runtime::awaitable<void> ToTunnel(constant::InboundHandlerPtr tunnel, network::ConnPtr conn, constant::MetadataPtr metadata) {
  co_await tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
}

awaitable<Result<network::ConnPtr>> DialThroughTunnel(std::shared_ptr<Shared> shared, std::string network,
                                                      std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Error::New("unsupported network " + network);
  }
  socks5::Addr target = socks5::ParseAddr(address);
  if (target.Empty()) co_return socks5::NewError(socks5::ErrAddressNotSupported);
  auto [near, far] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(target, shared->client, far, shared->Additions());
  runtime::Spawn(ToTunnel(shared->tunnel, conn, metadata));
  co_return network::ConnPtr(near);
}

// The outcome of one forwarded exchange: whether the answer has started to go
// out to the client (after that a failure can only end the connection), and
// whether the connection must close after it.
struct Outcome {
  bool started = false;
  bool close = false;
};

// The per-connection forwarding client: upstream connections are streams into
// the tunnel, kept for reuse while the client connection lasts (at most 2 per
// host and 100 in all). Answers are streamed to the client as they arrive:
// with their exact length when the target gave one, else chunked (close
// delimited for HTTP/1.0 clients).
class Forwarder {
 public:
  explicit Forwarder(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), tls_(core::http::NewTLSFunc(nullptr)) {}
  ~Forwarder() { CloseIdle(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void CloseIdle() {
    for (auto& [key, list] : idle_) {
      for (auto& i : list) {
        i.timer.Stop();
        i.conn->Close();
      }
    }
    idle_.clear();
    idleCount_ = 0;
  }

  // Sends the request with its body read from the client as it goes (the
  // client is told to go on first when it expects that), runs startPeek once
  // the body is through, and streams the answer back.
  awaitable<Outcome> Forward(Context ctx, const Message& req, const httpclient::URL& url, bool keepAlive,
                             bool expectContinue, std::shared_ptr<net::BufferedConn> client, RequestReader& body,
                             const std::function<awaitable<void>()>& startPeek);

 private:
  awaitable<Result<std::shared_ptr<net::BufferedConn>>> Dial(Context ctx, const httpclient::URL& url);
  // An idle upstream connection; its timer closes it after the idle time and
  // marks it, so that it is not taken again.
  struct Idle {
    std::shared_ptr<net::BufferedConn> conn;
    std::shared_ptr<std::atomic<bool>> expired;
    clock::Timer timer;
  };

  void PutIdle(const std::string& key, std::shared_ptr<net::BufferedConn> c) {
    auto& list = idle_[key];
    std::erase_if(list, [this](const Idle& i) {
      if (!i.expired->load()) return false;
      --idleCount_;
      return true;
    });
    if (list.size() >= kMaxIdlePerHost || idleCount_ >= kMaxIdle) {
      c->Close();
      return;
    }
    auto expired = std::make_shared<std::atomic<bool>>(false);
    clock::Timer timer = clock::Default().ScheduleAfter(kIdleTimeout, [c, expired] {
      expired->store(true);
      c->Close();
    });
    list.push_back(Idle{std::move(c), std::move(expired), std::move(timer)});
    ++idleCount_;
  }

  // The newest idle connection for key that has not timed out, or null.
  std::shared_ptr<net::BufferedConn> TakeIdle(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    while (!it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      --idleCount_;
      if (i.timer.Stop()) return i.conn;
    }
    return nullptr;
  }

  static constexpr size_t kMaxIdlePerHost = 2;
  static constexpr size_t kMaxIdle = 100;
  static constexpr clock::Duration kIdleTimeout = std::chrono::seconds(90);
  std::shared_ptr<Shared> shared_;
  httpclient::TLSFunc tls_;
  std::map<std::string, std::vector<Idle>> idle_;
  size_t idleCount_ = 0;
};

awaitable<Result<std::shared_ptr<net::BufferedConn>>> Forwarder::Dial(Context ctx, const httpclient::URL& url) {
  auto dialed = co_await DialThroughTunnel(shared_, "tcp", url.HostPort());
  if (!dialed) co_return dialed.error();
  network::ConnPtr conn = *dialed;
  if (url.scheme == "https") {
    auto [hctx, hcancel] = WithTimeout(ctx, std::chrono::seconds(10));
    std::vector<std::string> alpn{"http/1.1"};
    auto secured = co_await tls_(hctx, conn, url.host, std::move(alpn));
    hcancel();
    if (!secured) {
      conn->Close();
      co_return secured.error();
    }
    conn = secured->conn;
  }
  // The reader holds a whole body piece: with the default small one every
  // piece of a large answer took four reads from the target and four writes
  // to the client.
  co_return std::make_shared<net::BufferedConn>(conn, std::make_shared<net::BufReader>(kBodyPiece), false);
}

awaitable<Error> WriteAll(network::Conn& c, std::string_view bytes) {
  auto wrote = co_await c.Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  co_return wrote.err;
}

// Sends the rest of the request body from the client on to up as it arrives:
// chunked when it came chunked, else as it is. *clientFailed tells that the
// client's side broke off (nothing sensible can follow); *taken that some of
// the body was read.
awaitable<Error> CopyBody(RequestReader& body, net::BufferedConn& client, network::Conn& up, bool chunked,
                          bool* clientFailed, bool* taken) {
  uint8_t piece[16384];
  for (;;) {
    auto n = co_await body.ReadBody(client, piece);
    if (!n) {
      *clientFailed = true;
      co_return n.error();
    }
    *taken = true;
    if (*n == 0) {
      if (chunked) co_return co_await WriteAll(up, "0\r\n\r\n");
      co_return Error();
    }
    Error e;
    if (chunked) {
      std::string framed = Sprintf("%x\r\n", *n);
      framed.append(reinterpret_cast<const char*>(piece), *n);
      framed += "\r\n";
      e = co_await WriteAll(up, framed);
    } else {
      e = co_await WriteAll(up, std::string_view(reinterpret_cast<const char*>(piece), *n));
    }
    if (e) co_return e;
  }
}

awaitable<Outcome> Forwarder::Forward(Context ctx, const Message& req, const httpclient::URL& url, bool keepAlive,
                                      bool expectContinue, std::shared_ptr<net::BufferedConn> client,
                                      RequestReader& body, const std::function<awaitable<void>()>& startPeek) {
  const std::string key = url.scheme + "://" + url.HostPort();
  std::string text = req.method + " " + url.Target() + " HTTP/1.1\r\nHost: " + url.HostHeader() + "\r\n";
  for (const auto& [k, v] : req.header) {
    if (utils::EqualFoldASCII(k, "Host") || utils::EqualFoldASCII(k, "Content-Length")) continue;
    text += k + ": " + v + "\r\n";
  }
  // The body goes on framed anew: its exact length, or chunked as it came.
  const bool chunked = !body.BodyDone() && body.Chunked();
  if (auto n = body.Length(); n && !chunked) {
    text += "Content-Length: " + std::to_string(*n) + "\r\n";
  } else if (chunked) {
    text += "Transfer-Encoding: chunked\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    text += "Content-Length: 0\r\n";
  }
  text += "\r\n";
  const bool headRequest = req.method == "HEAD";
  const bool hasBody = !body.BodyDone();
  bool peeking = false;
  bool bodyTaken = false;

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<net::BufferedConn> up;
    bool pooled = false;
    if (attempt == 0) {
      up = TakeIdle(key);
      pooled = up != nullptr;
    }
    if (!up) {
      auto dialed = co_await Dial(ctx, url);
      if (!dialed) co_return Outcome{};
      up = *dialed;
    }
    // A client that went away ends the exchange in flight.
    auto stop = AfterFunc(ctx, [up] { up->Close(); });
    Error sent = co_await WriteAll(*up, text);
    if (!sent && hasBody && !body.BodyDone()) {
      if (expectContinue) sent = co_await WriteAll(*client, "HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) {
        bool clientFailed = false;
        sent = co_await CopyBody(body, *client, *up, chunked, &clientFailed, &bodyTaken);
        if (clientFailed) {
          stop();
          up->Close();
          co_return Outcome{true, true};
        }
      }
    }
    if (sent) {
      stop();
      up->Close();
      // Once more on a new connection only while nothing of the body was taken.
      if (pooled && !ctx.IsDone() && !bodyTaken) continue;
      co_return Outcome{};
    }
    if (!peeking) {
      peeking = true;
      co_await startPeek();
    }

    enum class Framing { kNone, kExact, kChunked, kUntilClose };
    Framing framing = Framing::kNone;
    Outcome outcome;
    HeadSink onHead = [&](ResponseHead& rh) -> awaitable<Error> {
      Message& head = rh.head;
      const bool upstreamClose = HasToken(head.header, "Connection", "close");
      RemoveHopByHop(head.header);
      head.major = 1;
      head.minor = 1;
      head.close = upstreamClose;
      int64_t length = -1;
      if (rh.bodyless) {
        framing = Framing::kNone;
        length = ResponseLength(head);
      } else if (rh.length) {
        framing = Framing::kExact;
        length = static_cast<int64_t>(*rh.length);
        HeaderSet(head.header, "Content-Length", std::to_string(*rh.length));
      } else {
        HeaderDelete(head.header, "Content-Length");
        if (req.major == 1 && req.minor >= 1) {
          framing = Framing::kChunked;
          HeaderSet(head.header, "Transfer-Encoding", "chunked");
        } else {
          framing = Framing::kUntilClose;
          head.close = true;
        }
      }
      if (!keepAlive) {
        head.close = true;
      } else if (length > 0 && framing != Framing::kUntilClose) {
        head.close = false;
      }
      if (!head.close) {
        HeaderSet(head.header, "Proxy-Connection", "keep-alive");
        HeaderSet(head.header, "Connection", "keep-alive");
        HeaderSet(head.header, "Keep-Alive", "timeout=4");
      }
      outcome.started = true;
      outcome.close = head.close;
      head.head = true;  // the body follows piece by piece
      std::string out = SerializeResponse(head, false);
      Error e = co_await WriteAll(*client, out);
      co_return e;
    };
    PieceSink onBody = [&](std::span<const uint8_t> piece) -> awaitable<Error> {
      if (framing == Framing::kChunked) {
        std::string chunk = Sprintf("%x\r\n", piece.size());
        chunk.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        chunk += "\r\n";
        Error e = co_await WriteAll(*client, chunk);
        co_return e;
      }
      auto wrote = co_await client->Write(piece);
      co_return wrote.err;
    };
    bool anyByte = false;
    bool reusable = false;
    Error e = co_await StreamResponse(*up, headRequest, kMaxHeader, onHead, onBody, &anyByte, &reusable);
    stop();
    if (e) {
      up->Close();
      // A pooled connection that the target had closed: once more on a new one,
      // when the request can be sent again whole.
      if (!outcome.started && pooled && !anyByte && !ctx.IsDone() && !hasBody) continue;
      if (outcome.started) outcome.close = true;
      co_return outcome;
    }
    if (framing == Framing::kChunked) {
      Error we = co_await WriteAll(*client, "0\r\n\r\n");
      if (we) outcome.close = true;
    }
    if (reusable && !ctx.IsDone()) {
      PutIdle(key, up);
    } else {
      up->Close();
    }
    co_return outcome;
  }
  co_return Outcome{};
}

// The credentials of a Basic "Proxy-Authorization" value, or nothing.
std::optional<std::string> BasicCredentials(const std::string& value) {
  if (value.size() <= 5 || !utils::EqualFoldASCII(std::string_view(value).substr(0, 6), "Basic ")) {
    return std::nullopt;
  }
  return value.substr(6);
}

struct AuthResult {
  std::optional<Message> refusal;
  std::string user;
};

// Only a name the authenticator verified becomes the request's user: without
// an authenticator, or on a trusted connection's request without credentials,
// the request is served without one. Credentials that fail are refused even on
// a trusted connection.
AuthResult Authenticate(const Message& req, const core::auth::AuthenticatorPtr& authenticator,
                        const std::string& remote, bool trusted) {
  auto credentials = BasicCredentials(HeaderValue(req.header, "Proxy-Authorization"));
  if (!authenticator) {
    log::Debugln("Auth success from %s -> %s", remote, "");
    return {};
  }
  if (!credentials) {
    if (trusted) return {};
    Message resp = MadeResponse(req, 407);
    resp.header.emplace_back("Proxy-Authenticate", "Basic");
    return {std::move(resp), ""};
  }
  if (auto decoded = DecodeBase64(*credentials)) {
    const size_t colon = decoded->find(':');
    if (colon != std::string::npos) {
      std::string user = decoded->substr(0, colon);
      if (authenticator->Verify(user, decoded->substr(colon + 1))) {
        log::Debugln("Auth success from %s -> %s", remote, user);
        return {std::nullopt, std::move(user)};
      }
    }
  }
  log::Infoln("Auth failed from %s", remote);
  return {MadeResponse(req, 403), ""};
}

// Waits for the client's next byte and then sets `done` (which the caller
// reset); a client that went away cancels the request in flight. The cancel
// comes before the event, so the connection's task, which waits for the event
// before it reads again, ends only after this task is through with it.
runtime::awaitable<void> BackgroundPeek(std::shared_ptr<runtime::Event> done, std::shared_ptr<net::BufferedConn> conn,
                                   CancelFunc cancel) {
  auto got = co_await conn->Peek(1);
  if (!got) cancel();
  done->Set();
}

bool IsUpgrade(const Message& req) {
  for (const auto& [k, v] : req.header) {
    if (!utils::EqualFoldASCII(k, "Connection")) continue;
    for (const auto& token : SplitTrim(v)) {
      if (utils::EqualFoldASCII(token, "Upgrade")) return true;
    }
  }
  return false;
}

// The request goes to the near end as it comes (its body streamed, framed as
// it came), and the answer back to the client as it comes.
awaitable<void> ServeUpgrade(std::shared_ptr<Shared> shared, std::shared_ptr<net::BufferedConn> client, Message req,
                             std::string host, RequestReader& body) {
  for (const char* name : kProxyFields) HeaderDelete(req.header, name);
  host = StripPort80(host);
  const std::string target = WithDefaultPort(host);
  socks5::Addr addr = socks5::ParseAddr(target);
  if (addr.Empty()) {
    client->Close();
    co_return;
  }
  auto [nearEnd, farEnd] = deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(addr, client, farEnd, shared->Additions());
  runtime::Spawn(ToTunnel(shared->tunnel, conn, metadata));
  auto upstream = net::NewBufferedConn(nearEnd);
  auto fail = [&] {
    upstream->Close();
    client->Close();
  };

  HeaderSet(req.header, "Host", host);
  req.target = OriginForm(req.target);
  const bool chunked = !body.BodyDone() && body.Chunked();
  HeaderDelete(req.header, "Transfer-Encoding");
  HeaderDelete(req.header, "Content-Length");
  if (chunked) {
    HeaderSet(req.header, "Transfer-Encoding", "chunked");
  } else if (auto n = body.Length()) {
    HeaderSet(req.header, "Content-Length", std::to_string(*n));
  }
  if (Error e = co_await WriteAll(*upstream, SerializeRequestHead(req))) {
    fail();
    co_return;
  }
  if (!body.BodyDone()) {
    bool clientFailed = false;
    bool taken = false;
    if (Error e = co_await CopyBody(body, *client, *upstream, chunked, &clientFailed, &taken)) {
      fail();
      co_return;
    }
  }

  bool switched = false;
  HeadSink onHead = [&](ResponseHead& rh) -> awaitable<Error> {
    Message& head = rh.head;
    for (const char* name : kProxyFields) HeaderDelete(head.header, name);
    switched = head.status == 101;
    if (!switched) {
      // Any other answer is the last on this connection: its body goes on as
      // it comes, with its length when it has one, else up to the close.
      head.close = true;
      if (!rh.bodyless) {
        HeaderDelete(head.header, "Transfer-Encoding");
        if (rh.length) {
          HeaderSet(head.header, "Content-Length", std::to_string(*rh.length));
        } else {
          HeaderDelete(head.header, "Content-Length");
        }
      }
    }
    head.head = true;  // the body follows piece by piece
    co_return co_await WriteAll(*client, SerializeResponse(head, false));
  };
  PieceSink onBody = [&](std::span<const uint8_t> piece) -> awaitable<Error> {
    auto wrote = co_await client->Write(piece);
    co_return wrote.err;
  };
  bool anyByte = false;
  bool reusable = false;
  Error e = co_await StreamResponse(*upstream, req.method == "HEAD", kMaxHeader, onHead, onBody, &anyByte, &reusable);
  if (!e && switched) {
    co_await net::Relay(client, upstream);
    co_return;
  }
  fail();
}

// The forwarded request's URL from its target and host, or nothing when it has
// no scheme or host.
std::optional<httpclient::URL> ForwardURL(const std::string& target, const std::string& host) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos || scheme == 0 || host.empty()) return std::nullopt;
  auto parsed = httpclient::ParseURL(target);
  if (!parsed) return std::nullopt;
  auto url = httpclient::ParseURL(parsed->scheme + "://" + host + parsed->Target());
  if (!url) return std::nullopt;
  return *url;
}

}  // namespace

void SetRequestHeadTimeout(std::chrono::milliseconds timeout) { requestHeadTimeoutMs.store(timeout.count()); }

awaitable<void> HandleConn(network::ConnPtr conn, constant::InboundHandlerPtr tunnel, auth::AuthStorePtr store,
                           std::vector<inbound::Addition> additions) {
  auto client = net::NewBufferedConn(std::move(conn));
  auto shared = std::make_shared<Shared>();
  shared->tunnel = tunnel;
  shared->client = client;
  shared->base = std::move(additions);
  // Made at the first forwarded request: a connection that only tunnels never needs it.
  std::shared_ptr<Forwarder> forwarder;
  auto closeIdle = [&forwarder] {
    if (forwarder) forwarder->CloseIdle();
  };
  auto connCtx = WithCancel(Background());
  Context ctx = connCtx.first;
  CancelFunc cancel = connCtx.second;
  // Set while no background peek reads the client.
  auto peekDone = std::make_shared<runtime::Event>();
  peekDone->Set();
  core::auth::AuthenticatorPtr authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string lastUser;
  auto remoteAddr = client->RemoteAddr();
  const std::string remote = remoteAddr ? remoteAddr->String() : std::string();

  // Starts the background peek of a forwarded request once its body is through.
  std::function<awaitable<void>()> startPeek = [&]() -> awaitable<void> {
    co_await peekDone->Wait();
    peekDone->Reset();
    runtime::Spawn(BackgroundPeek(peekDone, client, cancel));
  };

  // The first head comes within the front's handshake deadline; each next one
  // within the keep-alive time the responses advertise ("timeout=4").
  bool firstHead = true;
  bool handshaken = false;
  for (;;) {
    RequestReader body;
    // The head must be complete within the deadline (a client that sends
    // nothing or sends it slowly is let go); what comes after it has no limit.
    const int64_t headMs = requestHeadTimeoutMs.load();
    clock::Duration headTimeout = headMs > 0 ? clock::Duration(std::chrono::milliseconds(headMs)) : HandshakeTimeout();
    if (!firstHead) headTimeout = std::min(headTimeout, kKeepAliveTimeout);
    firstHead = false;
    // Set before the wait: the idle wait after an answer is the background peek's
    // read, which the event waits for.
    (void)client->SetReadDeadline(clock::Now() + headTimeout);
    co_await peekDone->Wait();
    auto read = co_await body.ReadHead(*client, kMaxRequestHead);
    client->SetReadDeadline(network::kNoDeadline);
    if (!read) {
      const bool tooLarge = Is(read.error(), ErrHeadTooLarge);
      if (tooLarge || Is(read.error(), ErrAmbiguousFraming)) {
        Message bad;
        bad.major = 1;
        bad.minor = 1;
        Message resp = MadeResponse(bad, tooLarge ? 431 : 400);
        resp.close = true;
        std::string out = SerializeResponse(resp, true);
        co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      }
      break;
    }
    // Bodies, tunnels and responses take their own time.
    (void)client->SetReadDeadline(network::kNoDeadline);
    Message req = std::move(*read);
    const bool expectContinue = req.major == 1 && req.minor >= 1 && !body.BodyDone() &&
                                utils::EqualFoldASCII(HeaderValue(req.header, "Expect"), "100-continue");
    const bool keepAlive = LowerTrim(HeaderValue(req.header, "Proxy-Connection")) == "keep-alive";
    AuthResult auth = Authenticate(req, authenticator, remote, trusted);
    if (!auth.refusal) trusted = true;
    if (trusted && !handshaken) {
      handshaken = true;
      HandshakeDone(client);
    }
    shared->user.Store(auth.user);

    Message resp;
    if (!auth.refusal) {
      if (req.method == "CONNECT") {
        std::string established = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.major, req.minor, 200, "Connection established");
        auto wrote = co_await client->Write(
            std::span(reinterpret_cast<const uint8_t*>(established.data()), established.size()));
        if (wrote.err) break;
        auto [c, metadata] = inbound::NewHTTPS(req.target, client, shared->Additions());
        cancel();
        closeIdle();
        forwarder.reset();
        co_await tunnel->HandleTCPConn(c, metadata);
        co_return;
      }
      std::string host = HeaderValue(req.header, "Host");
      if (host.empty()) host = AuthorityOf(req.target);
      if (!IsHostPort(host)) {
        // Only a host and port can name the target: anything more would end up
        // in the forwarded request's path.
        resp = MadeResponse(req, 400);
      } else if (IsUpgrade(req)) {
        cancel();
        closeIdle();
        forwarder.reset();
        co_await ServeUpgrade(shared, client, std::move(req), std::move(host), body);
        co_return;
      } else {
        if (auth.user != lastUser) {
          closeIdle();
          lastUser = auth.user;
        }
        RemoveHopByHop(req.header);
        HeaderDelete(req.header, "Expect");
        host = StripPort80(host);
        auto url = ForwardURL(req.target, host);
        if (!url) {
          resp = MadeResponse(req, 400);
        } else {
          if (!forwarder) forwarder = std::make_shared<Forwarder>(shared);
          Outcome outcome =
              co_await forwarder->Forward(ctx, req, *url, keepAlive, expectContinue, client, body, startPeek);
          if (outcome.started) {
            if (outcome.close) break;
            continue;
          }
          resp = MadeResponse(req, 502);
        }
      }
    } else {
      resp = std::move(*auth.refusal);
    }
    // What is left of the body is read and dropped, or, when the client waits to
    // be told to send it (or it can no longer be told apart), the connection ends.
    if (!body.BodyDone()) {
      if (expectContinue) {
        resp.close = true;
      } else {
        Error dropped = co_await body.DiscardBody(*client);
        if (dropped) resp.close = true;
      }
    }

    if (!keepAlive) {
      resp.close = true;
    } else if (ResponseLength(resp) > 0) {
      resp.close = false;
    }
    if (!resp.close) {
      HeaderSet(resp.header, "Proxy-Connection", "keep-alive");
      HeaderSet(resp.header, "Connection", "keep-alive");
      HeaderSet(resp.header, "Keep-Alive", "timeout=4");
    }
    std::string out = SerializeResponse(resp, true);
    auto wrote = co_await client->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (wrote.err || resp.close) break;
  }
  client->Close();
  cancel();
  closeIdle();
}

}  // namespace core::listener::http
