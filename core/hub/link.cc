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
#include <thread>

#include "core/hub/frame.h"
#include "core/log/log.h"

namespace core::hub {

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
  {
    std::lock_guard l(sendMu_);
    stopWriter_ = true;
  }
  queued_.notify_all();
  // The writer leaves once what was queued is written (or the link has failed).
  if (writer_.joinable()) writer_.join();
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
      // The link's reads block; its writes wait with poll and send without blocking.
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
  if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
}

void Link::Serve(const std::function<void(Action)>& handle) {
  for (;;) {
    auto payload = ReadFrame(fd_);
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
  std::lock_guard l(sendMu_);
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Link::Send(std::string_view payload) { Enqueue(std::string(payload), false); }

void Link::Enqueue(std::string payload, bool droppable) {
  {
    std::lock_guard l(sendMu_);
    if (fd_ < 0 || closed_) {
      if (fd_ >= 0 && !reported_.exchange(true)) std::fprintf(stderr, "IPC write error: %s\n", "use of closed connection");
      return;
    }
    if (droppable && queuedBytes_ + payload.size() > queueLimit_) {
      if (!dropReported_) {
        dropReported_ = true;
        std::fprintf(stderr, "IPC events dropped: the application has not read %zu bytes\n", queuedBytes_);
        std::fflush(stderr);
      }
      return;
    }
    queuedBytes_ += payload.size();
    queue_.push_back(std::move(payload));
  }
  queued_.notify_one();
}

void Link::ReportOnce(const Error& err) {
  if (reported_.exchange(true)) return;
  std::string line = Sprintf("IPC write error: %v\n", err);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Link::WriterLoop() {
  std::unique_lock l(sendMu_);
  for (;;) {
    queued_.wait(l, [this] { return !queue_.empty() || stopWriter_; });
    if (queue_.empty()) return;
    if (closed_) {
      queue_.clear();
      queuedBytes_ = 0;
      continue;
    }
    std::string payload = std::move(queue_.front());
    queue_.pop_front();
    const int fd = fd_;
    l.unlock();
    // Unlocked: senders queue more meanwhile. The descriptor stays open until the
    // destructor, which joins this thread first.
    Error err = WriteFrame(fd, payload, attempt_);
    l.lock();
    queuedBytes_ -= payload.size();
    if (!err) continue;
    // A link the read loop has already ended fails its writes: nothing to report.
    if (closed_) continue;
    ReportOnce(err);
    if (Is(err, ErrFrameSize())) continue;
    // The read loop's blocked read fails now, and the link ends.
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
