// The helper's API and the state behind it: the digest gate, the one core
// child process (`core_slot`), the ring of the core's last standard-error lines
// (`log_ring`), the stop flag, the start body's reader and the route table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/httpserver/httpserver.h"

namespace helper::service {

namespace asio = boost::asio;

// The body of the start route.
struct StartParams {
  std::string path;
  std::string arg;
};

// Decodes a start body: an object with the string members "path" and "arg"
// (other members skipped) or an array of those two strings. A failure's text is
// the reader's message followed by " at line L column C".
core::Result<StartParams> DecodeStartParams(std::string_view body);

// Whether a Content-Type value names application/json (parameters allowed).
bool IsJsonContentType(std::string_view value);

// Lower-case hexadecimal SHA-256 of a file's bytes, or "" when it cannot be
// opened or read.
std::string FileSha256(const std::string& path);
// The same for an open descriptor, read from its start.
std::string FdSha256(int fd);

// The last 100 entries of the core's standard error and of failed starts and
// stops, oldest first; each entry ends with "\n".
class LogRing {
 public:
  static constexpr size_t kCapacity = 100;
  void Push(std::string_view text);
  // The entries joined with "\n" between each two.
  std::string Text() const;
  size_t Size() const;
  // Blocks until `pred` holds for the entries or `timeout` passes (tests).
  bool WaitFor(const std::function<bool(const std::deque<std::string>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> entries_;
};

// Copies a core's standard error into the ring line by line until the pipe
// ends; closes `fd`. Invalid UTF-8 is replaced, and a line that grows past
// kMaxLine bytes is cut there and goes on as the next entry.
constexpr size_t kMaxLine = 64 * 1024;
void PumpCoreStderr(int fd, std::shared_ptr<LogRing> ring);

struct HubOptions {
  // The digest of the one program that may be started (64 lower-case hex).
  std::string allowedCoreSha256;
  // How long a stop waits for the core to end, and how often it looks.
  std::chrono::milliseconds stopWait{5000};
  std::chrono::milliseconds pollInterval{50};
};

class Hub {
 public:
  explicit Hub(HubOptions options);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const std::string& AllowedCoreSha256() const { return options_.allowedCoreSha256; }

  // The start route's work: "" on success, else the failure's text.
  std::string StartCore(const StartParams& params);
  // The stop route's work: "" on success, else the failure's text.
  std::string StopCoreRequest();
  // The logs route's work.
  std::string LogsText() const { return ring_->Text(); }
  void PushLog(std::string_view text) { ring_->Push(text); }

  // Set when the service begins to stop; refuses every later start.
  void SetStopping() { stopping_.exchange(true); }
  bool Stopping() const { return stopping_.load(); }

  // The service's last step: stops the core under the slot's lock. When the
  // core will not end, it is killed so that none outlives the service, and the
  // failure is still returned.
  core::Error StopCoreFinal();

  // The running child's process id (tests).
  std::optional<pid_t> CorePid();
  const std::shared_ptr<LogRing>& Ring() const { return ring_; }

 private:
  struct CoreChild {
    pid_t pid = -1;
    int pidfd = -1;
    bool terminateSent = false;
  };

  // Caller holds slotMu_.
  core::Error StopCore(std::optional<CoreChild>& slot);
  core::Result<bool> ExitCheck(CoreChild& child);
  void Forget(std::optional<CoreChild>& slot);
  void WaitForExit(CoreChild& child, std::chrono::milliseconds timeout);

  HubOptions options_;
  std::mutex slotMu_;
  std::optional<CoreChild> slot_;
  std::shared_ptr<LogRing> ring_;
  std::atomic<bool> stopping_{false};
};

// Runs blocking work on `pool` and resumes the caller with its result.
using BlockingRunner = std::function<asio::awaitable<std::string>(std::function<std::string()>)>;
BlockingRunner RunOn(asio::any_io_executor pool);

// The route table: ping, start, stop and logs, by the first path segment.
core::httpserver::Handler RouteFilters(std::shared_ptr<Hub> hub, BlockingRunner blocking);

// A one-shot trigger: Fire() on the sending end, or its release, runs the
// receiver's action once.
class StopTrigger {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { Fire(); }
    void Fire();

   private:
    friend class StopTrigger;
    struct State;
    std::shared_ptr<State> state_;
  };
  class Receiver {
   public:
    // Runs `action` (once) when the trigger fires; at once if it has fired.
    void OnFire(std::function<void()> action);

   private:
    friend class StopTrigger;
    std::shared_ptr<Sender::State> state_;
  };
  static std::pair<Sender, Receiver> Create();
};

// Serves the API on a listening server until the trigger fires, then shuts
// down gracefully; finishes when the last connection has closed. Run it on
// server->Executor(). Dropping it early: server->Abort().
asio::awaitable<void> HubServer(std::shared_ptr<core::httpserver::Server> server, StopTrigger::Receiver stop);

}  // namespace helper::service
