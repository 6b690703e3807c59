// The core executable as the tests drive it: started with its arguments, linked to
// an application socket of the test's own, and called over the pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "core/hub/frame.h"
#include "tests/support/wait.h"

namespace core_process {

namespace fs = std::filesystem;
using core::hub::EncodeFrame;
using core::hub::ReadFrame;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program (the core by default) started with the given arguments, its output in two files.
struct Core {
  explicit Core(std::vector<std::string> args, std::string program = CORE_PATH) {
    dir = fs::temp_directory_path() / ("entry-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    pid = ::fork();
    if (pid == 0) {
      int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      std::vector<char*> argv{program.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Core() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // A core that does not end within 20 s is killed, so that a hang fails the test
      // (the exit code and the logs say so) instead of holding it until its time-out.
      for (int i = 0; i < 2000; i++) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid > 0) {
        ADD_FAILURE() << "the core did not end within 20 s of SIGTERM";
        ::kill(pid, SIGKILL);
        Wait();
      }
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
  // Whether the core (run by corectl) reported its listeners open and `port` takes
  // connections within `limit`.
  bool Listening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return core::testsupport::WaitUntil(
        [&] {
          return Out().find(R"("method":"startListener","data":true)") != std::string::npos &&
                 core::network::testing::CanConnectLoopback(port);
        },
        limit, std::chrono::milliseconds(10));
  }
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

// Reads frames until the reply to `id` (pushes and other replies are skipped).
inline std::string ReplyTo(int fd, const std::string& id) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "<no reply>";
    auto f = ReadFrame(fd);
    if (!f) return "<" + std::string(f.error().Text()) + ">";
    if (f->find(R"({"id":")" + id + R"(")") == 0) return *f;
  }
}

// Polls a bounded while for a port to reach the wanted state.
inline bool PortIs(uint16_t port, bool open) {
  for (int i = 0; i < 500; i++) {
    if (core::network::testing::CanConnectLoopback(port) == open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A fresh home folder for one test, removed at its end.
struct Home {
  explicit Home(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Home() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
  fs::path path;
};

// The core on the application's socket, and the calls the application makes over it.
struct Link {
  explicit Link(std::string prefix) : prefix(std::move(prefix)), proc({app.path}) {}
  // The core started through a launcher: `ip netns exec NS` runs it in a namespace.
  Link(std::string prefix, std::vector<std::string> launcher)
      : prefix(std::move(prefix)), proc(Launched(launcher, app.path), launcher.at(0)) {}
  static std::vector<std::string> Launched(const std::vector<std::string>& launcher, const std::string& socket) {
    std::vector<std::string> args(launcher.begin() + 1, launcher.end());
    args.push_back(CORE_PATH);
    args.push_back(socket);
    return args;
  }
  bool Accept() { return app.Accept(); }
  // Sends a call and answers the reply from its data on ("<data>,"code":N}").
  std::string Call(const std::string& method, const std::string& data) {
    std::string id = prefix + std::to_string(n++);
    app.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    std::string r = ReplyTo(app.conn, id);
    std::string head = R"({"id":")" + id + R"(","method":")" + method + R"(","data":)";
    return r.rfind(head, 0) == 0 ? r.substr(head.size()) : r;
  }
  std::string Init(const fs::path& home) {
    return Call("initGorsel", core::json::QuoteString(R"({"home-dir":")" + home.string() + R"("})"));
  }
  // Connects, initialises the core on `home`, applies its config.yaml and starts the
  // listeners, until the mixed port answers; the first step that went wrong.
  ::testing::AssertionResult Start(const fs::path& home, uint16_t mixed) {
    if (!Accept()) return ::testing::AssertionFailure() << "the core did not connect";
    const std::pair<std::string, std::string> steps[] = {
        {Init(home), R"(true,"code":0})"},
        {Call("setupConfig", R"("{}")"), R"("","code":0})"},
        {Call("startListener", "null"), R"(true,"code":0})"},
    };
    for (const auto& [got, want] : steps) {
      if (got != want) return ::testing::AssertionFailure() << got << "\n" << proc.Err();
    }
    if (!PortIs(mixed, true)) return ::testing::AssertionFailure() << "port " << mixed << " is closed";
    return ::testing::AssertionSuccess();
  }
  // Closes the application's end; the core's exit code.
  int Close() {
    ::shutdown(app.conn, SHUT_RDWR);
    return proc.Wait();
  }
  std::string prefix;
  int n = 0;
  AppSocket app;
  Core proc;
};

// Whether the core's standard output (its log) holds the text within a while: a log line
// is written after the work it tells of, so a test that has just seen the work waits.
inline bool Logged(const Link& link, const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + within;
  do {
    if (link.proc.Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// curl through a proxy (none when empty): the body, the status and curl's exit
// code, as "<body> <status> rc=<code>".
inline std::string Curl(const std::string& proxy, const std::string& url) {
  std::string cmd = "curl -s -m 10 -w ' %{http_code}' " + (proxy.empty() ? std::string() : "-x " + proxy + " ") + url +
                    " 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int rc = ::pclose(f);
  return out + " rc=" + std::to_string(WEXITSTATUS(rc));
}

}  // namespace core_process
