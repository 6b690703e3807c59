// Test support: a real nginx on loopback, run in the foreground as a child process from a
// configuration written into a temporary folder (removed afterwards). The caller gives
// the server blocks; logs, temporary paths and the pid file stay inside the folder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "tests/support/child.h"

namespace core::testsupport {

class Nginx {
 public:
  // A folder for this server: html/ is its document root.
  Nginx() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrin-nginx-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_ / "html");
  }
  ~Nginx() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  static bool Installed() { return ::access("/usr/sbin/nginx", X_OK) == 0; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A free loopback port that no other port of this server has taken.
  uint16_t NewPort() {
    for (;;) {
      const uint16_t p = network::testing::FreeLoopbackPort();
      bool taken = false;
      for (uint16_t q : ports_) taken = taken || q == p;
      if (!taken && p != 0) {
        ports_.push_back(p);
        return p;
      }
    }
  }
  void WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Starts nginx with these server blocks (and http-level lines) inside its http block;
  // the access log uses logFormat. True once every port from NewPort accepts connections.
  // A launcher (`ip netns exec NS`) runs it in a network namespace; the caller then
  // waits for it there.
  bool Start(const std::string& httpBlock, const std::string& logFormat = "$connection $request_uri",
             const std::vector<std::string>& launcher = {}) {
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << Path("nginx.pid") << ";\n"
        << "error_log " << Path("error.log") << ";\nevents { worker_connections 256; }\n"
        << "http {\n"
        << "  log_format t '" << logFormat << "';\n"
        << "  access_log " << Path("access.log") << " t;\n"
        << "  client_body_temp_path " << Path("body") << ";\n  proxy_temp_path " << Path("proxy") << ";\n"
        << "  fastcgi_temp_path " << Path("fcgi") << ";\n  uwsgi_temp_path " << Path("uwsgi") << ";\n"
        << "  scgi_temp_path " << Path("scgi") << ";\n  keepalive_requests 100000;\n"
        << httpBlock << "}\n";
    std::vector<std::string> argv = launcher;
    for (const std::string& a : {std::string("nginx"), std::string("-p"), dir_.string(), std::string("-c"), Path("nginx.conf")}) {
      argv.push_back(a);
    }
    child_ = std::make_unique<Child>(argv);
    for (uint16_t p : ports_) {
      if (!child_->WaitListening(p)) return false;
    }
    return true;
  }

  // The access log once it has at least `want` lines (nginx writes a line just after
  // the answer has gone out), or whatever it has after 5 s.
  std::vector<std::string> AccessLog(size_t want) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream in(dir_ / "access.log");
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  std::filesystem::path dir_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<Child> child_;
};

}  // namespace core::testsupport
