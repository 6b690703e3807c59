// The process lookup's quick answer on the real core: a client holds two connections
// to the mixed port at once and asks on the later one first, so the lookup of the
// first finds its socket in the cache that the earlier lookup filled (answered on the
// I/O thread, without the blocking pool). Both must come out as this process, by the
// PROCESS-NAME rule, with the process and its path on the pushed connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"

namespace {

using core_process::Core;
using core_process::Home;

bool WriteAll(int fd, const void* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

bool ReadAll(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT to 127.0.0.1:port on a connected socket: the reply's code, or -1.
int Connect(int fd, uint16_t port) {
  const uint8_t hello[] = {5, 1, 0};
  uint8_t method[2];
  if (!WriteAll(fd, hello, sizeof hello) || !ReadAll(fd, method, sizeof method) || method[1] != 0) return -1;
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint8_t reply[10];
  if (!WriteAll(fd, req, sizeof req) || !ReadAll(fd, reply, sizeof reply)) return -1;
  return reply[1];
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProcessQuick, CachedSocketsAnswerAsTheFullLookupOnTheRealCore) {
  std::array<char, PATH_MAX> exe{};
  const ssize_t len = ::readlink("/proc/self/exe", exe.data(), exe.size());
  ASSERT_GT(len, 0);
  const std::string path(exe.data(), static_cast<size_t>(len));
  const std::string self = path.substr(path.find_last_of('/') + 1);

  uint16_t target = 0;
  const int server = core::network::testing::BindLoopback(SOCK_STREAM, &target);
  ASSERT_GE(server, 0);
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  Home home("process-quick-test");
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) +
                                "\nrules:\n"
                                "  - PROCESS-NAME," + self + ",DIRECT\n"
                                "  - MATCH,REJECT\n");
  Core ctl({"--core", CORE_PATH, "--home", home.path.string()}, CORECTL_PATH);
  ASSERT_TRUE(ctl.Listening(mixed)) << ctl.Out() << ctl.Err();

  // The core replies before it matches the rules: a connection is held until the core
  // has pushed it, so that its lookup finds its socket.
  const std::string byRule = R"("chains":["DIRECT"],"providerChains":[""],"rule":"ProcessName","rulePayload":")" + self;
  const auto matched = [&](size_t n) {
    for (int i = 0; i < 1000; i++) {
      if (Count(ctl.Out(), byRule) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Three rounds of two connections held at once, the later one asked on first.
  for (size_t round = 0; round < 3; ++round) {
    const int first = core::network::testing::ConnectLoopback(mixed);
    const int second = core::network::testing::ConnectLoopback(mixed);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_LT(first, second);  // the lookup for `second` reads past `first`
    EXPECT_EQ(Connect(second, target), 0) << "round " << round;
    ASSERT_TRUE(matched(2 * round + 1)) << "round " << round << ": " << ctl.Out();
    EXPECT_EQ(Connect(first, target), 0) << "round " << round;
    ASSERT_TRUE(matched(2 * round + 2)) << "round " << round << ": " << ctl.Out();
    ::close(first);
    ::close(second);
  }
  EXPECT_GE(Count(ctl.Out(), R"("process":")" + self + R"(")"), 6u) << ctl.Out();
  EXPECT_NE(ctl.Out().find(R"("processPath":")" + path + R"(")"), std::string::npos) << ctl.Out();
  EXPECT_EQ(ctl.Out().find(R"("rule":"Match")"), std::string::npos) << ctl.Out();
  ::close(server);
}

}  // namespace
