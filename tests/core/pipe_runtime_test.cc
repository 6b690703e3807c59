// The pipe's actions as tasks of the core's runtime: many pending delay tests hold
// no thread each, at most 50 of them run at once, and each one is answered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "core/hub/frame.h"
#include "tests/core/core_process.h"

namespace pipe_runtime_test {

using core::hub::EncodeFrame;
using core::hub::ReadFrame;
using core_process::Home;
using core_process::Link;

// The threads of a process, from /proc/PID/status.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A loopback server that accepts and never answers; it counts the connections it
// holds open at once and closes each one when its peer does.
class Silent {
 public:
  Silent() {
    fd_ = core::network::testing::BindLoopback(SOCK_STREAM, &port, 1024);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Silent() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port = 0;
  std::atomic<int> accepted{0}, mostOpen{0};

 private:
  void Loop() {
    std::vector<int> open;
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : open) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 1; i < p.size(); i++) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
        if (n > 0) continue;  // the request: never answered
        ::close(p[i].fd);
        open.erase(std::find(open.begin(), open.end(), p[i].fd));
      }
      if (p[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          open.push_back(c);
          accepted++;
          mostOpen = std::max<int>(mostOpen, static_cast<int>(open.size()));
        }
      }
    }
    for (int c : open) ::close(c);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PipeRuntime, PendingDelayTestsHoldNoThreadsAndRunFiftyAtOnce) {
  Silent server;
  Home home("pipe-runtime-test");
  home.Write("config.yaml", "rules:\n  - MATCH,DIRECT\n");
  Link link("r");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})") << link.proc.Err();

  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  auto params = [&](int timeout) {
    return core::json::QuoteString(R"({"proxy-name":"DIRECT","test-url":")" + url + R"(","timeout":)" +
                                   std::to_string(timeout) + "}");
  };
  const std::string answer =
      core::json::QuoteString(R"({"url":")" + url + R"(","name":"DIRECT","value":-1})") + R"(,"code":0})";
  // One test first, so that the runtime's pools run before the count is taken.
  ASSERT_EQ(link.Call("asyncTestDelay", params(100)), answer);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int before = Threads(link.proc.pid);
  ASSERT_GT(before, 0);

  constexpr int kTests = 200;
  std::string frames;
  for (int i = 0; i < kTests; i++) {
    frames += EncodeFrame(R"({"id":"d)" + std::to_string(i) + R"(","method":"asyncTestDelay","data":)" +
                          params(1000) + "}");
  }
  link.app.Send(frames);

  std::map<std::string, std::string> replies;
  int most = before;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (replies.size() < kTests && std::chrono::steady_clock::now() < deadline) {
    most = std::max(most, Threads(link.proc.pid));
    pollfd p{link.app.conn, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto f = ReadFrame(link.app.conn);
    ASSERT_TRUE(f) << f.error().Text();
    if (f->rfind(R"({"id":"d)", 0) != 0) continue;  // a pushed event
    auto end = f->find('"', 7);
    replies[f->substr(7, end - 7)] = *f;
  }
  ASSERT_EQ(replies.size(), size_t{kTests}) << link.proc.Err();
  for (int i = 0; i < kTests; i++) {
    std::string id = "d" + std::to_string(i);
    EXPECT_EQ(replies[id], R"({"id":")" + id + R"(","method":"asyncTestDelay","data":)" + answer);
  }
  std::printf("threads before %d, at most %d while pending; connections open at most %d, accepted %d\n", before,
              most, server.mostOpen.load(), server.accepted.load());
  // The runtime's pools are fixed; a thread per pending test would show here.
  EXPECT_LE(most, before + 8) << "threads before: " << before;
  EXPECT_LE(server.mostOpen.load(), 50);
  EXPECT_GE(server.mostOpen.load(), 1);
  EXPECT_GE(server.accepted.load(), kTests + 1);
  EXPECT_EQ(link.Call("getIsInit", "null"), R"(true,"code":0})");
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace pipe_runtime_test
