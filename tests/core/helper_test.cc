// The helper service starts and stops the real core through its HTTP API, in a
// network namespace of the test's own (the helper's address is fixed).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "core/hub/frame.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"

namespace core_helper_test {

namespace fs = std::filesystem;

using core::testsupport::EnterOwnNetworkNamespace;
using core::testsupport::ShOut;

// Plays the app's side of the link: it forks the helper, asks it over HTTP to start the core with
// a Unix socket path as argument, and accepts the connection made to that socket. One framed
// request and its exact reply show that a working core is on the other end. A stop request must
// then end that connection.
TEST(HelperWithRealCore, StartsAndStopsTheCore) {
  // Runs before the fork so that the helper, and whatever it starts, inherits the new namespace.
  if (!EnterOwnNetworkNamespace().empty()) GTEST_SKIP() << "needs root for a network namespace of its own";
  pid_t helper = ::fork();
  if (helper == 0) {
    ::execl(HELPER_PATH, HELPER_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The helper is stopped on every way out of the test.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{helper};
  bool up = false;
  // The fork returns before the helper listens, so poll for up to about 10 s (1000 tries, 10 ms
  // apart).
  for (int i = 0; i < 1000 && !up; i++) {
    up = core::network::testing::CanConnectLoopback(47890);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);

  std::string sock = (fs::temp_directory_path() / ("core-helper-test-" + std::to_string(::getpid()) + ".sock")).string();
  ::unlink(sock.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // Listening must precede the start request, or a core that connects at once would be refused.
  ASSERT_EQ(::listen(lfd, 1), 0);

  core::json::Writer body;
  body.BeginObject().Member("path", CORE_PATH).Member("arg", sock).EndObject();
  std::string curl = "curl -s -w ' %{http_code}' -H 'Content-Type: application/json' http://127.0.0.1:47890/";
  // The leading space comes from the -w format, so " 200" also asserts an empty response body.
  EXPECT_EQ(ShOut(curl + "start --data-binary '" + body.str() + "'"), " 200");

  // accept alone would block forever if no core connected; poll bounds the wait to 20 s.
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  int conn = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string req = core::hub::EncodeFrame(R"({"id":"h","method":"getIsInit","data":null})");
  ASSERT_EQ(::write(conn, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  auto reply = core::hub::ReadFrame(conn);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"id":"h","method":"getIsInit","data":false,"code":0})");

  // Without a data option curl would send GET, hence the explicit POST.
  EXPECT_EQ(ShOut(curl + "stop -X POST"), " 200");
  // The stopped core's end of the link is gone.
  auto end = core::hub::ReadFrame(conn);
  EXPECT_FALSE(end);
  ::close(conn);
  ::close(lfd);
  ::unlink(sock.c_str());
}

}  // namespace core_helper_test
