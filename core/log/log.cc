#include "core/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/clock/clock.h"
#include "core/common/json/json.h"
#include "core/common/runtime/runtime.h"
#include "core/log/line.h"

namespace core::log {
namespace {

std::mutex writeMu;  // lines are written whole, one write per line

Output& CurrentOutput() {
  static Output out{1, ColourFromEnvironment()};
  return out;
}

void WriteAll(int fd, std::string_view data, int& err) {
  err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteLine(LineLevel level, std::string_view msg) {
  const clock::WallTime now = clock::Now();
  std::lock_guard lk(writeMu);
  const Output& out = CurrentOutput();
  const std::string line = FormatLine(level, msg, now, LocalZoneOffset(now), out.coloured);
  int err = 0;
  WriteAll(out.fd, line, err);
  if (err != 0) {
    const std::string report =
        Sprintf("Failed to write to log, %v\n", Sprintf("write /dev/stdout: %s", ErrnoText(err)));
    int ignored = 0;
    WriteAll(2, report, ignored);
  }
}

// The executor of the stream's forwarding task: the core runtime's. A runtime thread
// never starts the pool nor waits for its lock (it may be logging during Shutdown);
// other threads start the pool on demand.
std::optional<boost::asio::any_io_executor> StreamExecutor() {
  if (runtime::InRuntimeThread()) return runtime::RunningExecutor();
  return runtime::GetExecutor();
}

}  // namespace

std::string Event::MarshalJSON() const {
  // Invalid UTF-8 in a message reaches the stream's readers as the character
  // U+FFFD, one per invalid run, as it always has (the Writer alone would escape
  // each bad byte as \ufffd).
  json::Writer w;
  w.BeginObject().Member("LogLevel", Type()).Member("Payload", SanitizeUtf8(Payload)).EndObject();
  return w.Take();
}

bool ColourFromEnvironment() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr) return std::strcmp(force, "0") != 0;
  // "CLICOLOR" can only turn colours off, and they are off already.
  return false;
}

ScopedOutput::ScopedOutput(Output o) {
  std::lock_guard lk(writeMu);
  prev_ = CurrentOutput();
  CurrentOutput() = o;
}

ScopedOutput::~ScopedOutput() {
  std::lock_guard lk(writeMu);
  CurrentOutput() = prev_;
}

Subscription Subscribe() {
  // The stream's source is never closed, so this cannot fail.
  return detail::Stream().Subscribe().value();
}

void UnSubscribe(const Subscription& sub) { detail::Stream().UnSubscribe(sub); }

namespace detail {

observable::Observable<Event>& Stream() {
  static auto* stream = new std::shared_ptr<observable::Observable<Event>>(
      observable::NewObservable<Event>([] { return StreamExecutor(); }));
  return **stream;
}

void Print(LogLevel level, std::string msg) {
  const bool write = static_cast<int64_t>(level) >= static_cast<int64_t>(Level());
  if (write) {
    WriteLine(String(level), msg);
  }
  Stream().Publish(Event{level, std::move(msg)});
}

void Fatal(std::string msg) {
  WriteLine("fatal", msg);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace core::log
