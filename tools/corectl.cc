// corectl: the application's side of the core's pipe, for people and scripts.
//
//   corectl [--core PATH] [--home DIR] [--socket PATH] [--mixed-port N] [--log] [--no-listen]
//
// It creates the socket, starts the core with its path, and sends "initGorsel"
// (the home folder), "setupConfig" and "startListener". A home folder without a
// "config.yaml" gets a small default one with a mixed port. Every frame the core
// sends (replies and pushes) is printed on standard output, one JSON text a line.
// Lines read from standard input are sent as actions: "METHOD [JSON data]".
// It ends when the core ends (with its exit code), and stops the core on SIGINT/SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <condition_variable>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/hub/frame.h"

namespace {

std::mutex outMu;
std::mutex sendMu;
std::atomic<int> nextId{1};
pid_t corePid = -1;
// Replies seen so far, by id, so that the start-up actions go one after another.
std::mutex seenMu;
std::condition_variable seenCv;
std::set<std::string> seen;
bool linkEnded = false;

void Say(const std::string& s) {
  std::lock_guard l(outMu);
  std::cerr << "corectl: " << s << std::endl;
}

std::string SendAction(int fd, const std::string& method, const std::string& dataJson) {
  std::string id = std::to_string(nextId++);
  core::json::Writer w;
  w.BeginObject().Member("id", id).Member("method", method).Key("data").Raw(dataJson).EndObject();
  std::lock_guard l(sendMu);
  core::Error err = core::hub::WriteFrame(fd, w.str());
  if (err) {
    Say("send " + method + ": " + std::string(err.Text()));
    return {};
  }
  return id;
}

// Sends an action and waits for its reply (or the end of the link).
void Call(int fd, const std::string& method, const std::string& dataJson) {
  std::string id = SendAction(fd, method, dataJson);
  if (id.empty()) return;
  std::unique_lock l(seenMu);
  seenCv.wait(l, [&] { return linkEnded || seen.count(id) != 0; });
}

std::string DefaultConfig(int mixedPort) {
  return "mixed-port: " + std::to_string(mixedPort) +
         "\n"
         "allow-lan: false\n"
         "mode: rule\n"
         "log-level: info\n"
         "rules:\n"
         "  - MATCH,DIRECT\n";
}

void Usage() {
  std::cerr << "usage: corectl [--core PATH] [--home DIR] [--socket PATH] [--mixed-port N] [--log] [--no-listen]\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string corePath = "build/core/core";
  std::string home;
  std::string sock;
  int mixedPort = 7890;
  bool wantLog = false, listen = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--core") corePath = next();
    else if (a == "--home") home = next();
    else if (a == "--socket") sock = next();
    else if (a == "--mixed-port") mixedPort = std::atoi(next().c_str());
    else if (a == "--log") wantLog = true;
    else if (a == "--no-listen") listen = false;
    else {
      Usage();
      return 1;
    }
  }
  if (home.empty()) {
    char tmpl[] = "/tmp/core-home.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      Say(std::string("mkdtemp: ") + std::strerror(errno));
      return 1;
    }
    home = tmpl;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  home = std::filesystem::absolute(home).string();
  std::string config = home + "/config.yaml";
  if (!std::filesystem::exists(config)) {
    std::ofstream(config) << DefaultConfig(mixedPort);
    Say("wrote a default configuration with mixed port " + std::to_string(mixedPort) + " to " + config);
  }
  if (sock.empty()) sock = home + "/core.sock";
  ::unlink(sock.c_str());

  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(sa.sun_path)) {
    Say("socket path too long: " + sock);
    return 1;
  }
  std::memcpy(sa.sun_path, sock.data(), sock.size());
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(lfd, 4) != 0) {
    Say("listen on " + sock + ": " + std::strerror(errno));
    return 1;
  }
  ::chmod(sock.c_str(), 0600);

  corePid = ::fork();
  if (corePid == 0) {
    ::execl(corePath.c_str(), corePath.c_str(), sock.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "corectl: exec %s: %s\n", corePath.c_str(), std::strerror(errno));
    std::_Exit(127);
  }
  if (corePid < 0) {
    Say(std::string("fork: ") + std::strerror(errno));
    return 1;
  }
  // Wait for the core to connect, or for it to end first.
  int fd = -1;
  for (;;) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
    int status = 0;
    if (::waitpid(corePid, &status, WNOHANG) == corePid) {
      Say("the core ended before it connected");
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  ::close(lfd);
  ::unlink(sock.c_str());
  if (fd < 0) {
    Say(std::string("accept: ") + std::strerror(errno));
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    if (corePid > 0) ::kill(corePid, SIGTERM);
  }).detach();

  // Printer: every frame, one line.
  std::thread printer([fd] {
    for (;;) {
      auto f = core::hub::ReadFrame(fd);
      if (!f) break;
      {
        std::lock_guard l(outMu);
        std::cout << *f << std::endl;
      }
      auto j = core::json::Parse(*f);
      if (j && j->is_object() && j->contains("id") && (*j)["id"].is_string()) {
        std::lock_guard l(seenMu);
        seen.insert((*j)["id"].get<std::string>());
        seenCv.notify_all();
      }
    }
    std::lock_guard l(seenMu);
    linkEnded = true;
    seenCv.notify_all();
  });

  core::json::Writer init;
  init.BeginObject().Member("home-dir", home).Member("version", 0).EndObject();
  if (wantLog) Call(fd, "startLog", "null");
  Call(fd, "initGorsel", core::json::QuoteString(init.str()));
  Call(fd, "setupConfig", core::json::QuoteString("{}"));
  if (listen) Call(fd, "startListener", "null");
  Say("the core is set up");

  std::thread input([fd] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto sp = line.find(' ');
      std::string method = line.substr(0, sp);
      std::string data = sp == std::string::npos ? "null" : line.substr(sp + 1);
      if (SendAction(fd, method, data).empty()) break;
    }
    // The end of input changes nothing: the core runs until it is stopped.
  });
  input.detach();

  int status = 0;
  ::waitpid(corePid, &status, 0);
  ::shutdown(fd, SHUT_RDWR);
  printer.join();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
