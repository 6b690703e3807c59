// The real core under load and abuse on loopback: thousands of concurrent
// relays (also when started under a small descriptor limit), wrk through the
// HTTP port, silent, half-handshaken and slowloris clients, and a process out
// of descriptors.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>

#include "tests/core/core_process.h"

namespace {

using namespace core_process;
using core::network::testing::ConnectLoopback;
using core::network::testing::FreeLoopbackPort;

// This process holds thousands of client sockets and the target's.
void RaiseOwnLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Whether this process may hold n descriptors (after RaiseOwnLimit).
bool MayHold(rlim_t n) {
  rlimit rl{};
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= n);
}

size_t OpenFds(pid_t pid) {
  size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// User plus system CPU time of pid, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The far end of every relay: holds any number of connections and answers each
// request head it reads ("\r\n\r\n") with a kept-alive "ok".
class Target {
 public:
  Target() {
    RaiseOwnLimit();
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = core::network::testing::LoopbackAddress(0);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Add(lfd_);
    Add(stop_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Target() {
    uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, tail] : conns_) ::close(fd);
    ::close(lfd_);
    ::close(ep_);
    ::close(stop_);
  }
  uint16_t port = 0;

 private:
  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Run() {
    static const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    epoll_event evs[256];
    char buf[16384];
    for (;;) {
      int n = ::epoll_wait(ep_, evs, 256, 1000);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (fd == stop_) return;
        if (fd == lfd_) {
          for (;;) {
            int c = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            conns_[c] = std::string();
            Add(c);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          ::close(fd);
          conns_.erase(fd);
          continue;
        }
        std::string& tail = conns_[fd];
        tail.append(buf, static_cast<size_t>(r));
        std::string out;
        for (size_t at; (at = tail.find("\r\n\r\n")) != std::string::npos;) {
          tail.erase(0, at + 4);
          out += kReply;
        }
        if (tail.size() > 3) tail.erase(0, tail.size() - 3);
        if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
  int lfd_ = -1, ep_ = -1, stop_ = -1;
  std::map<int, std::string> conns_;
  std::thread thread_;
};

bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t w = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    b.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}
bool ReadN(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// n SOCKS5 relays opened at once through proxy to the target, each with one
// request answered and then left idle; the refused ones are counted.
struct Relays {
  std::vector<int> fds;
  int refused = 0;
  ~Relays() {
    for (int fd : fds) ::close(fd);
  }
};
void OpenRelayBatch(Relays& out, uint16_t proxy, uint16_t target, int n) {
  // After one read timed out the rest of the batch is not waited for: a proxy
  // that stopped serving fails the test at once instead of by the time-outs.
  bool stalled = false;
  auto ReadN = [&stalled](int fd, uint8_t* p, size_t len) {
    if (stalled) return false;
    if (::ReadN(fd, p, len)) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) stalled = true;
    return false;
  };
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = ConnectLoopback(proxy, 5);
    if (fd < 0 || !WriteAll(fd, std::string("\x05\x01\x00", 3))) {
      if (fd >= 0) ::close(fd);
      out.refused++;
      continue;
    }
    fds.push_back(fd);
  }
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  std::vector<int> asked;
  for (int fd : fds) {
    uint8_t rep[2];
    if (!ReadN(fd, rep, 2) || rep[1] != 0 ||
        !WriteAll(fd, std::string_view(reinterpret_cast<const char*>(req), sizeof req))) {
      ::close(fd);
      out.refused++;
      continue;
    }
    asked.push_back(fd);
  }
  std::vector<int> granted;
  for (int fd : asked) {
    uint8_t rep[10];
    if (!ReadN(fd, rep, 10) || rep[1] != 0 || !WriteAll(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n")) {
      ::close(fd);
      out.refused++;
      continue;
    }
    granted.push_back(fd);
  }
  const std::string want = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (int fd : granted) {
    std::string got(want.size(), '\0');
    if (!ReadN(fd, reinterpret_cast<uint8_t*>(got.data()), got.size()) || got != want) {
      ::close(fd);
      out.refused++;
      continue;
    }
    out.fds.push_back(fd);
  }
}

// Handshakes in batches of 250 at once (real clients do not all stop between
// their greeting and their request), relays held open together.
void OpenRelays(Relays& out, uint16_t proxy, uint16_t target, int n) {
  for (int done = 0; done < n && out.refused < 100; done += 250) {
    OpenRelayBatch(out, proxy, target, std::min(250, n - done));
  }
  if (out.refused >= 100) out.refused += n - static_cast<int>(out.fds.size()) - out.refused;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string CurlThrough(const std::string& proxy, uint16_t target) {
  return Shell("curl -s --max-time 5 -x " + proxy + " http://127.0.0.1:" + std::to_string(target) + "/ 2>&1");
}

// A core on a fresh home with a mixed port and an HTTP port, everything DIRECT.
struct LoadCore {
  explicit LoadCore(const std::string& name) : home(name) {
    mixed = FreeLoopbackPort();
    http = FreeLoopbackPort();
    while (http == mixed) http = FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nport: " + std::to_string(http) +
                                  "\nrules:\n  - MATCH,DIRECT\n");
  }
  ::testing::AssertionResult Start() {
    link = std::make_unique<Link>("l");
    return link->Start(home.path, mixed);
  }
  pid_t Pid() const { return link->proc.pid; }
  std::string Log() const { return link->proc.Out() + link->proc.Err(); }
  Home home;
  uint16_t mixed = 0, http = 0;
  std::unique_ptr<Link> link;
};

// Thousands of relays at once: none is taken for a loop of the core's own (a
// client's port may equal the local port of one of the core's sockets to the
// target), and an idle relay holds its two sockets and no splice pipes.
TEST(Load, ThousandsOfConcurrentRelaysAreServedAndIdleOnTwoSocketsEach) {
  if (!MayHold(8000)) GTEST_SKIP() << "the hard descriptor limit is too small for this test";
  Target target;
  LoadCore core("load-relays");
  ASSERT_TRUE(core.Start());
  {
    Relays warm;
    OpenRelays(warm, core.mixed, target.port, 20);
    ASSERT_EQ(warm.refused, 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t before = OpenFds(core.Pid());
  constexpr int kRelays = 2500;
  Relays relays;
  OpenRelays(relays, core.mixed, target.port, kRelays);
  EXPECT_EQ(relays.refused, 0) << core.Log().substr(0, 2000);
  EXPECT_EQ(core.Log().find("reject loopback connection"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t held = OpenFds(core.Pid()) - before;
  // Two sockets per relay, and at most the threads' few spare pipes.
  EXPECT_LE(held, size_t{2} * kRelays + 8 * 128 + 64) << held << " descriptors for " << kRelays << " idle relays";
  EXPECT_EQ(CurlThrough("socks5h://127.0.0.1:" + std::to_string(core.mixed), target.port), "ok");
}

// Started under the 1024 descriptors a shell hands down, the core raises its
// own limit and carries 5000 concurrent relays.
TEST(Load, FiveThousandRelaysUnderASmallStartingLimit) {
  Target target;
  LoadCore core("load-limit");
  if (!MayHold(12000)) GTEST_SKIP() << "the hard descriptor limit is too small for this test";
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  rlimit small = mine;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &small);  // inherited by the core at its start
  auto started = core.Start();
  ::setrlimit(RLIMIT_NOFILE, &mine);
  ASSERT_TRUE(started);
  Relays relays;
  OpenRelays(relays, core.mixed, target.port, 5000);
  EXPECT_EQ(relays.refused, 0);
  EXPECT_EQ(relays.fds.size(), 5000u);
}

// wrk through the HTTP port, a new connection (and a new dial) per request:
// every request is answered by the target, none is refused as a loop.
TEST(Load, WrkThroughTheHTTPPortSeesNoRefusal) {
  if (!MayHold(6000)) GTEST_SKIP() << "the hard descriptor limit is too small for this test";
  if (Shell("command -v wrk").empty()) GTEST_SKIP() << "wrk is not installed";
  Target target;
  LoadCore core("load-wrk");
  ASSERT_TRUE(core.Start());
  const std::string script = (core.home.path / "proxy.lua").string();
  std::ofstream(script) << "wrk.path = \"http://127.0.0.1:" << target.port << "/\"\n"
                        << "wrk.headers[\"Proxy-Connection\"] = \"close\"\n"
                        << "wrk.headers[\"Host\"] = \"127.0.0.1:" << target.port << "\"\n";
  std::string out = Shell("wrk -t 2 -c 2000 -d 3s --timeout 5s -s " + script + " http://127.0.0.1:" +
                        std::to_string(core.http) + "/ 2>&1");
  ASSERT_NE(out.find("requests in"), std::string::npos) << out;
  EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
  EXPECT_EQ(out.find("Socket errors"), std::string::npos) << out;
  EXPECT_EQ(core.Log().find("reject loopback connection"), std::string::npos);
}

// Silent clients, SOCKS clients that stop after the greeting and slowloris HTTP
// clients are closed once the handshake deadline has passed, and a real curl is
// served all the while.
TEST(Load, SilentHalfHandshakenAndSlowlorisClientsAreClosedAtTheDeadline) {
  if (!MayHold(4000)) GTEST_SKIP() << "the hard descriptor limit is too small for this test";
  Target target;
  LoadCore core("load-deadline");
  ::setenv("CORE_TEST_HANDSHAKE_TIMEOUT_MS", "1500", 1);
  auto started = core.Start();
  ::unsetenv("CORE_TEST_HANDSHAKE_TIMEOUT_MS");
  ASSERT_TRUE(started);
  const std::string socks = "socks5h://127.0.0.1:" + std::to_string(core.mixed);
  const std::string http = "http://127.0.0.1:" + std::to_string(core.http);
  std::vector<int> silent, half, slow;
  for (int i = 0; i < 1000; i++) silent.push_back(ConnectLoopback(core.mixed, 0));
  for (int i = 0; i < 1000; i++) {
    int fd = ConnectLoopback(core.mixed, 5);
    uint8_t rep[2];
    if (fd >= 0 && WriteAll(fd, std::string("\x05\x01\x00", 3)) && ReadN(fd, rep, 2)) half.push_back(fd);
  }
  const std::string slowHead = "GET http://127.0.0.1:" + std::to_string(target.port) + "/ HTTP/1.1\r\n";
  for (int i = 0; i < 1000; i++) {
    int fd = ConnectLoopback(i % 2 ? core.http : core.mixed, 0);
    if (fd >= 0 && WriteAll(fd, slowHead)) slow.push_back(fd);
  }
  EXPECT_EQ(half.size(), 1000u);
  EXPECT_EQ(slow.size(), 1000u);
  // The slowloris clients send one more header line now and then.
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int round = 0; !stop.load(); round++) {
      for (int fd : slow) (void)::send(fd, "X-a: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CurlThrough(socks, target.port), "ok");
  EXPECT_EQ(CurlThrough(http, target.port), "ok");
  // Every one of them ends (EOF or reset) within the deadline and the kernel's
  // deferred accept, well before the bound.
  std::vector<int> all;
  for (auto* v : {&silent, &half, &slow}) all.insert(all.end(), v->begin(), v->end());
  size_t open = all.size();
  std::vector<bool> ended(all.size(), false);
  int curls = 0;
  while (open > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    for (size_t i = 0; i < all.size(); i++) {
      if (ended[i] || all[i] < 0) {
        if (!ended[i]) {
          ended[i] = true;
          open--;
        }
        continue;
      }
      char b[64];
      ssize_t r = ::recv(all[i], b, sizeof b, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended[i] = true;
        open--;
      }
    }
    if (curls++ % 5 == 0) {
      EXPECT_EQ(CurlThrough(http, target.port), "ok");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop.store(true);
  drip.join();
  EXPECT_EQ(open, 0u) << open << " of " << all.size() << " clients still open";
  for (int fd : all) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(CurlThrough(socks, target.port), "ok");
}

// Past the cap of pending handshakes on one port (a quarter of the core's
// descriptor limit: 1024 under 4096), the oldest pending clients are closed at
// once to make room, the newest stay until their deadline, and a real client
// is served.
TEST(Load, PendingHandshakesBeyondTheCapCloseTheOldest) {
  Target target;
  Home home("load-cap");
  const uint16_t mixed = FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + std::to_string(mixed) + "\nrules:\n  - MATCH,DIRECT\n");
  AppSocket app;
  Core proc({"--nofile=4096:4096", CORE_PATH, app.path}, "/usr/bin/prlimit");
  ASSERT_TRUE(app.Accept()) << proc.Err();
  int n = 0;
  auto call = [&](const std::string& method, const std::string& data) {
    std::string id = "c" + std::to_string(n++);
    app.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    return ReplyTo(app.conn, id);
  };
  call("initGorsel", core::json::QuoteString(R"({"home-dir":")" + home.path.string() + R"("})"));
  call("setupConfig", R"("{}")");
  call("startListener", "null");
  ASSERT_TRUE(PortIs(mixed, true)) << proc.Out();
  std::vector<int> pending;
  for (int i = 0; i < 1500; i++) {
    int fd = ConnectLoopback(mixed, 5);
    uint8_t rep[2];
    ASSERT_TRUE(fd >= 0 && WriteAll(fd, std::string("\x05\x01\x00", 3)) && ReadN(fd, rep, 2)) << i;
    pending.push_back(fd);
  }
  EXPECT_EQ(CurlThrough("socks5h://127.0.0.1:" + std::to_string(mixed), target.port), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto closed = [](int fd) {
    char b;
    ssize_t r = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  int oldClosed = 0, newOpen = 0;
  for (int i = 0; i < 400; i++) oldClosed += closed(pending[i]) ? 1 : 0;
  for (int i = 600; i < 1500; i++) newOpen += closed(pending[i]) ? 0 : 1;
  EXPECT_EQ(oldClosed, 400);
  EXPECT_EQ(newOpen, 900);
  for (int fd : pending) ::close(fd);
}

// A kept-alive HTTP client is told "timeout=4" and closed when it waits longer.
TEST(Load, KeptAliveHTTPClientIsClosedAfterTheAdvertisedTime) {
  Target target;
  LoadCore core("load-keepalive");
  ASSERT_TRUE(core.Start());
  int fd = ConnectLoopback(core.http, 20);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "GET http://127.0.0.1:" + std::to_string(target.port) +
                               "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target.port) +
                               "\r\nProxy-Connection: keep-alive\r\n\r\n"));
  std::string got;
  char b[4096];
  while (got.find("\r\n\r\nok") == std::string::npos) {
    ssize_t r = ::read(fd, b, sizeof b);
    ASSERT_GT(r, 0) << got;
    got.append(b, static_cast<size_t>(r));
  }
  EXPECT_NE(got.find("Keep-Alive: timeout=4"), std::string::npos) << got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::read(fd, b, sizeof b), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(3500));
  EXPECT_LE(waited, std::chrono::seconds(8));
  ::close(fd);
}

// Out of descriptors, the accept loops pause instead of spinning on the full
// queue, and serve again once descriptors are free.
TEST(Load, AcceptsPauseWhileOutOfDescriptors) {
  Target target;
  LoadCore core("load-emfile");
  ASSERT_TRUE(core.Start());
  ASSERT_EQ(CurlThrough("http://127.0.0.1:" + std::to_string(core.http), target.port), "ok");
  const size_t used = OpenFds(core.Pid());
  const std::string cap = std::to_string(used + 40);
  ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(core.Pid()) + " --nofile=" + cap + ":").c_str()), 0);
  std::vector<int> clients;
  for (int i = 0; i < 200; i++) {
    int fd = ConnectLoopback(core.mixed, 0);
    if (fd >= 0) (void)WriteAll(fd, std::string("\x05\x01\x00", 3));
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the deferred accepts are in
  const long t0 = CpuTicks(core.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = CpuTicks(core.Pid()) - t0;
  const long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(spent, hz / 4) << "the core used " << spent << " of " << hz << " ticks in a second";
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string wide = std::to_string(used + 4000);
  ASSERT_EQ(std::system(("prlimit --pid " + std::to_string(core.Pid()) + " --nofile=" + wide + ":").c_str()), 0);
  std::string served;
  for (int i = 0; i < 30 && served != "ok"; i++) {
    served = CurlThrough("http://127.0.0.1:" + std::to_string(core.http), target.port);
    if (served != "ok") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(served, "ok");
  EXPECT_NE(core.Log().find("accepting again after pauses"), std::string::npos) << core.Log().substr(0, 3000);
}

}  // namespace
