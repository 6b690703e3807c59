/*
 * Checks the shared listen functions against real kernel sockets instead of mocks. The TCP tests
 * open a listener on port 0, connect a plain blocking client to the port the kernel chose, accept
 * on the runtime and read options back from the accepted descriptor. The switches for Fast Open,
 * multipath TCP and keep-alive are process-wide, so a test that changes them sets them back before
 * it ends. The named-pipe tests work on a socket node in a temporary directory and use socat or a
 * forked child as the client.
 */
#include "core/adapter/inbound/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/keepalive/keepalive.h"

namespace core::inbound {
namespace {

namespace rt = core::runtime;
using ::testing::StartsWith;

// Only TCP and UDP networks are checked: the same host name that fails under "tcp" passes
// unchanged under "unix". An empty host and an address without a port also come back as they were.
TEST(PreResolve, Addresses) {
  struct Case {
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"udp6", "localhost:53", "[::1]:53"},
      {"tcp", "example.com:80", "error: invalid network address: example.com:80"},
      {"unix", "example.com:80", "example.com:80"},
      {"tcp", ":7890", ":7890"},
      {"tcp", "no-port", "no-port"},
      {"udp", "[::1]:53", "[::1]:53"},
  };
  for (const auto& c : cases) {
    auto r = preResolve(c.network, c.address);
    // Success and failure are folded into one string, so a single column of the table can state
    // either outcome.
    EXPECT_EQ(r ? *r : "error: " + r.error().String(), c.want) << c.network << " " << c.address;
  }
  EXPECT_EQ(Listen("tcp", "example.com:80").error().Text(), "invalid network address: example.com:80");
}

// Returns -1 when the option can't be read, which stays distinct from the 0 and 1 of a boolean
// option.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// Returns the idle time in seconds of a freshly accepted socket, 0 when keep-alive is off on it,
// and -1 when no value was read. It opens a new listener on each call, so a changed setting can
// show up on the next one.
int AcceptedKeepIdle() {
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  uint16_t port = network::AddrPortOf((*l)->Addr().get())->Port();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before Accept has been started on the same thread.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto accepted = rt::RunSync((*l)->Accept());
  int idle = -1;
  auto* tcp = dynamic_cast<network::TCPConn*>(accepted->get());
  EXPECT_NE(tcp, nullptr);
  tcp->WithFd([&](int fd) {
    idle = GetInt(fd, SOL_SOCKET, SO_KEEPALIVE) == 1 ? GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE) : 0;
  });
  (void)(*accepted)->Close();
  (void)(*l)->Close();
  ::close(c);
  return idle;
}

TEST(ListenContext, AcceptedSocketsGetTheKeepAliveSettings) {
  keepalive::SetKeepAliveIdle(std::chrono::seconds(7));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(3));
  keepalive::SetDisableKeepAlive(false);  // the notification re-applies all three
  // The notification runs in a task of its own; wait (bounded) until it landed.
  int idle = -1;
  // At most 500 rounds with a 10 ms pause, so about 5 seconds of sleeping before the check below
  // fails.
  for (int i = 0; i < 500 && idle != 7; i++) {
    idle = AcceptedKeepIdle();
    if (idle != 7) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(idle, 7);
  keepalive::SetDisableKeepAlive(true);
  for (int i = 0; i < 500 && idle != 0; i++) {
    idle = AcceptedKeepIdle();
    if (idle != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(idle, 0);  // no keep-alive at all
  // These settings outlive the test, so they are reset for whatever runs after it in the same
  // process.
  keepalive::SetKeepAliveIdle(std::chrono::seconds(0));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(0));
  keepalive::SetDisableKeepAlive(false);
}

std::string Congestion(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "?";
  // The length is bounded by strnlen because a name that fills the buffer need not end in a zero
  // byte.
  return std::string(name, ::strnlen(name, len));
}

// The congestion control of the socket accepted from a loopback client.
std::string AcceptedCongestion(const char* network, const char* address, bool v6) {
  // Failures are returned as text, so a mismatch in the caller's comparison shows what went wrong.
  // The flag v6 picks the client's family and has to suit the address listened on.
  auto l = Listen(network, address);
  if (!l.ok()) return "listen: " + l.error().String();
  uint16_t port = network::AddrPortOf((*l)->Addr().get())->Port();
  int c = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Large enough and suitably aligned for either family; len carries the size of the one filled
  // in.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  std::string got = "connect failed";
  if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    auto accepted = rt::RunSync((*l)->Accept());
    if (accepted.ok()) {
      if (auto* tcp = dynamic_cast<network::TCPConn*>(accepted->get())) {
        tcp->WithFd([&](int fd) { got = Congestion(fd); });
      }
      (void)(*accepted)->Close();
    }
  }
  ::close(c);
  (void)(*l)->Close();
  return got;
}

// A listener on a loopback address hands out sockets already under the host
// congestion control; one on every address keeps the system's choice.
TEST(ListenContext, LoopbackListenersAcceptUnderTheHostCongestion) {
  // A new socket that was never bound or connected reports the system's default congestion
  // control.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string system = Congestion(probe);
  ::close(probe);
  const std::string host = network::kHostCongestion;
  struct Case {
    const char* network;
    const char* address;
    bool v6;
    std::string want;
  } cases[] = {
      {"tcp", "127.0.0.1:0", false, host},
      {"tcp4", "localhost:0", false, host},
      {"tcp6", "[::1]:0", true, host},
      {"tcp4", "0.0.0.0:0", false, system},
      {"tcp", ":0", false, system},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptedCongestion(c.network, c.address, c.v6), c.want) << c.network << " " << c.address;
  }
}

TEST(ListenContext, SwitchesAndPackets) {
  // Relies on the switch still being off, which is why the test turns both switches off again
  // after use.
  EXPECT_FALSE(Tfo());
  SetTfo(true);
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  (void)(*l)->Close();
  SetTfo(false);
  EXPECT_FALSE(MPTCP());
  SetMPTCP(true);
  EXPECT_TRUE(MPTCP());
  auto m = Listen("tcp", "127.0.0.1:0");  // plain TCP where the kernel lacks MPTCP
  ASSERT_TRUE(m.ok()) << m.error().Text();
  (void)(*m)->Close();
  SetMPTCP(false);
  auto p = ListenPacket("udp", "localhost:0");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_THAT((*p)->LocalAddr()->String(), StartsWith("127.0.0.1:"));
  (void)(*p)->Close();
}

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipe-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // others may reach the node itself
    path_ = dir_ + "/core.sock";
  }
  // The node goes first, since rmdir removes only an empty directory. An unlink of a path that is
  // already gone just fails.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(NamedPipeTest, ModeBuffersAndEcho) {
  auto l = ListenNamedPipe(path_);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  struct stat st {};
  // lstat doesn't follow a symbolic link, so the type and mode are those of the node itself.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // socat as the client: what it sends comes back.
  auto listener = *l;
  // The echo runs as a task of its own because this thread blocks on socat below. The listener is
  // passed as a parameter, not captured: parameters are copied into the coroutine frame, while
  // captures would die with the temporary lambda.
  auto server = rt::SpawnFuture([](network::ListenerPtr listener) -> rt::awaitable<std::pair<int, std::string>> {
    auto c = co_await listener->Accept();
    if (!c) co_return std::make_pair(-1, std::string(c.error().Text()));
    uint8_t buf[64];
    auto r = co_await (*c)->Read(buf);
    (void)co_await (*c)->Write(std::span<const uint8_t>(buf, r.n));
    (void)(*c)->CloseWrite();
    co_return std::make_pair(0, std::string(reinterpret_cast<char*>(buf), r.n));
  }(listener));
  // After its input ends socat waits up to 5 seconds for the reply, and timeout kills it after 10,
  // so a lost echo can't hang the read.
  std::string cmd = "printf 'ping' | timeout 10 socat -t 5 - UNIX-CONNECT:" + path_;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char out[64] = {};
  size_t n = std::fread(out, 1, sizeof out - 1, f);
  ::pclose(f);
  EXPECT_EQ(std::string(out, n), "ping");
  auto got = server.get();
  EXPECT_EQ(got.second, "ping");
  (void)listener->Close();
}

TEST_F(NamedPipeTest, ReplacesOnlyASocket) {
  {
    // The stream is a temporary, so the text is flushed and the file closed before the listen
    // call.
    std::ofstream(path_) << "keep me";
  }
  auto l = ListenNamedPipe(path_);
  // A regular file at the path makes the call fail, and its content must survive.
  ASSERT_FALSE(l.ok());
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  ::unlink(path_.c_str());
  auto first = ListenNamedPipe(path_);
  ASSERT_TRUE(first.ok());
  (void)(*first)->Close();  // the stale socket node stays behind
  // Binding to an existing node would fail with "address in use", so success here shows that the
  // stale socket was removed.
  auto second = ListenNamedPipe(path_);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  (void)(*second)->Close();
}

// Connecting to a Unix socket on Linux needs write permission on its node, so mode 0600 turns away
// a client under another uid.
TEST_F(NamedPipeTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  auto l = ListenNamedPipe(path_);
  ASSERT_TRUE(l.ok());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because a process that has given up root may no longer change
    // it. The child leaves through _exit so that it doesn't run the parent's exit handlers or test
    // teardown.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the structure was zeroed, so the path stays
    // terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::_exit(rc == 0 ? 0 : (errno == EACCES ? 1 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: connected, 2: other error, 3: could not drop privileges";
  (void)(*l)->Close();
}

}  // namespace
}  // namespace core::inbound
