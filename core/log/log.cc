#include "core/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/clock/clock.h"
#include "core/common/json/json.h"
#include "core/common/runtime/runtime.h"
#include "core/log/line.h"

namespace core::log {
namespace {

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

void WriteReported(int fd, std::string_view line) {
  int err = 0;
  WriteAll(fd, line, err);
  if (err != 0) {
    const std::string report =
        Sprintf("Failed to write to log, %v\n", Sprintf("write /dev/stdout: %s", ErrnoText(err)));
    int ignored = 0;
    WriteAll(2, report, ignored);
  }
}

// Lines go to one writer thread, so that no logging thread ever waits for the
// output: a standard output that nobody drains holds up only the writer. At
// most kMaxPending lines wait for it; further lines are dropped and counted.
class LineWriter {
 public:
  static constexpr size_t kMaxPending = 4096;

  // The output and its lock: the line is formatted for the output it goes to.
  template <class F>
  void Push(F format) {
    std::lock_guard lk(mu_);
    if (pending_.size() >= kMaxPending) {
      dropped_++;
      return;
    }
    const Output& out = CurrentOutput();
    pending_.push_back(Line{out.fd, format(out.coloured)});
    handed_++;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_one();
  }
  // Waits until every line handed over so far has been written; with a
  // bound, at most that long.
  void Flush(std::optional<std::chrono::milliseconds> bound = std::nullopt) {
    std::unique_lock lk(mu_);
    const uint64_t target = handed_;
    auto done = [&] { return written_ >= target; };
    if (bound) {
      drained_.wait_for(lk, *bound, done);
    } else {
      drained_.wait(lk, done);
    }
  }
  uint64_t Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  void SetOutput(Output o) {
    std::lock_guard lk(mu_);
    CurrentOutput() = o;
  }
  Output GetOutput() {
    std::lock_guard lk(mu_);
    return CurrentOutput();
  }

 private:
  struct Line {
    int fd;
    std::string text;
  };
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return !pending_.empty(); });
      Line line = std::move(pending_.front());
      pending_.pop_front();
      lk.unlock();
      WriteReported(line.fd, line.text);
      lk.lock();
      written_++;
      drained_.notify_all();
    }
  }

  std::mutex mu_;  // bookkeeping only; never held while writing
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Line> pending_;
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
  std::thread thread_;  // runs for the process's life
};

LineWriter& Writer() {
  static LineWriter* w = [] {
    auto* lw = new LineWriter;  // its thread may outlive static destruction
    // Lines logged just before a normal exit are still written.
    std::atexit([] { Writer().Flush(std::chrono::milliseconds(1000)); });
    return lw;
  }();
  return *w;
}

void WriteLine(LineLevel level, std::string msg) {
  const clock::WallTime now = clock::Now();
  Writer().Push([&](bool coloured) { return FormatLine(level, msg, now, LocalZoneOffset(now), coloured); });
}

// The executor of the stream's forwarding task: the core runtime's. A runtime thread
// never starts the pool nor waits for its lock (it may be logging during Shutdown);
// other threads start the pool on demand.
std::optional<boost::asio::any_io_executor> StreamExecutor() {
  if (runtime::InRuntimeThread()) return runtime::RunningExecutor();
  return runtime::GetExecutor();
}

// What the subscriptions need: the lowest level any of them asked for (a subscription
// at the current level needs nothing beyond what is at or above that level anyway).
// kNone when none asks for a level of its own.
constexpr int64_t kNone = static_cast<int64_t>(LogLevel::Silent) + 1;
std::atomic<int64_t> lowestNeeded{kNone};

struct Needs {
  std::mutex mu;
  std::map<const void*, int64_t> bySubscription;  // only those with a level of their own

  void Add(const Subscription& sub, LogLevel lowest) {
    std::lock_guard lk(mu);
    bySubscription[sub.get()] = static_cast<int64_t>(lowest);
    Recompute();
  }
  void Remove(const Subscription& sub) {
    std::lock_guard lk(mu);
    if (bySubscription.erase(sub.get()) > 0) Recompute();
  }

 private:
  void Recompute() {
    int64_t low = kNone;
    for (const auto& [key, level] : bySubscription) low = std::min(low, level);
    lowestNeeded.store(low, std::memory_order_release);
  }
};

Needs& SubscriptionNeeds() {
  static auto* n = new Needs;  // used by loggers during static destruction too
  return *n;
}

}  // namespace

bool Enabled(LogLevel level) {
  const auto l = static_cast<int64_t>(level);
  return l >= static_cast<int64_t>(Level()) || l >= lowestNeeded.load(std::memory_order_acquire);
}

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
  Writer().Flush();
  prev_ = Writer().GetOutput();
  Writer().SetOutput(o);
}

ScopedOutput::~ScopedOutput() {
  // Switch first, then wait: every line that still names this output was handed over
  // before the switch, so once the flush returns nothing writes to it any more.
  Writer().SetOutput(prev_);
  Writer().Flush();
}

void Flush() { Writer().Flush(); }

uint64_t DroppedLines() { return Writer().Dropped(); }

Subscription Subscribe() { return Subscribe(LogLevel::Debug); }

Subscription Subscribe(LogLevel lowest) {
  // The stream's source is never closed, so this cannot fail.
  Subscription sub = detail::Stream().Subscribe().value();
  SubscriptionNeeds().Add(sub, lowest);
  return sub;
}

Subscription SubscribeAtCurrentLevel() { return detail::Stream().Subscribe().value(); }

void UnSubscribe(const Subscription& sub) {
  detail::Stream().UnSubscribe(sub);
  SubscriptionNeeds().Remove(sub);
}

namespace detail {

observable::Observable<Event>& Stream() {
  static auto* stream = new std::shared_ptr<observable::Observable<Event>>(
      observable::NewObservable<Event>([] { return StreamExecutor(); }));
  return **stream;
}

void Print(LogLevel level, std::string msg) {
  const bool write = static_cast<int64_t>(level) >= static_cast<int64_t>(Level());
  if (!write) {
    Stream().Publish(Event{level, std::move(msg)});
    return;
  }
  // Published first, then written.
  Stream().Publish(Event{level, msg});
  WriteLine(String(level), std::move(msg));
}

void Fatal(std::string msg) {
  // The lines before it go first, unless the output is stuck; the fatal line
  // is written here, whatever the writer is doing.
  Writer().Flush(std::chrono::milliseconds(1000));
  const clock::WallTime now = clock::Now();
  const Output out = Writer().GetOutput();
  WriteReported(out.fd, FormatLine("fatal", msg, now, LocalZoneOffset(now), out.coloured));
  std::_Exit(1);
}

}  // namespace detail
}  // namespace core::log
