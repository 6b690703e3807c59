// The helper program as a service: its status reports on a notify socket this
// test creates, the stop signals, the final stop of the core and the exit code.
// Every run binds the fixed port inside this test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "core/common/network/loopback_testing.h"
#include "tests/helper/test_support.h"

extern char** environ;

namespace helper::service {
namespace {

using helper::testing::JsonString;
using helper::testing::ParseReport;
using helper::testing::ShellQuote;

const std::string kRunning = "READY=1\nSTATUS=running";
const std::string kStopPending = "STOPPING=1\nSTATUS=stop pending\nEXTEND_TIMEOUT_USEC=10000000";
std::string Stopped(int code) { return "STATUS=stopped\nEXIT_STATUS=" + std::to_string(code); }

bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { netns_ = helper::testing::EnterOwnNetworkNamespace(); }

  void SetUp() override {
    if (!netns_) GTEST_SKIP() << helper::testing::kNeedsRoot;
    path_ = "/tmp/helper_notify_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(path_.c_str());
    notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (helper_ > 0) {
      kill(helper_, SIGKILL);
      waitpid(helper_, nullptr, 0);
    }
    if (notify_ >= 0) close(notify_);
    unlink(path_.c_str());
  }

  void StartHelper(bool withNotify = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    if (withNotify) env.push_back("NOTIFY_SOCKET=" + path_);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = HELPER_FOR_TEST_PATH;
    char* argv[] = {prog.data(), nullptr};
    ASSERT_EQ(posix_spawn(&helper_, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }

  // The next status report, or "" when none comes within 10 s.
  std::string NextReport() {
    pollfd p{notify_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char buf[512];
    ssize_t n = recv(notify_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // The helper's exit code, waiting at most 10 s.
  int WaitExit() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, helper_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, 10000);
      close(pidfd);
    }
    int status = 0;
    if (waitpid(helper_, &status, WNOHANG) != helper_) return -1;
    helper_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The API is served once the port takes connections (the running report comes first).
  bool ApiUp() {
    for (int i = 0; i < 2000; ++i) {
      if (core::network::testing::CanConnectLoopback(47890)) return true;
      timespec ts{0, 5'000'000};
      nanosleep(&ts, nullptr);
    }
    return false;
  }

  // Starts the stand-in core through the API and returns its process id.
  int StartCore(const std::string& arg) {
    std::string body = "{\"path\":" + JsonString(TEST_CORE_PATH) + ",\"arg\":" + JsonString(arg) + "}";
    std::string reply = helper::testing::Run("curl -s -H 'Content-Type: application/json' --data-binary " + ShellQuote(body) + " http://127.0.0.1:47890/start");
    EXPECT_EQ(reply, "");
    for (int i = 0; i < 200; ++i) {
      auto report = ParseReport(helper::testing::Run("curl -s http://127.0.0.1:47890/logs"));
      if (report) return report->pid;
    }
    ADD_FAILURE() << "the core did not report";
    return -1;
  }

  static inline bool netns_ = false;
  std::string path_;
  int notify_ = -1;
  pid_t helper_ = -1;
};

TEST_F(ServiceTest, SigtermStopsTheCoreAndReportsInOrder) {
  StartHelper();
  EXPECT_EQ(NextReport(), kRunning);
  ASSERT_TRUE(ApiUp());
  int core = StartCore("wait service");
  ASSERT_GT(core, 0);
  ASSERT_TRUE(Exists(core));
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(NextReport(), kStopPending);
  EXPECT_EQ(NextReport(), Stopped(0));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(Exists(core)) << "the core outlived the service";
}

TEST_F(ServiceTest, SigintWithNoCoreStopsCleanly) {
  StartHelper();
  EXPECT_EQ(NextReport(), kRunning);
  ASSERT_TRUE(ApiUp());
  EXPECT_EQ(helper::testing::Run("curl -s http://127.0.0.1:47890/stop"), "");
  ASSERT_EQ(kill(helper_, SIGINT), 0);
  EXPECT_EQ(NextReport(), kStopPending);
  EXPECT_EQ(NextReport(), Stopped(0));
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ServiceTest, ACoreThatIgnoresTheTerminateRequestIsKilledAndTheStopSucceeds) {
  StartHelper();
  EXPECT_EQ(NextReport(), kRunning);
  ASSERT_TRUE(ApiUp());
  int core = StartCore("ignore");
  ASSERT_GT(core, 0);
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(NextReport(), kStopPending);
  EXPECT_EQ(NextReport(), Stopped(0));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(Exists(core));
}

TEST_F(ServiceTest, PathsThatAreNotRegularFilesDoNotWedgeIt) {
  char dir[] = "/tmp/helper_wedge_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  StartHelper();
  EXPECT_EQ(NextReport(), kRunning);
  ASSERT_TRUE(ApiUp());
  // Eight starts of an endless device and of a FIFO without a writer, at once
  // (more than the helper has workers in CI); each gets its answer.
  std::string cmd;
  for (int i = 0; i < 8; ++i) {
    std::string path = i % 2 == 0 ? "/dev/zero" : fifo;
    std::string body = "{\"path\":" + JsonString(path) + ",\"arg\":\"x\"}";
    cmd += "curl -s -m 20 -o /dev/null -w '%{http_code}\\n' -H 'Content-Type:' --data-binary " + ShellQuote(body) +
           " http://127.0.0.1:47890/start & ";
  }
  cmd += "wait";
  EXPECT_EQ(helper::testing::Run(cmd), "200\n200\n200\n200\n200\n200\n200\n200\n");
  EXPECT_EQ(helper::testing::Run("curl -s -m 10 -w '%{http_code}' http://127.0.0.1:47890/stop"), "200");
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(NextReport(), kStopPending);
  EXPECT_EQ(NextReport(), Stopped(0));
  EXPECT_EQ(WaitExit(), 0);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST_F(ServiceTest, APortInUseStopsAtOnceWithExitCode1) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = core::network::testing::LoopbackAddress(47890);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  StartHelper();
  EXPECT_EQ(NextReport(), kRunning);
  EXPECT_EQ(NextReport(), Stopped(1));
  EXPECT_EQ(WaitExit(), 1);
  close(fd);
}

TEST_F(ServiceTest, WithoutANotifySocketTheSignalsStillStopIt) {
  StartHelper(false);
  ASSERT_TRUE(ApiUp());
  ASSERT_EQ(kill(helper_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

}  // namespace
}  // namespace helper::service
