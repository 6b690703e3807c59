// The core's link to the desktop application: a Unix-domain stream socket that the
// application listens on. The core connects as its client; a reader task reads
// request frames and a writer task writes replies and pushed events back, both on
// the runtime. Writes go out in the order they were sent, fed to the writer by a
// channel: a caller (a connection's task pushing its "request" event, an action's
// reply) never waits for the application to read, so an application that stops
// reading for a while stalls no traffic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/json/json.h"
#include "core/common/runtime/channel.h"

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

  // Adopts a connected descriptor (closed with the link) and starts the writer task.
  void Attach(int fd);
  // Reads frames in a task of the runtime until the link ends and hands each request
  // to `handle`, which must not wait (it starts a task for the request). Shuts the
  // connection down on return. Not to be called on a runtime thread.
  void Serve(const std::function<void(Action)>& handle);

  // Queues one frame for the writer; frames are written in the order they were
  // queued. A failure is reported on standard error the first time; any failure
  // but an oversized frame closes the connection. Pushed events beyond the queue
  // limit (the application has not read for that long) are dropped, replies never.
  void Send(std::string_view payload);
  void Send(const ActionResult& result);
  void SendMessage(const Message& message);

  // Pushes for the hooks of the other subsystems.
  void PushDelay(const std::string& url, const std::string& name, uint16_t delay);
  void PushLoaded(const std::string& name);
  void PushGeoUpdate(const std::string& kind, bool updating, bool skipped, const Error& err);
  void PushRequest(std::string connectionJson);

  // Counts one task that uses the link, until the matching TaskEnded.
  void TaskStarted();
  void TaskEnded();
  // Waits until every counted task has ended (tests, the end of the process).
  void WaitIdle();

  void SetWriteAttempt(std::chrono::milliseconds d) { attempt_ = d; }
  // The most bytes of frames that may wait for the writer before pushes are dropped.
  void SetQueueLimit(size_t bytes) {
    std::lock_guard l(sendMu_);
    queueLimit_ = bytes;
  }
  // Whether a write failure was reported (tests).
  bool WriteFailed() const { return reported_.load(); }

 private:
  void Enqueue(std::string payload, bool droppable);
  runtime::awaitable<void> ReadLoop(std::function<void(Action)> handle);
  runtime::awaitable<void> WriteLoop(int fd, std::shared_ptr<std::promise<void>> started);
  // Reports a write failure on standard error, the first time only.
  void ReportOnce(const Error& err);

  // Guards the descriptor's state and the count of queued bytes.
  std::mutex sendMu_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reported_{false};
  std::chrono::milliseconds attempt_ = std::chrono::seconds(30);
  // The frames for the writer task; closed when the link goes.
  std::shared_ptr<runtime::Channel<std::string>> frames_;
  std::future<void> writerEnded_;
  size_t queuedBytes_ = 0;
  size_t queueLimit_ = size_t{64} << 20;
  bool dropReported_ = false;  // the first drop is reported, once
  bool dropping_ = false;      // pushes are dropped until the queue has drained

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
