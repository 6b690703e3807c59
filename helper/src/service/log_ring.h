// The ring of the core's last standard-error lines and of failed starts and
// stops, and the reader thread's body that fills it from a core's pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace helper::service {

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

}  // namespace helper::service
