// The live views of the control API (traffic, memory, logs, connections) and
// the routes that close tracked connections.
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <mutex>

#include "core/common/json/json.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/runtime.h"
#include "core/hub/route/internal.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

namespace core::route {

using httpserver::Request;
using httpserver::Response;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBadRequest = "Body invalid";
constexpr auto kStreamWriteTimeout = std::chrono::seconds(30);

// Where one stream's messages go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual asio::awaitable<bool> Send(std::string_view message) = 0;
};

// A WebSocket stream: its taken-over connection and the secret it was opened
// under. Closed from any thread by posting to its strand.
struct WsStream : std::enable_shared_from_this<WsStream> {
  explicit WsStream(httpserver::Socket s)
      : socket(std::move(s)), timer(socket.get_executor()), writeDeadline(socket.get_executor()) {}
  httpserver::Socket socket;
  asio::steady_timer timer;
  asio::steady_timer writeDeadline;  // a message the client does not take in time ends the stream
  std::string secret;
  bool closed = false;
  std::function<void()> onClose;  // strand only
  // One write at a time: a control frame the client's reader answers while a message
  // is being written goes out right after it.
  bool writing = false;
  std::string pendingControl;
  bool closeAfterControl = false;

  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    timer.cancel();
    writeDeadline.cancel();
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    if (onClose) onClose();
  }
};

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<WsStream>> streams;
};

Registry& GetRegistry() {
  static auto* r = new Registry();
  return *r;
}

void Register(const std::shared_ptr<WsStream>& s) {
  auto& r = GetRegistry();
  std::lock_guard l(r.mu);
  std::erase_if(r.streams, [](const std::weak_ptr<WsStream>& w) { return w.expired(); });
  r.streams.push_back(s);
}

class WsSink final : public Sink {
 public:
  explicit WsSink(std::shared_ptr<WsStream> s) : s_(std::move(s)) {}
  asio::awaitable<bool> Send(std::string_view message) override {
    if (s_->closed) co_return false;
    // A control frame the reader is writing goes first (a few bytes).
    while (s_->writing && !s_->closed) {
      asio::steady_timer turn(s_->socket.get_executor(), std::chrono::milliseconds(1));
      auto [ec] = co_await turn.async_wait(kAwait);
      (void)ec;
    }
    if (s_->closed) co_return false;
    uint8_t header[10];
    size_t n = wsFrameHeader(1, message.size(), header);
    s_->writeDeadline.expires_after(kStreamWriteTimeout);
    s_->writeDeadline.async_wait([weak = std::weak_ptr<WsStream>(s_)](const boost::system::error_code& ec) {
      if (auto s = weak.lock(); s && !ec) s->Close();
    });
    s_->writing = true;
    auto [ec, w] = co_await asio::async_write(s_->socket, asio::buffer(header, n), kAwait);
    bool ok = !ec;
    if (ok) {
      auto [ec2, w2] = co_await asio::async_write(s_->socket, asio::buffer(message.data(), message.size()), kAwait);
      ok = !ec2;
    }
    if (ok && !s_->pendingControl.empty() && !s_->closed) {
      const std::string control = std::move(s_->pendingControl);
      s_->pendingControl.clear();
      auto [ec3, w3] = co_await asio::async_write(s_->socket, asio::buffer(control), kAwait);
      ok = !ec3;
    }
    s_->writing = false;
    s_->writeDeadline.cancel();
    if (s_->closeAfterControl) s_->Close();
    co_return ok && !s_->closed;
  }

 private:
  std::shared_ptr<WsStream> s_;
};

class BodySink final : public Sink {
 public:
  explicit BodySink(httpserver::BodyStream& body) : body_(body) {}
  asio::awaitable<bool> Send(std::string_view message) override { co_return co_await body_.Write(message); }

 private:
  httpserver::BodyStream& body_;
};

// Waits on the timer; false when it was cancelled (the stream was closed).
asio::awaitable<bool> Sleep(asio::steady_timer& timer, std::chrono::steady_clock::time_point until) {
  timer.expires_at(until);
  auto [ec] = co_await timer.async_wait(kAwait);
  co_return !ec;
}

// One view of a stream: what it sends and when.
using StreamBody = std::function<asio::awaitable<void>(Sink&, asio::steady_timer&)>;

// Encodes one message into the stream's buffer (emptied by the encoder).
using Encode = std::function<void(uint64_t n, std::string& out)>;

asio::awaitable<void> Ticker(Sink& sink, asio::steady_timer& timer, std::chrono::milliseconds every, bool sendFirst,
                             Encode encode) {
  auto at = std::chrono::steady_clock::now();
  std::string message;  // one buffer for the life of the stream
  for (uint64_t n = 0;; ++n) {
    if (n > 0 || !sendFirst) {
      at += every;
      if (!co_await Sleep(timer, at)) co_return;
    }
    encode(n, message);
    message.push_back('\n');
    if (!co_await sink.Send(message)) co_return;
  }
}

void TrafficJSON(uint64_t, std::string& out) {
  auto& m = statistic::GlobalManager();
  auto [up, down] = m.Now();
  auto [upTotal, downTotal] = m.Total();
  json::Writer w(std::move(out));
  w.BeginObject().Member("up", up).Member("down", down).Member("upTotal", upTotal).Member("downTotal", downTotal).EndObject();
  out = w.Take();
}

void MemoryJSON(uint64_t n, std::string& out) {
  uint64_t inuse = statistic::GlobalManager().Memory();
  if (n == 0) inuse = 0;
  json::Writer w(std::move(out));
  w.BeginObject().Member("inuse", inuse).Member("oslimit", uint64_t{0}).EndObject();
  out = w.Take();
}

void SnapshotJSON(uint64_t, std::string& out) {
  json::Writer w(std::move(out));
  w.Value(statistic::GlobalManager().Snapshot());
  out = w.Take();
}

// Sends a control frame now, or after the message being written.
// The caller holds the stream and the frame (named values: g++ 12 may destroy a
// temporary passed to an awaited coroutine twice).
asio::awaitable<void> SendControl(WsStream* s, const std::string& frame, bool closeAfter) {
  if (s->closed) co_return;
  if (s->writing) {
    s->pendingControl += frame;
    s->closeAfterControl = s->closeAfterControl || closeAfter;
    co_return;
  }
  s->writing = true;
  auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(frame), kAwait);
  s->writing = false;
  if (ec || closeAfter) s->Close();
}

// The client's frames: a Close is answered with a Close (its status code echoed)
// and ends the stream, a Ping gets its Pong, other frames are read and dropped. A
// frame that is not masked, a control frame over 125 bytes or a data frame over
// 64 KiB, and the connection's end, close the stream.
asio::awaitable<void> ReadClientFrames(std::shared_ptr<WsStream> s) {
  std::string in;
  WsClientFrame frame;
  char chunk[4096];
  for (;;) {
    const long took = wsReadClientFrame(in, frame);
    if (took < 0) break;
    if (took == 0) {
      auto [ec, got] = co_await s->socket.async_read_some(asio::buffer(chunk), kAwait);
      if (ec || got == 0) break;
      in.append(chunk, got);
      continue;
    }
    in.erase(0, static_cast<size_t>(took));
    bool end = false;
    const std::string reply = wsAnswerClientFrame(frame, &end);
    if (!reply.empty()) co_await SendControl(s.get(), reply, end);
    if (end) co_return;
  }
  s->Close();
}

// The secret a stream was opened under, for a later change of the secret.
asio::awaitable<void> RunWebSocket(std::string secret, std::string key, StreamBody body, httpserver::TakenConnection taken) {
  auto s = std::make_shared<WsStream>(std::move(taken.socket));
  s->secret = std::move(secret);
  std::string reply = wsHandshakeReply(key);
  auto [ec, n] = co_await asio::async_write(s->socket, asio::buffer(reply), kAwait);
  if (ec) {
    s->Close();
    co_return;
  }
  Register(s);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadClientFrames(s), asio::detached);
  WsSink sink(s);
  co_await body(sink, s->timer);
  s->Close();
}

asio::awaitable<void> RunPlain(StreamBody body, httpserver::BodyStream& out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  BodySink sink(out);
  co_await body(sink, timer);
}

// The answer of a stream route: an upgrade for a WebSocket request, else a
// streamed JSON body.
Response StreamAnswer(const Request& req, const std::string& secret, StreamBody body) {
  if (IsWebSocketRequest(req)) {
    if (auto refusal = wsCheck(req)) return *refusal;
    Response r;
    std::string key = *req.Find("Sec-WebSocket-Key");
    r.takeover = [secret, key, body](httpserver::TakenConnection taken) {
      return RunWebSocket(secret, key, body, std::move(taken));
    };
    return r;
  }
  Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.stream = [body](httpserver::BodyStream& out) { return RunPlain(body, out); };
  return r;
}

// The level names of a request: exactly the logger's five.
std::optional<log::LogLevel> RequestLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, log::LogLevel> kLevels[] = {
      {"debug", log::LogLevel::Debug},
      {"info", log::LogLevel::Info},
      {"warning", log::LogLevel::Warning},
      {"error", log::LogLevel::Error},
      {"silent", log::LogLevel::Silent}};
  for (const auto& [text, level] : kLevels)
    if (text == name) return level;
  return std::nullopt;
}

std::string LocalTimeOfDay() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void LogJSON(const log::Event& ev, bool structured, std::string& out) {
  json::Writer w(std::move(out));
  if (!structured) {
    w.BeginObject().Member("type", ev.Type()).Member("payload", ev.Payload).EndObject();
    out = w.Take();
    return;
  }
  std::string_view level = ev.Type();
  if (level == "warning") level = "warn";
  w.BeginObject()
      .Member("time", LocalTimeOfDay())
      .Member("level", level)
      .Member("message", ev.Payload)
      .Key("fields")
      .BeginArray()
      .EndArray()
      .EndObject();
  out = w.Take();
}

using LogQueue = runtime::Channel<log::Event>;

// Moves events from the subscription into the stream's own queue, never
// waiting on it: a full queue drops the event.
asio::awaitable<void> ForwardLogs(log::Subscription sub, std::shared_ptr<LogQueue> queue) {
  while (auto ev = co_await sub->Receive()) (void)queue->TrySend(std::move(*ev));
  queue->Close();
}

asio::awaitable<void> LogStream(log::LogLevel level, bool structured, Sink& sink, asio::steady_timer& timer) {
  auto queue = std::make_shared<LogQueue>(1024);
  log::Subscription sub = log::Subscribe(level);
  runtime::Spawn(ForwardLogs(sub, queue));
  // A closed WebSocket stream cancels its timer: that ends the queue too.
  auto ex = co_await asio::this_coro::executor;
  auto watch = [](asio::steady_timer& t, std::shared_ptr<LogQueue> q) -> asio::awaitable<void> {
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(kAwait);
    q->Close();
  };
  asio::co_spawn(ex, watch(timer, queue), asio::detached);
  std::string message;
  while (auto ev = co_await queue->Receive()) {
    if (ev->LogLevel < level) continue;
    LogJSON(*ev, structured, message);
    message.push_back('\n');
    if (!co_await sink.Send(message)) break;
  }
  log::UnSubscribe(sub);
  queue->Close();
  timer.cancel();
}

}  // namespace

void CloseStreamsNotUnder(const std::string& secret) {
  auto& r = GetRegistry();
  std::vector<std::shared_ptr<WsStream>> victims;
  {
    std::lock_guard l(r.mu);
    for (const auto& w : r.streams) {
      if (auto s = w.lock(); s && !s->secret.empty() && s->secret != secret) victims.push_back(s);
    }
  }
  for (auto& s : victims) asio::post(s->socket.get_executor(), [s] { s->Close(); });
}

void AddStreamRoutes(httpserver::Mux& api, const std::string& secret) {
  api.Handle("GET", "/traffic", [secret](Request req) -> asio::awaitable<Response> {
    co_return StreamAnswer(req, secret, [](Sink& sink, asio::steady_timer& timer) {
      return Ticker(sink, timer, std::chrono::seconds(1), false, &TrafficJSON);
    });
  });
  api.Handle("GET", "/memory", [secret](Request req) -> asio::awaitable<Response> {
    co_return StreamAnswer(req, secret, [](Sink& sink, asio::steady_timer& timer) {
      return Ticker(sink, timer, std::chrono::seconds(1), false, &MemoryJSON);
    });
  });
  api.Handle("GET", "/logs", [secret](Request req) -> asio::awaitable<Response> {
    std::string name = req.Query("level");
    if (name.empty()) name = "info";
    auto level = RequestLevel(name);
    if (!level) co_return ErrorAnswer(400, kBadRequest);
    bool structured = req.Query("format") == "structured";
    co_return StreamAnswer(req, secret, [l = *level, structured](Sink& sink, asio::steady_timer& timer) {
      return LogStream(l, structured, sink, timer);
    });
  });
  api.Handle("GET", "/connections", [secret](Request req) -> asio::awaitable<Response> {
    if (!IsWebSocketRequest(req)) co_return JSONAnswer(200, json::Marshal(statistic::GlobalManager().Snapshot()));
    std::string text = req.Query("interval");
    int64_t interval = 1000;
    if (!text.empty()) {
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
      if (ec != std::errc() || p != text.data() + text.size() || interval <= 0) co_return ErrorAnswer(400, kBadRequest);
    }
    co_return StreamAnswer(req, secret, [interval](Sink& sink, asio::steady_timer& timer) {
      return Ticker(sink, timer, std::chrono::milliseconds(interval), true, &SnapshotJSON);
    });
  });
  api.Handle("DELETE", "/connections", [](Request) -> asio::awaitable<Response> {
    std::vector<statistic::TrackerPtr> all;
    statistic::GlobalManager().Range([&all](const statistic::TrackerPtr& t) {
      all.push_back(t);
      return true;
    });
    for (const auto& t : all) (void)t->Close();
    co_return Response::Empty(204);
  });
  api.Handle("DELETE", "/connections/{id}", [](Request req) -> asio::awaitable<Response> {
    if (auto t = statistic::GlobalManager().Get(std::string(req.Param("id")))) (void)t->Close();
    co_return Response::Empty(204);
  });
}

}  // namespace core::route
