// Live traffic through the real core while the application keeps changing it: new
// configurations, group choices, modes, closed connections, listeners stopped and
// started. Clients exchange data through the mixed port the whole time. An
// exchange may be refused or cut (REJECT chosen, the port closed for a moment,
// the connection closed by the application), but what comes back is never other
// than what was sent, every call is answered, and the core ends cleanly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/core/udp_echo.h"
#include "tests/support/nginx.h"
#include "tests/support/wait.h"

namespace chaos_test {

using core_process::Home;
using core_process::Link;
using core_process::PortIs;
using core_process::UDPEcho;

// A loopback echo server on one thread: each connection gets its bytes back.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa = core::network::testing::LoopbackAddress(0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd_, 512), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    for (auto& [fd, pending] : conns_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Loop() {
    std::vector<pollfd> fds;
    char buf[16384];
    while (!stop_) {
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      for (auto& [fd, pending] : conns_) fds.push_back({fd, static_cast<short>(pending.empty() ? POLLIN : POLLOUT), 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) conns_[c];
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        std::string& pending = conns_[fd];
        bool done = false;
        if (pending.empty()) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) {
            pending.assign(buf, static_cast<size_t>(n));
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            done = true;
          }
        }
        if (!done && !pending.empty()) {
          const ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
          if (w > 0) {
            pending.erase(0, static_cast<size_t>(w));
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            done = true;
          }
        }
        if (done) {
          ::close(fd);
          conns_.erase(fd);
        }
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> conns_;
  std::thread thread_;
};

enum class Outcome { kOk, kRefused, kCorrupt };

bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t w = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    b.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

enum class Kind { kSocks5IP, kSocks5Name, kHTTPConnect, kSocks4 };

// One tunnel through the mixed port to host:port, then `payload` sent and read back.
// A refusal at any step is kRefused; bytes that came back other than sent, kCorrupt.
Outcome Exchange(uint16_t mixed, Kind kind, const std::string& host, uint16_t port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa = core::network::testing::LoopbackAddress(mixed);
  auto refused = [fd] {
    ::close(fd);
    return Outcome::kRefused;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return refused();
  const std::string portBytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  char head[512];
  switch (kind) {
    case Kind::kSocks5IP:
    case Kind::kSocks5Name: {
      if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || !RecvAll(fd, head, 2) || head[0] != 5 || head[1] != 0)
        return refused();
      std::string req("\x05\x01\x00", 3);
      if (kind == Kind::kSocks5IP) {
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        req += '\x01';
        req.append(reinterpret_cast<const char*>(&a), 4);
      } else {
        req += '\x03';
        req += static_cast<char>(host.size());
        req += host;
      }
      req += portBytes;
      if (!SendAll(fd, req) || !RecvAll(fd, head, 4) || head[0] != 5 || head[1] != 0) return refused();
      size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
      if (head[3] == 3) {
        if (!RecvAll(fd, head, 1)) return refused();
        rest = static_cast<unsigned char>(head[0]) + 2u;
      }
      if (rest == 0 || !RecvAll(fd, head, rest)) return refused();
      break;
    }
    case Kind::kSocks4: {
      in_addr a{};
      ::inet_pton(AF_INET, host.c_str(), &a);
      std::string req("\x04\x01", 2);
      req += portBytes;
      req.append(reinterpret_cast<const char*>(&a), 4);
      req += std::string("u\0", 2);
      if (!SendAll(fd, req) || !RecvAll(fd, head, 8) || head[1] != 90) return refused();
      break;
    }
    case Kind::kHTTPConnect: {
      const std::string target = host + ":" + std::to_string(port);
      if (!SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return refused();
      std::string answer;
      while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < sizeof head) {
        // One byte at a time: nothing past the answer's head is taken from the tunnel.
        if (!RecvAll(fd, head, 1)) return refused();
        answer += head[0];
      }
      if (answer.rfind("HTTP/1.1 200", 0) != 0) return refused();
      break;
    }
  }
  if (!SendAll(fd, payload)) return refused();
  std::string back(payload.size(), '\0');
  size_t got = 0;
  while (got < back.size()) {
    const ssize_t r = ::recv(fd, back.data() + got, back.size() - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // A cut tunnel may end early, but what did come is the start of what was sent.
  if (back.compare(0, got, payload, 0, got) != 0) return Outcome::kCorrupt;
  return got == payload.size() ? Outcome::kOk : Outcome::kRefused;
}

// Two configurations with the same mixed port that route the clients' names and
// addresses differently: a select group (its first member is the default), a
// url-test group whose checks never get an answer, a load-balance group over
// DIRECT and the select group, names from the hosts table and DNS on or off.
std::string Config(int variant, uint16_t mixed, uint16_t dead, uint16_t echoPort) {
  const std::string base = "mixed-port: " + std::to_string(mixed) +
                           "\nhosts:\n  echo.test: 127.0.0.1\n  blocked.test: 127.0.0.1\n";
  const std::string check = "http://127.0.0.1:" + std::to_string(dead) + "/";
  if (variant == 0) {
    return base +
           "proxy-groups:\n"
           "  - {name: Pick, type: select, proxies: [DIRECT, REJECT]}\n"
           "  - {name: Fast, type: url-test, proxies: [DIRECT, Pick], url: \"" + check + "\", interval: 1}\n"
           "rules:\n  - DOMAIN,blocked.test,REJECT\n  - DOMAIN-SUFFIX,test,Fast\n  - MATCH,Pick\n";
  }
  return base +
         "dns:\n  enable: true\n  use-hosts: true\n  nameserver: [\"127.0.0.1:" + std::to_string(dead) + "\"]\n"
         "sniffer:\n  enable: true\n  sniff:\n    HTTP: {ports: [80]}\n"
         "proxy-groups:\n"
         "  - {name: Pick, type: select, proxies: [REJECT, DIRECT]}\n"
         "  - {name: Spread, type: load-balance, proxies: [DIRECT, Pick], url: \"" + check + "\", interval: 1}\n"
         "rules:\n  - DOMAIN,blocked.test,REJECT\n  - DST-PORT," + std::to_string(echoPort) + ",Spread\n"
         "  - DOMAIN-SUFFIX,test,Pick\n  - MATCH,DIRECT\n";
}

std::string ChangePick(Link& link, const std::string& proxy) {
  return link.Call("changeProxy", core::json::QuoteString(R"({"group-name":"Pick","proxy-name":")" + proxy + R"("})"));
}

// What the application does to the core for a few seconds, one change after another:
// the configuration re-applied from a file that alternates between two variants, the
// select group "Pick" moved between REJECT and DIRECT, the mode turned, every
// connection closed, the lists and counters read, the listeners stopped and started,
// sniffing switched, the log pushed and stopped, the group's delay tested against a
// closed loopback port. Every call must be answered as it should.
void Reconfigure(Link& link, const Home& home, const std::function<std::string(int)>& config, uint16_t dead) {
  const std::vector<std::string> modes{"global", "direct", "rule"};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int step = 0; std::chrono::steady_clock::now() < end; step++) {
    const int round = step / 9;
    switch (step % 9) {
      case 0:
        home.Write("config.yaml", config(round % 2));
        EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})") << link.proc.Err();
        break;
      case 1:
        EXPECT_EQ(ChangePick(link, round % 2 ? "DIRECT" : "REJECT"), R"("","code":0})");
        break;
      case 2:
        EXPECT_EQ(link.Call("updateConfig", core::json::QuoteString(R"({"mode":")" + modes[round % 3] + R"("})")),
                  R"("","code":0})");
        break;
      case 3:
        EXPECT_EQ(link.Call("closeConnections", "null"), R"(true,"code":0})");
        break;
      case 4:
        for (const std::string m : {"getConnections", "getProxies", "getTraffic", "getTotalTraffic", "getMemory"}) {
          // The traffic calls take whether to count only proxied traffic.
          const std::string answer = link.Call(m, m.find("Traffic") != std::string::npos ? "false" : "null");
          EXPECT_NE(answer.find(R"("code":0})"), std::string::npos) << m << ": " << answer;
        }
        break;
      case 5:
        if (round % 3 == 0) {
          EXPECT_EQ(link.Call("stopListener", "null"), R"(true,"code":0})");
          EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
        }
        break;
      case 6:
        EXPECT_EQ(link.Call("updateConfig", core::json::QuoteString(std::string(R"({"sniffing":)") +
                                                                     (round % 2 ? "true" : "false") + "}")),
                  R"("","code":0})");
        break;
      case 7:
        EXPECT_EQ(link.Call(round % 2 ? "stopLog" : "startLog", "null"), R"(true,"code":0})");
        break;
      case 8: {
        const std::string url = "http://127.0.0.1:" + std::to_string(dead) + "/";
        EXPECT_EQ(link.Call("asyncTestDelay", core::json::QuoteString(R"({"proxy-name":"Pick","test-url":")" + url +
                                                                       R"(","timeout":100})")),
                  core::json::QuoteString(R"({"url":")" + url + R"(","name":"Pick","value":-1})") + R"(,"code":0})");
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// The sockets a process holds open. (Pipes are left out: the relay keeps a bounded
// number of empty ones for its next copies.)
int OpenSockets(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    if (std::filesystem::read_symlink(it->path(), rec).string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

// Once every connection is closed the core holds about as many sockets as it did
// before the traffic (a leak of one per connection or per change would be thousands),
// it leaves cleanly when the application closes the pipe, and its error output holds
// no report of a sanitizer build.
void ExpectCleanEnd(Link& link, int openBefore) {
  EXPECT_EQ(link.Call("closeConnections", "null"), R"(true,"code":0})");
  int open = OpenSockets(link.proc.pid);
  for (int i = 0; i < 500 && open > openBefore + 16; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = OpenSockets(link.proc.pid);
  }
  EXPECT_LE(open, openBefore + 16) << "sockets before the traffic: " << openBefore;
  EXPECT_EQ(link.Close(), 0);
  const std::string err = link.proc.Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

TEST(CoreUnderChange, TrafficWhileTheApplicationReconfiguresIt) {
  Echo echo;
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t dead = core::network::testing::FreeLoopbackPort();
  Home home("chaos");
  home.Write("config.yaml", Config(0, mixed, dead, echo.port()));
  Link link("c");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const int openBefore = OpenSockets(link.proc.pid);

  struct Target {
    Kind kind;
    std::string host;
  };
  const std::vector<Target> targets{{Kind::kSocks5IP, "127.0.0.1"},
                                    {Kind::kSocks5Name, "echo.test"},
                                    {Kind::kHTTPConnect, "echo.test"},
                                    {Kind::kHTTPConnect, "127.0.0.1"},
                                    {Kind::kSocks4, "127.0.0.1"},
                                    {Kind::kSocks5Name, "blocked.test"}};
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, refused{0}, corrupt{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = t; !stop; i++) {
        const Target& target = targets[static_cast<size_t>(i) % targets.size()];
        std::string payload(1 + rng() % 6000, '\0');
        for (char& c : payload) c = static_cast<char>(rng());
        const Outcome o = Exchange(mixed, target.kind, target.host, echo.port(), payload);
        if (o == Outcome::kCorrupt) corrupt++;
        // The global and direct modes pass the blocked name too: only the others count.
        if (target.host != "blocked.test") (o == Outcome::kOk ? ok : refused)++;
      }
    });
  }

  Reconfigure(link, home, [&](int variant) { return Config(variant, mixed, dead, echo.port()); }, dead);
  // The application looks away: it reads nothing from the pipe while the core keeps
  // pushing a "request" event for every connection. Traffic goes on all the same.
  EXPECT_EQ(ChangePick(link, "DIRECT"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateConfig", R"("{\"mode\":\"direct\"}")"), R"("","code":0})");
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  const int before = ok;
  // Its socket holds the events of a few hundred connections: more than that have to
  // get through.
  ::core::testsupport::WaitUntil([&]() -> bool { return ok >= before + 1000; }, std::chrono::milliseconds(60000),
                                 std::chrono::milliseconds(10));
  EXPECT_GE(ok - before, 1000) << "traffic waited for the application to read";
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_GT(ok.load(), 0) << "refused " << refused.load();

  // Settled on the first configuration, every kind of tunnel works again.
  home.Write("config.yaml", Config(0, mixed, dead, echo.port()));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateConfig", R"("{\"mode\":\"rule\"}")"), R"("","code":0})");
  EXPECT_EQ(ChangePick(link, "DIRECT"), R"("","code":0})");
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  ASSERT_TRUE(PortIs(mixed, true));
  for (const Target& target : targets) {
    const Outcome want = target.host == "blocked.test" ? Outcome::kRefused : Outcome::kOk;
    EXPECT_EQ(Exchange(mixed, target.kind, target.host, echo.port(), std::string(3000, 'x')), want) << target.host;
  }
  ExpectCleanEnd(link, openBefore);
}

struct Tally {
  std::atomic<int> ok{0}, lost{0}, corrupt{0};
};

// One SOCKS5 UDP association through the mixed port: `count` datagrams to the echo
// server, one at a time. A reply must come from the echo server's address and hold
// what was sent; one that belongs to an earlier datagram (answered late) is skipped.
void Associate(uint16_t mixed, uint16_t echoPort, int count, std::mt19937& rng, Tally& tally,
               const std::atomic<bool>* stop = nullptr) {
  const int ctl = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(ctl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in proxy = core::network::testing::LoopbackAddress(mixed);
  char rep[10];
  if (::connect(ctl, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0 ||
      !SendAll(ctl, std::string("\x05\x01\x00", 3)) || !RecvAll(ctl, rep, 2) || rep[1] != 0 ||
      !SendAll(ctl, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10)) || !RecvAll(ctl, rep, 10) ||
      rep[1] != 0 || rep[3] != 1) {
    ::close(ctl);
    tally.lost += count;
    return;
  }
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep + 4, 4);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval utv{0, 300000};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &utv, sizeof utv);
  sockaddr_in local = core::network::testing::LoopbackAddress(0);
  socklen_t localLen = sizeof local;
  ::bind(u, reinterpret_cast<sockaddr*>(&local), localLen);
  ::getsockname(u, reinterpret_cast<sockaddr*>(&local), &localLen);
  // Each datagram starts with the client's port, the association and its number. A
  // later socket may get the port of an earlier one, and with it the late answers of
  // that one's association: those are skipped. An answer for another port was
  // delivered to the wrong client.
  const std::string port = "p" + std::to_string(ntohs(local.sin_port)) + "/";
  const std::string tag = port + "a" + std::to_string(rng()) + "/";
  std::string header("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  header += static_cast<char>(echoPort >> 8);
  header += static_cast<char>(echoPort & 0xff);
  for (int seq = 0; seq < count && !(stop && *stop); seq++) {
    const std::string prefix = tag + std::to_string(seq) + ":";
    std::string body = prefix;
    body.resize(body.size() + rng() % 1200);
    for (size_t i = prefix.size(); i < body.size(); i++) body[i] = static_cast<char>(rng());
    const std::string dgram = header + body;
    ::sendto(u, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    bool answered = false;
    char buf[2048];
    for (ssize_t n; !answered && (n = ::recv(u, buf, sizeof buf, 0)) > 0;) {
      const std::string got(buf, static_cast<size_t>(n));
      if (got.compare(0, header.size(), header) != 0 || got.compare(header.size(), port.size(), port) != 0) {
        tally.corrupt++;
        break;
      }
      if (got.compare(header.size(), prefix.size(), prefix) != 0) continue;  // a late answer
      answered = true;
      if (got == dgram) {
        tally.ok++;
      } else {
        tally.corrupt++;
      }
    }
    if (!answered) tally.lost++;
  }
  ::close(u);
  ::close(ctl);
}

// An A query to the core's DNS server; true when the answer is `want` (the hosts
// table's address), false when there was none (the server restarting). An answer
// with another address counts as corrupt.
bool QueryA(uint16_t dnsPort, const std::string& name, uint16_t id, Tally& tally) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (size_t at = 0; at <= name.size();) {
    const size_t dot = std::min(name.find('.', at), name.size());
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{0, 300000};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in server = core::network::testing::LoopbackAddress(dnsPort);
  ::sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  char buf[512];
  const ssize_t n = ::recv(u, buf, sizeof buf, 0);
  ::close(u);
  if (n < 0) {
    tally.lost++;
    return false;
  }
  // The question comes back as asked; the one answer is a compressed name, A, IN,
  // a TTL, four bytes of address.
  const std::string got(buf, static_cast<size_t>(n));
  const std::string wantTail("\x00\x01\x00\x01", 4);
  const bool shaped = got.size() == q.size() + 16 && got.compare(0, 2, q, 0, 2) == 0 &&
                      got.compare(12, q.size() - 12, q, 12) == 0 && got[7] == 1 &&
                      got.compare(q.size() + 2, 4, wantTail) == 0;
  if (shaped && got.compare(got.size() - 4, 4, std::string("\x7f\x00\x00\x01", 4)) == 0) {
    tally.ok++;
    return true;
  }
  // A refusal (no answer record) is a server between configurations; anything else is wrong.
  if (n >= 12 && got[7] == 0) {
    tally.lost++;
  } else {
    tally.corrupt++;
  }
  return false;
}

// DNS answers names from the hosts table; its one upstream is a closed loopback port.
std::string DatagramConfig(int variant, uint16_t mixed, uint16_t dnsPort, uint16_t dead) {
  std::string c = "mixed-port: " + std::to_string(mixed) +
                  "\nhosts:\n  echo.test: 127.0.0.1\n"
                  "dns:\n  enable: true\n  use-hosts: true\n  listen: 127.0.0.1:" +
                  std::to_string(dnsPort) + "\n  nameserver: [\"127.0.0.1:" + std::to_string(dead) + "\"]\n" +
                  "proxy-groups:\n  - {name: Pick, type: select, proxies: [DIRECT, REJECT]}\n";
  return c + (variant == 0 ? "rules:\n  - NETWORK,udp,Pick\n  - MATCH,DIRECT\n"
                           : "rules:\n  - DOMAIN,other.test,REJECT\n  - MATCH,Pick\n");
}

// UDP associations and DNS queries to the core's own server, while the application
// re-applies configurations, moves the group and closes connections.
TEST(CoreUnderChange, DatagramsAndNamesWhileTheApplicationReconfiguresIt) {
  UDPEcho echo;
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t dnsPort = core::network::testing::FreeLoopbackPort(SOCK_DGRAM);
  const uint16_t dead = core::network::testing::FreeLoopbackPort(SOCK_DGRAM);
  Home home("chaos-udp");
  home.Write("config.yaml", DatagramConfig(0, mixed, dnsPort, dead));
  Link link("u");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const int openBefore = OpenSockets(link.proc.pid);

  std::atomic<bool> stop{false};
  Tally udp, dns;
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; t++) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop) Associate(mixed, echo.port(), 20, rng, udp, &stop);
    });
  }
  clients.emplace_back([&] {
    for (uint16_t id = 1; !stop; id++) QueryA(dnsPort, "echo.test", id, dns);
  });

  Reconfigure(link, home, [&](int variant) { return DatagramConfig(variant, mixed, dnsPort, dead); }, dead);
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(udp.corrupt.load(), 0);
  EXPECT_EQ(dns.corrupt.load(), 0);
  EXPECT_GT(udp.ok.load(), 0) << "lost " << udp.lost.load();
  EXPECT_GT(dns.ok.load(), 0) << "lost " << dns.lost.load();

  // Settled, an association and a query both answer.
  home.Write("config.yaml", DatagramConfig(0, mixed, dnsPort, dead));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(ChangePick(link, "DIRECT"), R"("","code":0})");
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  ASSERT_TRUE(PortIs(mixed, true));
  Tally settled;
  std::mt19937 rng(7);
  Associate(mixed, echo.port(), 10, rng, settled);
  // The first datagram of an association may come before its relay is ready, and a
  // loaded machine may drop one.
  EXPECT_GE(settled.ok.load(), 5);
  EXPECT_EQ(settled.corrupt.load(), 0);
  bool answered = false;
  for (int i = 0; i < 20 && !answered; i++) answered = QueryA(dnsPort, "echo.test", 9000, settled);
  EXPECT_TRUE(answered);
  ExpectCleanEnd(link, openBefore);
}

// Reads one HTTP/1.1 response: its status and body (by Content-Length or chunked).
// False when the connection ended or the response could not be read.
bool ReadResponse(int fd, int& status, std::string& body) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 8192 || !RecvAll(fd, &c, 1)) return false;
    head += c;
  }
  if (head.rfind("HTTP/1.1 ", 0) != 0) return false;
  status = std::atoi(head.c_str() + 9);
  std::string lower = head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  body.clear();
  if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    for (;;) {
      std::string size;
      while (size.size() < 2 || size.compare(size.size() - 2, 2, "\r\n") != 0) {
        if (size.size() > 32 || !RecvAll(fd, &c, 1)) return false;
        size += c;
      }
      const size_t n = std::strtoul(size.c_str(), nullptr, 16);
      std::string chunk(n + 2, '\0');
      if (!RecvAll(fd, chunk.data(), chunk.size())) return false;
      if (n == 0) return true;
      body.append(chunk, 0, n);
    }
  }
  const size_t at = lower.find("\r\ncontent-length: ");
  if (at == std::string::npos) return status != 200;
  body.resize(std::strtoul(lower.c_str() + at + 18, nullptr, 10));
  return RecvAll(fd, body.data(), body.size());
}

// Plain HTTP requests forwarded by the core to nginx over kept-alive connections, while
// the application re-applies configurations: every answer with status 200 is the one
// for its own request (nginx answers with the request's path).
TEST(CoreUnderChange, KeptAliveRequestsWhileTheApplicationReconfiguresIt) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(webPort) +
                        "; keepalive_requests 100000; location / { return 200 \"$request_uri\"; } }\n"));
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t dead = core::network::testing::FreeLoopbackPort();
  Home home("chaos-http");
  home.Write("config.yaml", Config(0, mixed, dead, webPort));
  Link link("h");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const int openBefore = OpenSockets(link.proc.pid);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, other{0}, corrupt{0}, reused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      for (int conn = 0; !stop; conn++) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa = core::network::testing::LoopbackAddress(mixed);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        for (int n = 0; n < 20 && !stop; n++) {
          // Now and then a name that the rules send to REJECT, on the same connection.
          const std::string host = (n % 7 == 6 ? "blocked.test:" : "echo.test:") + std::to_string(webPort);
          const std::string path = "/t" + std::to_string(t) + "/c" + std::to_string(conn) + "/r" + std::to_string(n);
          int status = 0;
          std::string body;
          if (!SendAll(fd, "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host +
                                  "\r\nProxy-Connection: keep-alive\r\n\r\n") ||
              !ReadResponse(fd, status, body)) {
            other++;
            break;
          }
          if (status != 200) {
            other++;
            continue;
          }
          if (body != path) {
            corrupt++;
            ADD_FAILURE() << "asked for " << path << ", answered " << body;
            break;
          }
          ok++;
          if (n > 0) reused++;
        }
        ::close(fd);
      }
    });
  }
  Reconfigure(link, home, [&](int variant) { return Config(variant, mixed, dead, webPort); }, dead);
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_GT(ok.load(), 0) << "others " << other.load();
  EXPECT_GT(reused.load(), 0) << "ok " << ok.load() << " others " << other.load();

  home.Write("config.yaml", Config(0, mixed, dead, webPort));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateConfig", R"("{\"mode\":\"rule\"}")"), R"("","code":0})");
  EXPECT_EQ(ChangePick(link, "DIRECT"), R"("","code":0})");
  EXPECT_EQ(link.Call("startListener", "null"), R"(true,"code":0})");
  ASSERT_TRUE(PortIs(mixed, true));
  ExpectCleanEnd(link, openBefore);
}

// Ports moved while clients use them: the mixed port by "updateConfig", the SOCKS and
// HTTP ports by configurations that alternate between two sets, and allow-lan turned
// (the listeners are bound again). Each client takes the ports last set; a port that
// has just moved refuses it. What does get through comes back intact, and at the end
// every port is where it was last put and the old ones are closed.
TEST(CoreUnderChange, PortsMovedWhileClientsUseThem) {
  Echo echo;
  auto port = [] { return core::network::testing::FreeLoopbackPort(); };
  const std::vector<uint16_t> mixedPorts{port(), port(), port()};
  const uint16_t socksPorts[2] = {port(), port()};
  const uint16_t httpPorts[2] = {port(), port()};
  auto config = [&](int variant) {
    return "mixed-port: " + std::to_string(mixedPorts[0]) + "\nsocks-port: " + std::to_string(socksPorts[variant]) +
           "\nport: " + std::to_string(httpPorts[variant]) + "\nrules:\n  - MATCH,DIRECT\n";
  };
  Home home("chaos-ports");
  home.Write("config.yaml", config(0));
  Link link("p");
  ASSERT_TRUE(link.Start(home.path, mixedPorts[0]));
  const int openBefore = OpenSockets(link.proc.pid);

  std::atomic<uint16_t> mixed{mixedPorts[0]}, socks{socksPorts[0]}, http{httpPorts[0]};
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, corrupt{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; t++) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = t; !stop; i++) {
        std::string payload(1 + rng() % 4000, '\0');
        for (char& c : payload) c = static_cast<char>(rng());
        Outcome o = Outcome::kRefused;
        switch (i % 4) {
          case 0: o = Exchange(mixed, Kind::kSocks5IP, "127.0.0.1", echo.port(), payload); break;
          case 1: o = Exchange(mixed, Kind::kHTTPConnect, "127.0.0.1", echo.port(), payload); break;
          case 2: o = Exchange(socks, Kind::kSocks5IP, "127.0.0.1", echo.port(), payload); break;
          case 3: o = Exchange(http, Kind::kHTTPConnect, "127.0.0.1", echo.port(), payload); break;
        }
        if (o == Outcome::kCorrupt) corrupt++;
        if (o == Outcome::kOk) ok++;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int variant = 0;
  for (int step = 0; std::chrono::steady_clock::now() < end; step++) {
    switch (step % 3) {
      case 0: {
        const uint16_t next = mixedPorts[static_cast<size_t>(step / 3 + 1) % mixedPorts.size()];
        EXPECT_EQ(link.Call("updateConfig", core::json::QuoteString(R"({"mixed-port":)" + std::to_string(next) + "}")),
                  R"("","code":0})");
        mixed = next;
        break;
      }
      case 1:
        variant = 1 - variant;
        home.Write("config.yaml", config(variant));
        EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})") << link.proc.Err();
        // A configuration brings its own mixed port along.
        mixed = mixedPorts[0];
        socks = socksPorts[variant];
        http = httpPorts[variant];
        break;
      case 2:
        EXPECT_EQ(link.Call("updateConfig", std::string(R"("{\"allow-lan\":)") + (step % 2 ? "true" : "false") + R"(}")"),
                  R"("","code":0})");
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_GT(ok.load(), 0);

  // The last configuration's ports answer, the others do not.
  home.Write("config.yaml", config(1));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(link.Call("updateConfig", R"("{\"allow-lan\":false}")"), R"("","code":0})");
  EXPECT_TRUE(PortIs(mixedPorts[0], true));
  EXPECT_TRUE(PortIs(socksPorts[1], true));
  EXPECT_TRUE(PortIs(httpPorts[1], true));
  for (uint16_t closed : {mixedPorts[1], mixedPorts[2], socksPorts[0], httpPorts[0]}) {
    EXPECT_TRUE(PortIs(closed, false)) << closed;
  }
  EXPECT_EQ(Exchange(socksPorts[1], Kind::kSocks5IP, "127.0.0.1", echo.port(), "still here"), Outcome::kOk);
  EXPECT_EQ(Exchange(httpPorts[1], Kind::kHTTPConnect, "127.0.0.1", echo.port(), "still here"), Outcome::kOk);
  ExpectCleanEnd(link, openBefore);
}

}  // namespace chaos_test
