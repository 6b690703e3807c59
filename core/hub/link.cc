#include "core/hub/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/runtime/runtime.h"
#include "core/hub/frame.h"
#include "core/log/log.h"

namespace core::hub {

namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// A descriptor of the task's own for the link's socket: the reader and the writer
// each wait on one, so that neither shares an asio object with the other.
std::shared_ptr<Descriptor> Own(const runtime::Executor& ex, int fd, Error& err) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    err = Errorf("dup: %s", ErrnoText(errno));
    return nullptr;
  }
  // Neither task may block its thread: reads and writes that find no data or room
  // wait for readiness instead.
  int flags = ::fcntl(own, F_GETFL);
  if (flags >= 0) (void)::fcntl(own, F_SETFL, flags | O_NONBLOCK);
  return std::make_shared<Descriptor>(ex, own);
}

bool IsSocketDescriptor(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Reads until buf holds `need` bytes or the stream ends.
runtime::awaitable<Error> Fill(std::shared_ptr<Descriptor> in, bool socket, std::string& buf, size_t need) {
  while (buf.size() < need) {
    const size_t had = buf.size();
    buf.resize(need);
    ssize_t r = socket ? ::recv(in->native_handle(), buf.data() + had, need - had, MSG_DONTWAIT)
                       : ::read(in->native_handle(), buf.data() + had, need - had);
    buf.resize(had + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r > 0) continue;
    if (r == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      boost::system::error_code ec;
      co_await in->async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != asio::error::operation_aborted) co_return Errorf("read: %s", ec.message());
      continue;
    }
    co_return Errorf("read: %s", ErrnoText(errno));
  }
  co_return Error{};
}

// One frame, with the errors of ReadFrame: the end of the stream before a frame,
// inside one, and a frame that is too long.
runtime::awaitable<Result<std::string>> NextFrame(std::shared_ptr<Descriptor> in, bool socket, std::string& buf) {
  if (Error e = co_await Fill(in, socket, buf, 4)) co_return e;
  if (buf.empty()) co_return ErrEOF();
  if (buf.size() < 4) co_return ErrUnexpectedEOF();
  const auto* head = reinterpret_cast<const unsigned char*>(buf.data());
  uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  if (n > kMaxFrame) co_return ErrFrameSize();
  if (Error e = co_await Fill(in, socket, buf, size_t{4} + n)) co_return e;
  if (buf.size() < size_t{4} + n) co_return ErrUnexpectedEOF();
  std::string payload = buf.substr(4, n);
  buf.erase(0, size_t{4} + n);
  co_return payload;
}

// Waits until the socket has room. Each wait lasts at most `attempt`; one that
// times out is followed, 1 ms later, by another with a fresh wait.
runtime::awaitable<void> Writable(std::shared_ptr<Descriptor> out, std::chrono::milliseconds attempt) {
  for (;;) {
    asio::steady_timer deadline(out->get_executor(), attempt);
    std::weak_ptr<Descriptor> weak = out;
    deadline.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto d = weak.lock()) d->cancel();
    });
    boost::system::error_code ec;
    co_await out->async_wait(Descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec != asio::error::operation_aborted) co_return;
    asio::steady_timer pause(out->get_executor(), std::chrono::milliseconds(1));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Writes one frame as one buffer, with the errors of WriteFrame.
runtime::awaitable<Error> WriteOne(std::shared_ptr<Descriptor> out, bool socket, std::string_view payload,
                              std::chrono::milliseconds attempt) {
  if (payload.size() > kMaxFrame) co_return ErrFrameSize();
  std::string buf = EncodeFrame(payload);
  std::string_view rest(buf);
  while (!rest.empty()) {
    ssize_t w = socket ? ::send(out->native_handle(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                       : ::write(out->native_handle(), rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await Writable(out, attempt);
        continue;
      }
      co_return Errorf("write: %s", ErrnoText(errno));
    }
    if (static_cast<size_t>(w) > rest.size()) co_return ::core::ErrShortWrite;
    if (w == 0) co_return Errorf("write made no progress");
    rest.remove_prefix(static_cast<size_t>(w));
  }
  co_return Error{};
}

}  // namespace

Result<Action> DecodeAction(std::string_view payload) {
  auto parsed = json::Parse(payload);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  Action a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into Go value of type main.Action", j.type_name());
  for (const auto& [key, field] : {std::pair{"id", &a.id}, std::pair{"method", &a.method}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return Errorf("json: cannot unmarshal %s into Go struct field Action.%s of type string", it->type_name(), key);
    *field = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) a.data = json::Dump(*it);
  return a;
}

std::string ActionResult::Json() const {
  json::Writer w;
  w.BeginObject().Member("id", id).Member("method", method).Key("data").Raw(data).Member("code", code).EndObject();
  return w.Take();
}

Link::~Link() {
  WaitIdle();
  // The writer leaves once what was queued is written (or the link has failed).
  if (frames_) {
    frames_->Close();
    writerEnded_.wait();
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<int> Link::Dial(const std::string& path, std::chrono::milliseconds busyFor) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) return Errorf("dial unix %s: invalid path", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Non-blocking, so that a listener whose backlog is full answers EAGAIN at once
    // instead of putting the connect to sleep until it accepts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errorf("dial unix %s: %s", path, ErrnoText(errno));
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    } while (rc != 0 && errno == EINTR);
    int e = rc == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      // Not expected of a local socket; waited for within what is left of the time.
      auto left = busyFor - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      socklen_t len = sizeof(e);
      if (pr <= 0) e = EAGAIN;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == 0) {
      // Blocking for now; the link's tasks switch it to non-blocking when they start.
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        e = errno;
        ::close(fd);
        return Errorf("dial unix %s: %s", path, ErrnoText(e));
      }
      return fd;
    }
    ::close(fd);
    if (e != EAGAIN) return Errorf("dial unix %s: %s", path, ErrnoText(e));
    if (std::chrono::steady_clock::now() - start >= busyFor)
      return Errorf("dial unix %s: timeout waiting for the pipe", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Link::Attach(int fd) {
  std::lock_guard l(sendMu_);
  fd_ = fd;
  if (frames_) return;
  // Replies are never dropped: the channel holds whatever is queued.
  frames_ = std::make_shared<runtime::Channel<std::string>>(std::numeric_limits<size_t>::max() / 2);
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  writerEnded_ = runtime::SpawnFuture(runtime::MakeStrand(), WriteLoop(fd, std::move(started)));
  // The writer is under way before the first sender queues: a burst of pushes right
  // after the attach would otherwise fill the queue while the task is still to start.
  if (!runtime::InRuntimeThread()) running.wait();
}

void Link::Serve(const std::function<void(Action)>& handle) {
  runtime::SpawnFuture(runtime::MakeStrand(), ReadLoop(handle)).get();
  std::lock_guard l(sendMu_);
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

runtime::awaitable<void> Link::ReadLoop(std::function<void(Action)> handle) {
  int fd;
  {
    std::lock_guard l(sendMu_);
    fd = fd_;
  }
  Error err;
  auto in = Own(co_await asio::this_coro::executor, fd, err);
  if (!in) {
    logError("server read error: %v", err);
    co_return;
  }
  const bool socket = IsSocketDescriptor(fd);
  std::string buf;
  for (;;) {
    auto payload = co_await NextFrame(in, socket, buf);
    if (!payload) {
      if (!Is(payload.error(), ErrEOF())) logError("server read error: %v", payload.error());
      break;
    }
    auto action = DecodeAction(*payload);
    if (!action) {
      logError("server unmarshal error: %v (data: %q)", action.error(), *payload);
      continue;
    }
    handle(std::move(*action));
  }
}

void Link::Send(std::string_view payload) { Enqueue(std::string(payload), false); }

void Link::Enqueue(std::string payload, bool droppable) {
  {
    std::lock_guard l(sendMu_);
    if (fd_ < 0 || closed_) {
      if (fd_ >= 0 && !reported_.exchange(true)) std::fprintf(stderr, "IPC write error: %s\n", "use of closed connection");
      return;
    }
    // Once a push is dropped, pushes are dropped until the application has read
    // everything queued: it then sees what it missed as one gap, not as pushes
    // kept here and there whenever the writer made a little room.
    if (droppable && dropping_ && queuedBytes_ == 0) dropping_ = false;
    if (droppable && (dropping_ || queuedBytes_ + payload.size() > queueLimit_)) {
      dropping_ = true;
      if (!dropReported_) {
        dropReported_ = true;
        std::fprintf(stderr, "IPC events dropped: the application has not read %zu bytes\n", queuedBytes_);
        std::fflush(stderr);
      }
      return;
    }
    const size_t size = payload.size();
    if (!frames_->TrySend(std::move(payload))) return;  // the link is going
    queuedBytes_ += size;
  }
}

void Link::ReportOnce(const Error& err) {
  if (reported_.exchange(true)) return;
  std::string line = Sprintf("IPC write error: %v\n", err);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

runtime::awaitable<void> Link::WriteLoop(int fd, std::shared_ptr<std::promise<void>> started) {
  Error err;
  auto out = Own(co_await asio::this_coro::executor, fd, err);
  const bool socket = IsSocketDescriptor(fd);
  started->set_value();
  while (auto payload = co_await frames_->Receive()) {
    bool skip;
    {
      std::lock_guard l(sendMu_);
      // A link that has ended drops what is still queued.
      skip = closed_;
    }
    Error e;
    if (!skip) {
      if (out) {
        e = co_await WriteOne(out, socket, *payload, attempt_);
      } else {
        e = err;
      }
    }
    std::lock_guard l(sendMu_);
    queuedBytes_ -= payload->size();
    if (skip || !e) continue;
    // A link the read loop has already ended fails its writes: nothing to report.
    if (closed_) continue;
    ReportOnce(e);
    if (Is(e, ErrFrameSize())) continue;
    // The read loop's wait sees the end now, and the link ends.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

void Link::Send(const ActionResult& result) { Send(result.Json()); }

void Link::SendMessage(const Message& message) {
  json::Writer w;
  w.BeginObject().Member("type", message.type).Key("data").Raw(message.data).EndObject();
  ActionResult r;
  r.method = "message";
  r.data = w.Take();
  Enqueue(r.Json(), true);
}

void Link::PushDelay(const std::string& url, const std::string& name, uint16_t delay) {
  json::Writer w;
  int32_t value = delay == 0 ? -1 : int32_t{delay};
  w.BeginObject().Member("url", url).Member("name", name).Member("value", value).EndObject();
  SendMessage({"delay", w.Take()});
}

void Link::PushLoaded(const std::string& name) { SendMessage({"loaded", json::QuoteString(name)}); }

void Link::PushGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err) {
  json::Writer w;
  w.BeginObject().Member("type", kind).Member("updating", updating);
  if (skipped) w.Member("skipped", true);
  if (err && !err.Text().empty()) w.Member("error", err.Text());
  w.EndObject();
  SendMessage({"geoUpdate", w.Take()});
}

void Link::PushRequest(std::string connectionJson) { SendMessage({"request", std::move(connectionJson)}); }

void Link::TaskStarted() {
  std::lock_guard l(goMu_);
  running_++;
}

void Link::TaskEnded() {
  std::lock_guard l(goMu_);
  if (--running_ == 0) goCv_.notify_all();
}

void Link::WaitIdle() {
  std::unique_lock l(goMu_);
  goCv_.wait(l, [this] { return running_ == 0; });
}

}  // namespace core::hub
