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

constexpr auto kWait = std::chrono::seconds(10);

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(std::chrono::milliseconds(5000)); }
  void TearDown() override {
    if (hub_) hub_->StopCoreFinal();
  }
  void Make(std::chrono::milliseconds stopWait) {
    if (hub_) hub_->StopCoreFinal();
    HubOptions o;
    o.allowedCoreSha256 = kAllowedCoreSha256;
    o.stopWait = stopWait;
    hub_ = std::make_unique<Hub>(o);
  }

  // Starts the stand-in core with `arg` and returns its report of itself.
  CoreReport StartAndReport(const std::string& arg) {
    EXPECT_EQ(hub_->StartCore({TEST_CORE_PATH, arg}), "");
    auto pid = hub_->CorePid();
    EXPECT_TRUE(pid.has_value());
    std::optional<CoreReport> report;
    bool seen = hub_->Ring()->WaitFor(
        [&](const std::deque<std::string>& entries) {
          for (const auto& e : entries) {
            auto r = ParseReport(e);
            if (r && pid && r->pid == *pid) {
              report = r;
              return true;
            }
          }
          return false;
        },
        kWait);
    EXPECT_TRUE(seen) << "the core did not report; ring: " << hub_->LogsText();
    return report.value_or(CoreReport{});
  }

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
  chmod(path, 0755);
  EXPECT_EQ(hub_->StartCore({path, "wait"}),
            MismatchText("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  unlink(path);
  // A directory cannot be read as a file.
  EXPECT_EQ(hub_->StartCore({"/tmp", "wait"}), MismatchText(""));
  EXPECT_FALSE(hub_->CorePid().has_value());
  EXPECT_EQ(hub_->LogsText(), "");
}

TEST_F(ProcessTest, TheCoreGetsExactlyOneArgumentUnchanged) {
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
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(Alive(second.pid));
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_FALSE(Alive(second.pid));
  EXPECT_FALSE(hub_->CorePid().has_value());
}

TEST_F(ProcessTest, ACoreThatIgnoresTheTerminateRequestDidNotExit) {
  Make(std::chrono::milliseconds(300));
  CoreReport r = StartAndReport("ignore");
  EXPECT_EQ(hub_->StopCoreRequest(), "Core did not exit");
  EXPECT_TRUE(RingHas("Core did not exit\n"));
  EXPECT_EQ(hub_->CorePid(), std::optional<pid_t>(r.pid));
  EXPECT_TRUE(Alive(r.pid));
  // The next attempt no longer asks: it kills, and the new core starts.
  CoreReport next = StartAndReport("wait next");
  EXPECT_FALSE(Alive(r.pid));
  EXPECT_TRUE(Alive(next.pid));
}

TEST_F(ProcessTest, AStartWhoseStopFailsStartsNothing) {
  Make(std::chrono::milliseconds(300));
  CoreReport r = StartAndReport("ignore");
  EXPECT_EQ(hub_->StartCore({TEST_CORE_PATH, "wait"}), "Core did not exit");
  EXPECT_TRUE(RingHas("Core did not exit\n"));
  EXPECT_EQ(hub_->CorePid(), std::optional<pid_t>(r.pid));
  EXPECT_TRUE(Alive(r.pid));
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_FALSE(Alive(r.pid));
}

TEST_F(ProcessTest, TheServiceStopKillsACoreThatWillNotEnd) {
  Make(std::chrono::milliseconds(300));
  CoreReport r = StartAndReport("ignore");
  core::Error err = hub_->StopCoreFinal();
  EXPECT_EQ(err.Text(), "Core did not exit");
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
  EXPECT_TRUE(RingHas("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"));
}

TEST_F(ProcessTest, StoppingRefusesEveryStart) {
  hub_->SetStopping();
  EXPECT_EQ(hub_->StartCore({TEST_CORE_PATH, "wait"}), "The helper service is stopping.");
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
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(hub_->CorePid(), std::optional<pid_t>(r.pid));  // kept until noticed
  EXPECT_EQ(hub_->StopCoreRequest(), "");
  EXPECT_FALSE(hub_->CorePid().has_value());
}

TEST_F(ProcessTest, AFailedCreationIsAnsweredAndLogged) {
  // An argument with a NUL byte cannot be passed on whole: the start fails.
  std::string text = hub_->StartCore({TEST_CORE_PATH, std::string("wait\0cut", 8)});
  EXPECT_EQ(text, "Invalid argument (os error 22)");
  EXPECT_EQ(hub_->LogsText(), text + "\n");
  EXPECT_FALSE(hub_->CorePid().has_value());
}

}  // namespace
}  // namespace helper::service
