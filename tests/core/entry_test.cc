// The core process: its command line, exit codes and the end of its link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/hub/frame.h"

namespace entry_test {

namespace fs = std::filesystem;
using core::hub::EncodeFrame;
using core::hub::ReadFrame;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The core started with the given arguments, its output in two files.
struct Core {
  explicit Core(std::vector<std::string> args) {
    dir = fs::temp_directory_path() / ("entry-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(CORE_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(CORE_PATH, argv.data());
      ::_exit(127);
    }
  }
  ~Core() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
    fs::remove_all(dir);
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return Slurp(dir / "stdout"); }
  std::string Err() const { return Slurp(dir / "stderr"); }
  pid_t pid = -1;
  fs::path dir;
  static inline int counter = 0;
};

// The application's listening socket.
struct AppSocket {
  AppSocket() {
    path = (fs::temp_directory_path() / ("entry-test-" + std::to_string(::getpid()) + ".sock")).string();
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~AppSocket() {
    if (conn >= 0) ::close(conn);
    ::close(fd);
    ::unlink(path.c_str());
  }
  bool Accept() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    conn = ::accept(fd, nullptr, nullptr);
    return conn >= 0;
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::write(conn, bytes.data(), bytes.size());
      ASSERT_GT(w, 0);
      bytes.remove_prefix(static_cast<size_t>(w));
    }
  }
  std::string path;
  int fd = -1, conn = -1;
};

TEST(Entry, NoArgumentIsAnArgumentsError) {
  Core c({});
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.Out(), "Arguments error\n");
}

TEST(Entry, ConnectFailureExitsWithTwo) {
  Core c({"/nonexistent-dir/pipe.sock"});
  EXPECT_EQ(c.Wait(), 2);
  EXPECT_NE(c.Err().find("no such file or directory"), std::string::npos) << c.Err();
  EXPECT_EQ(c.Out(), "");
}

TEST(Entry, AnswersThenExitsQuietlyWhenTheApplicationCloses) {
  AppSocket app;
  Core c({app.path, "ignored"});
  ASSERT_TRUE(app.Accept());
  app.Send(EncodeFrame(R"({"id":"a1","method":"getIsInit","data":null})"));
  auto r = ReadFrame(app.conn);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, R"({"id":"a1","method":"getIsInit","data":false,"code":0})");
  ::shutdown(app.conn, SHUT_RDWR);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Out().find("server read error"), std::string::npos) << c.Out();
}

TEST(Entry, OversizedFrameEndsTheLink) {
  AppSocket app;
  Core c({app.path});
  ASSERT_TRUE(app.Accept());
  app.Send(std::string("\x01\x00\x00\x04", 4));
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Out().find("server read error: IPC frame exceeds 67108864 bytes"), std::string::npos) << c.Out();
}

TEST(Entry, BadPayloadIsLoggedAndTheLinkGoesOn) {
  AppSocket app;
  Core c({app.path});
  ASSERT_TRUE(app.Accept());
  app.Send(EncodeFrame("") + EncodeFrame(R"({"id":"b","method":"forceGc","data":null})"));
  auto r = ReadFrame(app.conn);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"id":"b","method":"forceGc","data":true,"code":0})");
  ::shutdown(app.conn, SHUT_RDWR);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Out().find("server unmarshal error: "), std::string::npos) << c.Out();
  EXPECT_NE(c.Out().find(R"((data: \"\"))"), std::string::npos) << c.Out();
}

}  // namespace entry_test
