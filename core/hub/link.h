// The core's link to the desktop application: a Unix-domain stream socket that the
// application listens on. The core connects as its client, reads request frames
// and writes replies and pushed events back, every write under one send lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"

namespace core::hub {

// A request from the application.
struct Action {
  std::string id;
  std::string method;
  std::string data = "null";  // the JSON value as text
};
// Decodes one request payload; an empty payload or a non-object fails.
Result<Action> DecodeAction(std::string_view payload);

class Link;

// A reply, or the envelope of a pushed event. `data` is a JSON value as text.
struct ActionResult {
  std::string id;
  std::string method;
  std::string data = "null";
  int64_t code = 0;
  std::string Json() const;
};

// A pushed event: {"type", "data"}.
struct Message {
  std::string type;
  std::string data = "null";
};

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  // Connects to the socket at path; while the listener is busy (its backlog is
  // full) it tries again every 10 ms, for at most `busyFor`.
  static Result<int> Dial(const std::string& path,
                          std::chrono::milliseconds busyFor = std::chrono::seconds(2));

  // Adopts a connected descriptor (closed when Serve returns).
  void Attach(int fd);
  // Reads frames until the link ends; hands each request to `handle` on a thread of
  // its own and never waits for it. Closes the connection on return.
  void Serve(const std::function<void(Action)>& handle);

  // Writes one frame under the send lock; a failure is reported on standard error
  // the first time; any failure but an oversized frame closes the connection.
  void Send(std::string_view payload);
  void Send(const ActionResult& result);
  void SendMessage(const Message& message);

  // Pushes for the hooks of the other subsystems.
  void PushDelay(const std::string& url, const std::string& name, uint16_t delay);
  void PushLoaded(const std::string& name);
  void PushGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err);
  void PushRequest(std::string connectionJson);

  // Runs fn on a thread of its own, counted until it returns.
  void Go(std::function<void()> fn);
  // Waits until every thread started by Go has returned (tests, the end of the process).
  void WaitIdle();

  void SetWriteAttempt(std::chrono::milliseconds d) { attempt_ = d; }
  // Whether a write failure was reported (tests).
  bool WriteFailed() const { return reported_.load(); }

 private:
  std::mutex sendMu_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reported_{false};
  std::chrono::milliseconds attempt_ = std::chrono::seconds(30);

  std::mutex goMu_;
  std::condition_variable goCv_;
  size_t running_ = 0;
};

// Logs one line at error level (it also reaches the log push while that is on).
template <class... Args>
void logError(std::string_view format, const Args&... args);

}  // namespace core::hub

#include "core/log/log.h"

template <class... Args>
void core::hub::logError(std::string_view format, const Args&... args) {
  core::log::Errorln(format, args...);
}
