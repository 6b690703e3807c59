// Test support: a peer program run as a child process, stopped (and waited for) when
// the object goes, on every exit path of the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/loopback_testing.h"

namespace core::testsupport {

struct ChildOptions {
  // Standard output and error go to /dev/null.
  bool quiet = false;
  // The child leads a process group of its own, and stopping it kills the whole group
  // with SIGKILL (a browser's helper processes go too). Otherwise it gets SIGTERM.
  bool ownGroup = false;
  // When set (and not quiet), standard output and error go to this file, so that a
  // test can show what the child said when it fails.
  std::string output = {};
};

class Child {
 public:
  explicit Child(std::vector<std::string> argv, ChildOptions options = {}) : options_(options) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      if (options.ownGroup) ::setpgid(0, 0);
      if (options.quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
      } else if (!options.output.empty()) {
        const int out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
          ::dup2(out, 1);
          ::dup2(out, 2);
        }
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0 && options.ownGroup) ::setpgid(pid_, pid_);
  }
  ~Child() { Stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The child's process ID (-1 once stopped).
  pid_t Pid() const { return pid_; }

  // Stops the child now (idempotent).
  void Stop() {
    if (pid_ <= 0) return;
    if (options_.ownGroup) {
      ::kill(-pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGTERM);
    }
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits (up to 5 s) until something accepts TCP connections on 127.0.0.1:port.
  bool WaitListening(uint16_t port) const {
    for (int i = 0; i < 500; i++) {
      if (network::testing::CanConnectLoopback(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  ChildOptions options_;
  pid_t pid_ = -1;
};

}  // namespace core::testsupport
