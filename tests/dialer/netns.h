// Network namespaces, veth pairs and peer processes for the dialer's
// interop tests. Every name carries the test process's id and a counter, and
// every object removes itself on destruction, whatever path the test takes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shell.h"

namespace core::netnstest {

inline std::string Unique(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + std::to_string(::getpid() % 100000) + "x" + std::to_string(n++);
}

using testsupport::Sh;
using testsupport::ShOut;

class Netns {
 public:
  Netns() : name_(Unique("dlr")) { ok_ = Sh("ip netns add " + name_) && Sh(Exec("ip link set lo up")); }
  ~Netns() { Sh("ip netns del " + name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string Exec(const std::string& cmd) const { return "ip netns exec " + name_ + " " + cmd; }
  bool Run(const std::string& cmd) const { return Sh(Exec(cmd)); }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair with one end in each namespace (the names are the ends').
inline bool Veth(const Netns& a, const std::string& aName, const Netns& b, const std::string& bName) {
  return Sh("ip link add " + aName + " netns " + a.name() + " type veth peer name " + bName + " netns " + b.name()) &&
         a.Run("ip link set " + aName + " up") && b.Run("ip link set " + bName + " up");
}

// One io_context run by a thread that lives in the namespace: every socket a
// task on it creates belongs to that namespace.
class NetnsThread {
 public:
  explicit NetnsThread(const Netns& ns) : work_(io_.get_executor()) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, path = "/run/netns/" + ns.name(), &entered] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      io_.run();
    });
    ok_ = f.get();
  }
  ~NetnsThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  boost::asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

// A peer process (started through a shell), stopped with SIGTERM, then
// SIGKILL, when the object goes.
class Process {
 public:
  explicit Process(const std::string& cmd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Process() { Stop(SIGTERM); }
  // Signals the process and waits (bounded) for it to end.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    for (int i = 0; i < 500; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until the file holds `text`.
inline bool WaitForText(const std::string& path, const std::string& text, int seconds = 20) {
  for (int i = 0; i < seconds * 100; i++) {
    std::ifstream f(path);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    if (all.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A private temporary directory, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dialer-netns-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) Sh("rm -rf " + path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace core::netnstest
