// The core's one logger. Every message is formatted printf-style and goes two ways:
// it is published as an Event to the log event stream, and it is written as one line
// to standard output when its level is at or above the current level.
//
//   log::Infoln("Use tcp concurrent");
//   log::Warnln("[%s] dial failed: %v", name, err);
//   auto sub = log::Subscribe();       // a queue of up to 200 events
//   while (auto ev = co_await sub->Receive()) ...;   // ends after UnSubscribe
//   log::UnSubscribe(sub);
//
// Each subscription says which events it needs: every event (Subscribe()), those at
// or above a level of its own (Subscribe(level)), or those at or above the current
// level whatever it is when the line is logged (SubscribeAtCurrentLevel()). A line
// below the current level that no subscription needs is dropped before it is
// formatted, so a disabled debug line costs one check. A subscription may still
// receive events below what it asked for (another subscription needed them): a
// reader with a level filters.
//
// Arguments are evaluated by the caller whatever the level; where computing them is
// dear (a message dumped to text), ask Enabled(level) first.
//
// The print functions never wait for subscribers: see core/common/observable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/common/format/format.h"
#include "core/common/observable/observable.h"
#include "core/log/level.h"

namespace core::log {

struct Event {
  core::log::LogLevel LogLevel = core::log::LogLevel::Info;
  std::string Payload;

  std::string_view Type() const { return String(LogLevel); }
  // {"LogLevel":"info","Payload":"..."}
  std::string MarshalJSON() const;
  friend bool operator==(const Event&, const Event&) = default;
};

using Subscription = observable::Subscription<Event>;

// Whether a line at this level goes anywhere: at or above the current level, or
// needed by a subscription. Lock-free (two atomic loads).
bool Enabled(LogLevel level);

namespace detail {
// Publishes the event, then writes the line when the level is high enough.
void Print(LogLevel level, std::string msg);
[[noreturn]] void Fatal(std::string msg);
observable::Observable<Event>& Stream();
}  // namespace detail

template <class... Args>
void Debugln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::Debug)) return;
  detail::Print(LogLevel::Debug, Sprintf(format, args...));
}
template <class... Args>
void Infoln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::Info)) return;
  detail::Print(LogLevel::Info, Sprintf(format, args...));
}
template <class... Args>
void Warnln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::Warning)) return;
  detail::Print(LogLevel::Warning, Sprintf(format, args...));
}
template <class... Args>
void Errorln(std::string_view format, const Args&... args) {
  if (!Enabled(LogLevel::Error)) return;
  detail::Print(LogLevel::Error, Sprintf(format, args...));
}
// Writes the line at the fatal level whatever the current level, publishes no event,
// and ends the process with exit code 1.
template <class... Args>
[[noreturn]] void Fatalln(std::string_view format, const Args&... args) {
  detail::Fatal(Sprintf(format, args...));
}

// A new subscription to the event stream (a queue of capacity 200) that needs every event.
Subscription Subscribe();
// A new subscription that needs the events at or above `lowest`.
Subscription Subscribe(LogLevel lowest);
// A new subscription that needs the events at or above the current level at the time
// each one is logged (a reader that filters with Level() when it takes an event).
Subscription SubscribeAtCurrentLevel();
// Removes the subscription and closes its queue after the events already in it.
void UnSubscribe(const Subscription& sub);

// Joins values in their default text forms, a blank between two neighbours only
// when neither is text (the protocol library's logging convention).
template <class... Args>
std::string JoinArgs(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  (
      [&] {
        constexpr bool isText = std::is_convertible_v<Args, std::string_view>;
        if (!first && !isText && !prevText) out.push_back(' ');
        out += Sprintf("%v", args);
        prevText = isText;
        first = false;
      }(),
      ...);
  return out;
}

// The logger given to the protocol library. Its operations log their joined
// arguments verbatim (never as a format). The context-taking forms ignore the context.
class ProtocolLogger {
 public:
  explicit constexpr ProtocolLogger(bool infoAsDebug) : infoAsDebug_(infoAsDebug) {}

  template <class... A>
  void Trace(const A&... a) const {
    if (Enabled(LogLevel::Debug)) detail::Print(LogLevel::Debug, JoinArgs(a...));
  }
  template <class... A>
  void Debug(const A&... a) const {
    if (Enabled(LogLevel::Debug)) detail::Print(LogLevel::Debug, JoinArgs(a...));
  }
  template <class... A>
  void Info(const A&... a) const {
    const LogLevel l = infoAsDebug_ ? LogLevel::Debug : LogLevel::Info;
    if (Enabled(l)) detail::Print(l, JoinArgs(a...));
  }
  template <class... A>
  void Warn(const A&... a) const {
    if (Enabled(LogLevel::Warning)) detail::Print(LogLevel::Warning, JoinArgs(a...));
  }
  template <class... A>
  void Error(const A&... a) const {
    if (Enabled(LogLevel::Error)) detail::Print(LogLevel::Error, JoinArgs(a...));
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const { detail::Fatal(JoinArgs(a...)); }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const { detail::Fatal(JoinArgs(a...)); }

  template <class Ctx, class... A>
  void TraceContext(const Ctx&, const A&... a) const { Trace(a...); }
  template <class Ctx, class... A>
  void DebugContext(const Ctx&, const A&... a) const { Debug(a...); }
  template <class Ctx, class... A>
  void InfoContext(const Ctx&, const A&... a) const { Info(a...); }
  template <class Ctx, class... A>
  void WarnContext(const Ctx&, const A&... a) const { Warn(a...); }
  template <class Ctx, class... A>
  void ErrorContext(const Ctx&, const A&... a) const { Error(a...); }
  template <class Ctx, class... A>
  [[noreturn]] void FatalContext(const Ctx&, const A&... a) const { Fatal(a...); }
  template <class Ctx, class... A>
  [[noreturn]] void PanicContext(const Ctx&, const A&... a) const { Panic(a...); }

 private:
  bool infoAsDebug_;
};

// For the TUN stack, the ShadowTLS client and the other protocol components.
inline constexpr ProtocolLogger singLogger{false};
// For the stream-multiplex service of the listeners: its info messages are debug.
inline constexpr ProtocolLogger singInfoToDebugLogger{true};

// Where lines go and whether they are coloured. The process reads "CLICOLOR_FORCE"
// and "CLICOLOR" once, at the first line; tests and benchmarks may redirect.
struct Output {
  int fd = 1;
  bool coloured = false;
};
// Whether the environment asks for coloured lines: "CLICOLOR_FORCE" set to anything
// but "0"; "CLICOLOR" set to "0" keeps them off and never turns them on.
bool ColourFromEnvironment();
// Waits until every line handed over so far has been written (or dropped).
void Flush();
// Lines dropped because the writer was that far behind (the output was not
// being drained), over the process's life.
uint64_t DroppedLines();
// Replaces the output until the guard ends (tests and benchmarks); lines
// handed over before the change go to the output they were meant for.
class ScopedOutput {
 public:
  explicit ScopedOutput(Output o);
  ~ScopedOutput();
  ScopedOutput(const ScopedOutput&) = delete;
  ScopedOutput& operator=(const ScopedOutput&) = delete;

 private:
  Output prev_;
};

}  // namespace core::log
