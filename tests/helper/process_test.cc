// The digest gate and the core process, against the stand-in core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "allowed_core_sha256.h"
#include "helper/src/service/hub.h"
#include "tests/helper/test_support.h"

namespace helper::service {
namespace {

using helper::testing::CoreReport;
using helper::testing::ParseReport;

// Tests the hub directly, without HTTP, by letting it hash, start and stop real child processes.
// StartAndReport starts the test core and waits until that process has written its pid and
// arguments to the log ring; the tests then compare the report with CorePid and with what the
// kernel says of the pid. An empty string from StartCore or StopCoreRequest means success, any
// other text is the error. The fixture holds one hub at a time, and Make swaps it for one with a
// shorter stop wait where a core ignores the request to end.
constexpr auto kWait = std::chrono::seconds(10);

// Signal 0 checks for the process without disturbing it. An ended child that was not yet reaped
// still counts as alive, so false also proves the reaping.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(std::chrono::milliseconds(5000)); }
  void TearDown() override {
    if (hub_) hub_->StopCoreFinal();
  }
  // Stops the old hub's core before the hub is replaced, so none is left running from the earlier
  // setup.
  void Make(std::chrono::milliseconds stopWait) {
    if (hub_) hub_->StopCoreFinal();
    HubOptions o;
    o.allowedCoreSha256 = kAllowedCoreSha256;
    o.stopWait = stopWait;
    hub_ = std::make_unique<Hub>(o);
  }

  // Starts the stand-in core with `arg` and returns its report of itself.
  CoreReport StartAndReport(const std::string& arg, const std::string& path = TEST_CORE_PATH) {
    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(hub_->StartCore({path, arg}), "");
    auto pid = hub_->CorePid();
    EXPECT_TRUE(pid.has_value());
    std::optional<CoreReport> report;
    bool seen = hub_->Ring()->WaitFor(
        [&](const std::deque<std::string>& entries) {
          for (const auto& e : entries) {
            auto r = ParseReport(e);
            // The ring may still hold the report of an earlier core, so only one with the current
            // pid counts.
            if (r && pid && r->pid == *pid) {
              report = r;
              return true;
            }
          }
          return false;
        },
        kWait);
    EXPECT_TRUE(seen) << "the core did not report; ring: " << hub_->LogsText();
    // After a timeout the caller gets a default report and goes on; the failure is already
    // recorded.
    return report.value_or(CoreReport{});
  }

  // Compares whole entries, so the text must include its line break.
  bool RingHas(const std::string& entry) {
    return hub_->Ring()->WaitFor(
        [&](const std::deque<std::string>& entries) {
          return std::find(entries.begin(), entries.end(), entry) != entries.end();
        },
        kWait);
  }

  std::unique_ptr<Hub> hub_;
};

std::string MismatchText(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(kAllowedCoreSha256) + ".";
}

TEST_F(ProcessTest, AMissingOrDifferentFileIsRefusedAndNothingStarts) {
  EXPECT_EQ(hub_->StartCore({"/nonexistent/core", "wait"}), MismatchText(""));
  char path[] = "/tmp/not_the_core_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // Made executable so that the digest is the only thing that can rule the file out.
  chmod(path, 0755);
  EXPECT_EQ(hub_->StartCore({path, "wait"}),
            MismatchText("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  unlink(path);
  // A directory cannot be read as a file.
  EXPECT_EQ(hub_->StartCore({"/tmp", "wait"}), MismatchText(""));
  EXPECT_FALSE(hub_->CorePid().has_value());
  // A refusal is told to the caller only; it leaves no line in the log.
  EXPECT_EQ(hub_->LogsText(), "");
}

// Gives a test a file it may overwrite, with the same bytes and so the same digest as the real
// one.
std::string CopyOfTestCore() {
  char path[] = "/tmp/helper_core_copy_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ifstream in(TEST_CORE_PATH, std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Flushes the last bytes, without which the digest of the copy could differ.
  out.close();
  chmod(path, 0755);
  return path;
}

TEST_F(ProcessTest, ARewriteAfterTheDigestDoesNotChangeWhatRuns) {
  std::string copy = CopyOfTestCore();
  std::string marker = copy + ".ran";
  // Between the digest and the start, the same file (same inode) is rewritten
  // into a script that would leave a marker file if it ran.
  HubOptions o;
  o.allowedCoreSha256 = kAllowedCoreSha256;
  // Runs after the file has been hashed. Truncating keeps the inode, so holding the file open
  // would not be enough to keep the old content.
  o.afterDigest = [&] {
    std::ofstream f(copy, std::ios::binary | std::ios::trunc);
    f << "#!/bin/sh\ntouch " << marker << "\necho script ran >&2\nsleep 30\n";
  };
  hub_ = std::make_unique<Hub>(o);
  CoreReport r = StartAndReport("wait rewritten", copy);
  EXPECT_EQ(r.argc, 2);
  EXPECT_EQ(r.arg, "wait rewritten");
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  // If the script had run, touch would have made this file; its echo is looked for in the log as a
  // second sign.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the rewritten file ran";
  EXPECT_EQ(hub_->LogsText().find("script ran"), std::string::npos) << hub_->LogsText();
  unlink(copy.c_str());
  unlink(marker.c_str());
}

TEST_F(ProcessTest, OnlyARegularFileIsRead) {
  char dir[] = "/tmp/helper_kinds_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  std::string link = std::string(dir) + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to the allowed core, so following it would pass the digest check and start a
  // process.
  ASSERT_EQ(symlink(TEST_CORE_PATH, link.c_str()), 0);
  // /dev/zero never ends and a FIFO without a writer blocks the open: both are
  // answered at once; a link is not followed.
  for (const std::string& path : {std::string("/dev/zero"), fifo, link, std::string(dir), std::string("")}) {
    EXPECT_EQ(hub_->StartCore({path, "wait"}), MismatchText("")) << path;
    // Asked directly as well, to show that the empty digest comes from the hashing itself.
    EXPECT_EQ(FileSha256(path), "") << path;
  }
  EXPECT_FALSE(hub_->CorePid().has_value());
  EXPECT_EQ(hub_->LogsText(), "");
  unlink(fifo.c_str());
  unlink(link.c_str());
  rmdir(dir);
}

TEST_F(ProcessTest, TheCoreGetsExactlyOneArgumentUnchanged) {
  // Characters special to a shell or to command-line quoting must arrive as they are. The empty
  // string must arrive as an empty argument, still giving an argc of 2.
  const std::string args[] = {
      "wait",
      "wait two  blanks and\ttab",
      R"(wait "quoted words" and \"escaped\" quotes)",
      R"(wait back\slash\\ and trailing\)",
      R"(wait C:\Program Files\x\ "\\"\\\")",
      "wait 'single' $HOME `x` *",
      "",
  };
  for (const std::string& arg : args) {
    // No stop in between: each start after the first also replaces a running core.
    CoreReport r = StartAndReport(arg);
    EXPECT_EQ(r.argc, 2) << arg;
    EXPECT_EQ(r.arg, arg);
  }
  EXPECT_EQ(hub_->StopCoreRequest(), "");
}

TEST_F(ProcessTest, ASecondStartStopsTheFirst) {
  CoreReport first = StartAndReport("wait first");
  ASSERT_TRUE(Alive(first.pid));
  CoreReport second = StartAndReport("wait second");
  EXPECT_NE(first.pid, second.pid);
  // The first was terminated and reaped before the second started.
  EXPECT_FALSE(Alive(first.pid));
  // Read straight after the kill in Alive: ESRCH means that there is no such process, whereas
  // EPERM would mean one that may not be signalled.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(Alive(second.pid));
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_FALSE(Alive(second.pid));
  EXPECT_FALSE(hub_->CorePid().has_value());
}

TEST_F(ProcessTest, ACoreThatIgnoresTheTerminateRequestIsKilledWithinTheOneWait) {
  // Short enough for a quick test; the 300 ms below are half of it.
  Make(std::chrono::milliseconds(600));
  CoreReport r = StartAndReport("ignore");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300))
      << "the core was killed before it had half the wait to end cleanly";
  EXPECT_FALSE(Alive(r.pid));
  EXPECT_FALSE(hub_->CorePid().has_value());
  // This message would mean that the wait ran out before the core was gone.
  EXPECT_EQ(hub_->LogsText().find("Core did not exit"), std::string::npos);
}

TEST_F(ProcessTest, AStartReplacesACoreThatIgnoresTheTerminateRequest) {
  Make(std::chrono::milliseconds(600));
  CoreReport r = StartAndReport("ignore");
  // The new core can start only once the old one has been killed, which the check on its pid
  // confirms.
  CoreReport next = StartAndReport("wait next");
  EXPECT_FALSE(Alive(r.pid));
  EXPECT_TRUE(Alive(next.pid));
}

TEST_F(ProcessTest, TheServiceStopEndsACoreThatIgnoresTheTerminateRequest) {
  Make(std::chrono::milliseconds(600));
  CoreReport r = StartAndReport("ignore");
  EXPECT_TRUE(hub_->StopCoreFinal().IsNil());
  EXPECT_FALSE(Alive(r.pid));
  EXPECT_FALSE(hub_->CorePid().has_value());
}

TEST_F(ProcessTest, OneHundredFiftyLinesLeaveTheLastHundred) {
  // The core's own report line is pushed out of the ring by the lines, so wait for the last line.
  ASSERT_EQ(hub_->StartCore({TEST_CORE_PATH, "lines 150"}), "");
  ASSERT_TRUE(RingHas("line 150\n"));
  std::string want;
  for (int i = 51; i <= 150; ++i) {
    if (i > 51) want += "\n";
    want += "line " + std::to_string(i) + "\n";  // the even lines ended in \r\n
  }
  EXPECT_EQ(hub_->LogsText(), want);
}

TEST_F(ProcessTest, InvalidBytesDoNotStopTheReader) {
  StartAndReport("badutf8");
  ASSERT_TRUE(RingHas("after\n"));
  EXPECT_TRUE(RingHas("before\n"));
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, and the rest
  // of the line is kept.
  EXPECT_TRUE(RingHas("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"));
}

TEST_F(ProcessTest, StoppingRefusesEveryStart) {
  hub_->SetStopping();
  EXPECT_EQ(hub_->StartCore({TEST_CORE_PATH, "wait"}), "The helper service is stopping.");
  // The digest is checked before the stopping state, so a wrong program gets the mismatch text
  // even now.
  EXPECT_EQ(hub_->StartCore({"/nonexistent", "wait"}), MismatchText(""));
  EXPECT_FALSE(hub_->CorePid().has_value());
  EXPECT_EQ(hub_->LogsText(), "");
  // Stop still works while stopping.
  EXPECT_EQ(hub_->StopCoreRequest(), "");
}

TEST_F(ProcessTest, StopWithNoCoreOrAfterItEnded) {
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  CoreReport r = StartAndReport("exit");
  // Wait for the core to end by itself, leaving it for the hub to reap.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped; a plain wait would take its exit
  // status away from the hub.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(hub_->CorePid(), std::optional<pid_t>(r.pid));  // kept until noticed
  // Stopping a core that has already ended counts as success and clears the pid.
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_FALSE(hub_->CorePid().has_value());
}

TEST_F(ProcessTest, AFailedCreationIsAnsweredAndLogged) {
  // An argument with a NUL byte cannot be passed on whole: the start fails.
  std::string text = hub_->StartCore({TEST_CORE_PATH, std::string("wait\0cut", 8)});
  EXPECT_EQ(text, "Invalid argument (os error 22)");
  // Unlike a refusal by digest, a failed creation also goes to the log, as one entry with a line
  // break.
  EXPECT_EQ(hub_->LogsText(), text + "\n");
  EXPECT_FALSE(hub_->CorePid().has_value());
}

}  // namespace
}  // namespace helper::service
