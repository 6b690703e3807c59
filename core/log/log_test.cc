#include "core/log/log.h"

#include <optional>

#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/runtime/runtime.h"
#include "core/log/line.h"

extern char** environ;

namespace core::log {
namespace {

using namespace std::chrono;

// A file that captures the lines of a scope.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) { out_.emplace(Output{fileno(file_), false}); }
  // The output goes back (and the writer is done with the file) before the file closes.
  ~Capture() {
    out_.reset();
    std::fclose(file_);
  }
  std::string Text() {
    Flush();
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* file_;
  std::optional<ScopedOutput> out_;
};

// Takes `n` events from `sub` (or fewer when it closes), waiting for them to arrive.
// The reader runs on the core runtime: the stream's forwarder posts its wake-up to
// the reader's executor, so that executor has to outlive the forwarder's call (an
// io_context of this function's own could be gone while the post is still inside it).
std::vector<Event> Take(const Subscription& sub, size_t n) {
  auto read = [sub, n]() -> runtime::awaitable<std::vector<Event>> {
    std::vector<Event> got;
    while (got.size() < n) {
      auto ev = co_await sub->Receive();
      if (!ev) break;
      got.push_back(std::move(*ev));
    }
    co_return got;
  };
  return runtime::RunSync(read);
}

class LevelGuard {
 public:
  explicit LevelGuard(LogLevel l) : prev_(Level()) { SetLevel(l); }
  ~LevelGuard() { SetLevel(prev_); }

 private:
  LogLevel prev_;
};

TEST(LogTest, EventIsPublishedAlsoWhenTheLineIsNot) {
  LevelGuard lvl(LogLevel::Warning);
  Capture cap;
  auto sub = Subscribe();
  Infoln("quiet %d", 1);
  Warnln("loud %s", "two");
  auto got = Take(sub, 2);
  UnSubscribe(sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Event{LogLevel::Info, "quiet 1"}));
  EXPECT_EQ(got[1], (Event{LogLevel::Warning, "loud two"}));
  const std::string text = cap.Text();
  EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning msg=\"loud two\"\n"), std::string::npos) << text;
}

// Standard output is a pipe that nobody drains: logging goes on (the lines
// wait for one writer, and beyond its bound they are dropped and counted).
TEST(LogTest, UndrainedOutputNeverStallsALogger) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::thread drain;
  {
    ScopedOutput out(Output{fds[1], false});
    const uint64_t droppedBefore = DroppedLines();
    auto logger = std::async(std::launch::async, [] {
      for (int i = 0; i < 20000; i++) Infoln("line %d of a log that nobody reads", i);
    });
    const bool done = logger.wait_for(seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the logger waits for the pipe";
    // Drain, so that everything queued can be written.
    drain = std::thread([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
    logger.wait();
    if (done) {
      EXPECT_GT(DroppedLines(), droppedBefore);
    }
  }
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
}

// A value that counts how often it is formatted.
struct Counted {
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "counted";
  }
};

// Logs one line at each level with a counted argument and says which were formatted.
std::string FormattedLevels() {
  int n[4] = {0, 0, 0, 0};
  Debugln("d %v", Counted{&n[0]});
  Infoln("i %v", Counted{&n[1]});
  Warnln("w %v", Counted{&n[2]});
  Errorln("e %v", Counted{&n[3]});
  std::string out;
  for (int i = 0; i < 4; ++i) out += n[i] > 0 ? "y" : "-";
  return out;
}

TEST(LogTest, LinesNobodyNeedsAreNeverFormatted) {
  Capture cap;
  struct Case {
    LogLevel level;
    std::optional<LogLevel> subscription;  // nullopt: none; Silent here: at the current level
    std::string formatted;                 // debug, info, warning, error
  };
  const Case cases[] = {
      {LogLevel::Warning, std::nullopt, "--yy"},
      {LogLevel::Debug, std::nullopt, "yyyy"},
      {LogLevel::Silent, std::nullopt, "----"},
      {LogLevel::Warning, LogLevel::Debug, "yyyy"},
      {LogLevel::Error, LogLevel::Info, "-yyy"},
      {LogLevel::Warning, LogLevel::Silent, "--yy"},
      {LogLevel::Debug, LogLevel::Silent, "yyyy"},
  };
  for (const auto& c : cases) {
    LevelGuard lvl(c.level);
    std::optional<Subscription> sub;
    if (c.subscription == LogLevel::Silent) {
      sub = SubscribeAtCurrentLevel();
    } else if (c.subscription) {
      sub = Subscribe(*c.subscription);
    }
    EXPECT_EQ(FormattedLevels(), c.formatted) << String(c.level);
    EXPECT_EQ(Enabled(LogLevel::Debug), c.formatted[0] == 'y');
    if (sub) {
      // Exactly the formatted lines reached the subscription, in order.
      const auto want = static_cast<size_t>(std::count(c.formatted.begin(), c.formatted.end(), 'y'));
      auto got = Take(*sub, want);
      UnSubscribe(*sub);
      ASSERT_EQ(got.size(), want);
      EXPECT_EQ(got.back(), (Event{LogLevel::Error, "e counted"}));
      EXPECT_FALSE((*sub)->TryReceive().has_value());
    }
  }
  // With the subscriptions gone, a debug line is dropped again before formatting.
  LevelGuard lvl(LogLevel::Info);
  EXPECT_EQ(FormattedLevels(), "-yyy");
}

TEST(LogTest, TheLowestSubscriptionDecidesAndLeavingLiftsIt) {
  LevelGuard lvl(LogLevel::Error);
  Capture cap;
  auto info = Subscribe(LogLevel::Info);
  auto all = Subscribe();
  auto current = SubscribeAtCurrentLevel();
  EXPECT_EQ(FormattedLevels(), "yyyy");
  UnSubscribe(all);
  EXPECT_EQ(FormattedLevels(), "-yyy");
  UnSubscribe(info);
  EXPECT_EQ(FormattedLevels(), "---y");
  // A reader at the current level gets the lower lines once the level is lowered.
  SetLevel(LogLevel::Debug);
  EXPECT_EQ(FormattedLevels(), "yyyy");
  // The reader at the current level got every line that was published, in order:
  // 4 + 3 + 1 + 4.
  auto got = Take(current, 12);
  UnSubscribe(current);
  std::string levels;
  for (const auto& ev : got) levels += ev.Type().substr(0, 1);
  EXPECT_EQ(levels, "diwe" "iwe" "e" "diwe");
}

TEST(LogTest, ProtocolLoggerSkipsLinesNobodyNeeds) {
  LevelGuard lvl(LogLevel::Info);
  Capture cap;
  int n = 0;
  singLogger.Debug("x ", Counted{&n});
  singInfoToDebugLogger.Info("y ", Counted{&n});
  EXPECT_EQ(n, 0);
  singLogger.Info("z ", Counted{&n});
  EXPECT_EQ(n, 1);
  EXPECT_NE(cap.Text().find("msg=\"z counted\""), std::string::npos);
}

TEST(LogTest, SilentWritesNoLine) {
  LevelGuard lvl(LogLevel::Silent);
  Capture cap;
  Debugln("a");
  Infoln("b");
  Warnln("c");
  Errorln("d");
  EXPECT_EQ(cap.Text(), "");
}

TEST(LogTest, LineUsesTheInjectedClock) {
  clock::FakeClock fake(clock::WallTime(sys_days(year(2025) / March / 1).time_since_epoch() + hours(6) +
                                        nanoseconds(5)));
  clock::ScopedClock use(&fake);
  Capture cap;
  Errorln("x=%q", "y z");
  const std::string text = cap.Text();
  const auto now = fake.Now();
  EXPECT_EQ(text, FormatLine("error", "x=\"y z\"", now, LocalZoneOffset(now), false));
}

TEST(LogTest, SubscribersReceiveEveryEventInOrder) {
  Capture cap;
  auto a = Subscribe();
  auto b = Subscribe();
  constexpr int kEvents = 1000;  // well past a queue's capacity
  std::vector<Event> gotA, gotB;
  std::thread ra([&] { gotA = Take(a, kEvents); });
  std::thread rb([&] { gotB = Take(b, kEvents); });
  std::thread other([&] {
    for (int i = 0; i < kEvents / 2; ++i) Debugln("other %d", i);
  });
  for (int i = 0; i < kEvents / 2; ++i) Infoln("main %d", i);
  other.join();
  ra.join();
  rb.join();
  UnSubscribe(a);
  UnSubscribe(b);
  ASSERT_EQ(gotA.size(), size_t{kEvents});
  EXPECT_EQ(gotA, gotB);
  // Each task's events keep their order.
  int nextMain = 0, nextOther = 0;
  for (const Event& e : gotA) {
    if (e.LogLevel == LogLevel::Info) {
      EXPECT_EQ(e.Payload, "main " + std::to_string(nextMain++));
    } else {
      EXPECT_EQ(e.Payload, "other " + std::to_string(nextOther++));
    }
  }
}

TEST(LogTest, ReaderThatStopsNeverBlocksLoggingAndLosesNothingForOthers) {
  Capture cap;
  auto stuck = Subscribe();  // never read
  auto live = Subscribe();
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) Infoln("e%d", i);  // returns although `stuck` is full
  // The stream waits for the stuck reader once its queue is full ...
  auto first = Take(live, observable::kSubscriberCapacity);
  // ... and once it leaves, the live one gets everything else.
  UnSubscribe(stuck);
  auto got = Take(live, kEvents - first.size());
  UnSubscribe(live);
  got.insert(got.begin(), first.begin(), first.end());
  ASSERT_EQ(got.size(), size_t{kEvents});
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(got[i].Payload, "e" + std::to_string(i));
  // The stuck reader still finds the events that reached its queue (it was full, or
  // one short when it was served after the live one), then the end.
  auto rest = Take(stuck, kEvents);
  ASSERT_GE(rest.size(), observable::kSubscriberCapacity - 1);
  ASSERT_LE(rest.size(), observable::kSubscriberCapacity);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].Payload, "e" + std::to_string(i));
}

TEST(LogTest, UnSubscribeClosesAfterTheQueuedEvents) {
  Capture cap;
  auto sub = Subscribe();
  auto probe = Subscribe();
  Infoln("one");
  Infoln("two");
  // Once the probe has both, the forwarding task has queued both for `sub` too.
  ASSERT_EQ(Take(probe, 2).size(), 2u);
  UnSubscribe(probe);
  UnSubscribe(sub);
  auto got = Take(sub, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Payload, "one");
  EXPECT_EQ(got[1].Payload, "two");
  UnSubscribe(sub);  // not entered any more: ignored
}

TEST(LogTest, EventJson) {
  EXPECT_EQ((Event{LogLevel::Info, "a <b> & \"c\""}).MarshalJSON(),
            R"({"LogLevel":"info","Payload":"a \u003cb\u003e \u0026 \"c\""})");
  EXPECT_EQ((Event{LogLevel::Warning, "bad\xff"}).MarshalJSON(), "{\"LogLevel\":\"warning\",\"Payload\":\"bad\xef\xbf\xbd\"}");
  EXPECT_EQ((Event{static_cast<LogLevel>(9), ""}).Type(), "unknown");
}

TEST(LogTest, ProtocolLoggerLogsTextVerbatim) {
  LevelGuard lvl(LogLevel::Debug);
  Capture cap;
  auto sub = Subscribe();
  singLogger.Info("100% done ", 3, 4, " x", 5);
  singInfoToDebugLogger.Info("mux %s");
  singLogger.WarnContext(0, "ctx ignored");
  auto got = Take(sub, 3);
  UnSubscribe(sub);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Event{LogLevel::Info, "100% done 3 4 x5"}));
  EXPECT_EQ(got[1], (Event{LogLevel::Debug, "mux %s"}));
  EXPECT_EQ(got[2], (Event{LogLevel::Warning, "ctx ignored"}));
}

// --- standard output of a fresh process -------------------------------------------

// Runs this test binary's child test with `env` added, and gives (exit code, log lines).
std::pair<int, std::string> RunChild(const char* mode, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "CLICOLOR", 8) == 0 || std::strncmp(*e, "TZ=", 3) == 0) continue;
    envStore.emplace_back(*e);
  }
  envStore.push_back(std::string("CORE_LOG_CHILD=") + mode);
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=LogChild.Run";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Keep only the log lines, not the test runner's own output.
  std::string lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(pos, end - pos + 1);
    if (line.rfind("time=", 0) == 0 || line.rfind("\x1b[", 0) == 0) lines += line;
    pos = end + 1;
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

// The child: logs with a fixed clock, as the parent asks through CORE_LOG_CHILD.
TEST(LogChild, Run) {
  const char* mode = std::getenv("CORE_LOG_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the tests below";
  clock::FakeClock fake(clock::WallTime(sys_days(year(2025) / March / 1).time_since_epoch() + hours(6) +
                                        minutes(5) + seconds(9) + nanoseconds(123456789)));
  clock::ScopedClock use(&fake);
  if (std::strcmp(mode, "fatal") == 0) {
    SetLevel(LogLevel::Silent);
    Errorln("hidden");
    Fatalln("cannot go on: %d", 7);
  }
  Infoln("Use tcp concurrent");
}

TEST(LogProcessTest, EnvironmentChoosesTheForm) {
  const std::string plain =
      "time=\"2025-03-01T14:05:09.123456789+08:00\" level=info msg=\"Use tcp concurrent\"\n";
  const std::string coloured = "\x1b[36mINFO\x1b[0m[2025-03-01T14:05:09.123456789+08:00] Use tcp concurrent" +
                               std::string(44 - 18, ' ') + " \n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, plain},
      {{{"CLICOLOR_FORCE", "1"}}, coloured},
      {{{"CLICOLOR_FORCE", "yes"}}, coloured},
      {{{"CLICOLOR_FORCE", ""}}, coloured},  // set, and not "0"
      {{{"CLICOLOR_FORCE", "0"}}, plain},
      {{{"CLICOLOR", "1"}}, plain},  // never turns colours on
      {{{"CLICOLOR", "0"}}, plain},
      {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, coloured},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["TZ"] = "<+08>-8";
    auto [code, lines] = RunChild("info", env);
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(code, 0) << desc;
    EXPECT_EQ(lines, c.want) << desc;
  }
}

TEST(LogProcessTest, UtcZoneIsWrittenAsZ) {
  auto [code, lines] = RunChild("info", {{"TZ", "UTC0"}});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, "time=\"2025-03-01T06:05:09.123456789Z\" level=info msg=\"Use tcp concurrent\"\n");
}

TEST(LogProcessTest, FatalWritesItsLineAtSilentAndExitsWithOne) {
  auto [code, lines] = RunChild("fatal", {{"TZ", "UTC0"}});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines, "time=\"2025-03-01T06:05:09.123456789Z\" level=fatal msg=\"cannot go on: 7\"\n");
}

}  // namespace
}  // namespace core::log
