// The state behind the helper's API: the digest gate, the one core child
// process (`core_slot`), the ring of the core's last standard-error lines
// (`log_ring`) and the stop flag.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "helper/src/service/digest.h"
#include "helper/src/service/log_ring.h"
#include "helper/src/service/start_body.h"

namespace helper::service {

struct HubOptions {
  // The digest of the one program that may be started (64 lower-case hex).
  std::string allowedCoreSha256;
  // How long a stop waits for the core to end, and how often it looks.
  std::chrono::milliseconds stopWait{5000};
  std::chrono::milliseconds pollInterval{50};
  // Tests only: runs after a start's digest matched, before the slot's lock.
  std::function<void()> afterDigest;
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

  // The service's last step: stops the core under the slot's lock, within the
  // one stop wait.
  core::Error StopCoreFinal();

  // The running child's process id (tests).
  std::optional<pid_t> CorePid();
  const std::shared_ptr<LogRing>& Ring() const { return ring_; }

 private:
  struct CoreChild {
    pid_t pid = -1;
    int pidfd = -1;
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

}  // namespace helper::service
