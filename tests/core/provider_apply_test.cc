// Providers, health checks and groups as the configuration apply wires them, on the
// real core: each row is a config.yaml fragment and what it must do, seen at a
// loopback HTTP origin of the test's own, in the core's log, in a push or in a reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "core/hub/frame.h"
#include "tests/core/core_process.h"

namespace provider_apply_test {

using core::hub::EncodeFrame;
using core::hub::ReadFrame;
using core_process::Home;
using core_process::Link;
using namespace std::chrono_literals;

// Polls a bounded while for the condition.
bool Eventually(const std::function<bool()>& ok, std::chrono::milliseconds within = 10s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

// An HTTP/1.1 origin on loopback: it keeps the head of every request it gets and
// answers each path with its route (204 with no body when none is set).
class Origin {
 public:
  Origin() {
    uint16_t port = 0;
    fd_ = core::network::testing::BindLoopback(SOCK_STREAM, &port);
    port_ = port;
    thread_ = std::thread([this] { Run(); });
  }
  ~Origin() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Route(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    routes_[path] = {status, std::move(body)};
  }
  // The heads of the requests whose path is `path`, in arrival order.
  std::vector<std::string> Seen(const std::string& path) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [p, head] : heads_)
      if (p == path) out.push_back(head);
    return out;
  }
  size_t Count(const std::string& path) const { return Seen(path).size(); }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  // One connection: requests until the peer closes (health checks may send two).
  void Serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return Done(c);
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return Done(c);
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      const std::string method = head.substr(0, sp1);
      const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::pair<int, std::string> route{204, ""};
      {
        std::lock_guard l(mu_);
        heads_.emplace_back(path, head);
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(route.first) + " Answer\r\nContent-Length: " +
                         std::to_string(route.first == 204 ? 0 : route.second.size()) + "\r\n\r\n";
      if (method != "HEAD" && route.first != 204) resp += route.second;
      for (size_t off = 0; off < resp.size();) {
        ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
        if (n <= 0) return Done(c);
        off += static_cast<size_t>(n);
      }
    }
  }
  static void Done(int c) { ::close(c); }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::pair<std::string, std::string>> heads_;
};

// The core on the application's socket; the pushes that arrive between replies are kept.
struct Session {
  explicit Session(const std::string& name) : home(name), link("p") {}

  std::string Call(const std::string& method, const std::string& data) {
    const std::string id = "p" + std::to_string(n++);
    link.app.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    const std::string head = R"({"id":")" + id + R"(","method":")" + method + R"(","data":)";
    for (;;) {
      pollfd p{link.app.conn, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "<no reply>";
      auto f = ReadFrame(link.app.conn);
      if (!f) return "<" + std::string(f.error().Text()) + ">";
      if (f->rfind(head, 0) == 0) return f->substr(head.size());
      pushes.push_back(*f);
    }
  }
  // Reads pushes for a while.
  void Pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{link.app.conn, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      auto f = ReadFrame(link.app.conn);
      if (!f) return;
      pushes.push_back(*f);
    }
  }
  size_t PushesWith(const std::string& text) const {
    size_t k = 0;
    for (const auto& p : pushes) k += p.find(text) != std::string::npos;
    return k;
  }
  // Connects and initialises the core on the home folder.
  ::testing::AssertionResult Init() {
    if (!link.Accept()) return ::testing::AssertionFailure() << "the core did not connect";
    std::string r = link.Init(home.path);
    if (r != R"(true,"code":0})") return ::testing::AssertionFailure() << r;
    return ::testing::AssertionSuccess();
  }
  // Writes config.yaml and sets it up with the given set-up parameters (JSON text).
  std::string Setup(const std::string& yaml, const std::string& params = "{}") {
    home.Write("config.yaml", yaml);
    return Call("setupConfig", core::json::QuoteString(params));
  }
  bool Alive() { return Call("getIsInit", "null") == R"(true,"code":0})"; }
  std::string Log() const { return link.proc.Out() + link.proc.Err(); }

  Home home;
  Link link;
  int n = 0;
  std::vector<std::string> pushes;
};

// The text with each placeholder replaced.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

// A health check with expected statuses of its own runs its tests and the core
// keeps running: a group with proxies, a provider's own check, and a group that
// registers its URL on a provider.
TEST(ProviderApply, HealthChecksWithExpectedStatusKeepTheCoreAlive) {
  const std::string list = "proxies:\n  - {name: p-direct, type: direct}\n";
  // "@ok" and "@list" stand for the origin's URLs.
  const std::string provider = "proxy-providers:\n  pp:\n    type: http\n    url: '@list'\n    interval: 3600\n";
  const std::pair<std::string, std::string> rows[] = {
      {"url-test group", "proxy-groups:\n  - {name: G, type: url-test, proxies: [DIRECT], url: '@ok', "
                         "interval: 1, lazy: false, expected-status: '200-299'}\n"},
      {"fallback group", "proxy-groups:\n  - {name: G, type: fallback, proxies: [DIRECT], url: '@ok', "
                         "interval: 1, lazy: false, expected-status: '204'}\n"},
      {"load-balance group", "proxy-groups:\n  - {name: G, type: load-balance, proxies: [DIRECT], url: '@ok', "
                             "interval: 1, lazy: false, expected-status: '204/200'}\n"},
      {"provider check", provider + "    health-check: {enable: true, url: '@ok', interval: 1, lazy: false, "
                                    "expected-status: '204'}\n"
                                    "proxy-groups:\n  - {name: G, type: select, use: [pp]}\n"},
      {"group on a provider", provider + "    health-check: {lazy: false}\nproxy-groups:\n  - {name: G, type: url-test, use: [pp], url: '@ok', "
                                         "interval: 1, lazy: false, expected-status: '204'}\n"},
  };
  for (const auto& [name, fragment] : rows) {
    SCOPED_TRACE(name);
    Origin origin;  // each row counts its own requests
    origin.Route("/list", 200, list);
    const std::string yaml = Fill(fragment, {{"@ok", origin.Url("/ok")}, {"@list", origin.Url("/list")}});
    Session s("provider-apply-status");
    ASSERT_TRUE(s.Init());
    EXPECT_EQ(s.Setup("log-level: debug\n" + yaml + "rules:\n  - MATCH,G\n"), R"("","code":0})") << s.Log();
    // The first run at once, the next a second later: the core answers after both.
    EXPECT_TRUE(Eventually([&] { return origin.Count("/ok") >= 2; })) << s.Log();
    s.Pump(300ms);
    EXPECT_TRUE(s.Alive()) << s.Log();
    EXPECT_GE(s.PushesWith(R"("type":"delay")"), 1u);
    EXPECT_EQ(s.link.Close(), 0) << s.Log();
  }
}

// A reload ends the replaced configuration at once: its providers stop pulling,
// its health checks stop testing and pushing delays, and its outbounds close.
TEST(ProviderApply, AReloadEndsTheReplacedConfiguration) {
  Origin origin;
  origin.Route("/old-list", 200, "proxies:\n  - {name: old-listed, type: direct}\n");
  Session s("provider-apply-reload");
  ASSERT_TRUE(s.Init());
  const std::string old = Fill(
      "log-level: debug\n"
      "proxies:\n  - {name: old-one, type: direct}\n"
      "proxy-providers:\n  oldpp:\n    type: http\n    url: '@list'\n    interval: 1\n"
      "    health-check: {enable: true, url: '@pp', interval: 1, lazy: false}\n"
      "proxy-groups:\n"
      "  - {name: OldG, type: url-test, proxies: [old-one], url: '@check', interval: 1, lazy: false}\n"
      "  - {name: OldP, type: select, use: [oldpp]}\n"
      "rules:\n  - MATCH,OldG\n",
      {{"@list", origin.Url("/old-list")}, {"@pp", origin.Url("/old-pp")}, {"@check", origin.Url("/old-check")}});
  ASSERT_EQ(s.Setup(old), R"("","code":0})") << s.Log();
  // Running: the provider pulls again, both checks test.
  ASSERT_TRUE(Eventually([&] {
    return origin.Count("/old-list") >= 2 && origin.Count("/old-pp") >= 1 && origin.Count("/old-check") >= 2;
  })) << s.Log();

  ASSERT_EQ(s.Setup("log-level: debug\nrules:\n  - MATCH,DIRECT\n"), R"("","code":0})") << s.Log();
  EXPECT_TRUE(Eventually([&] { return s.Log().find("Closing outdated proxy [old-one]") != std::string::npos; }, 5s))
      << s.Log();
  EXPECT_TRUE(Eventually([&] { return s.Log().find("Closing outdated proxy [old-listed]") != std::string::npos; }, 5s));
  // What was in flight at the reload may still land; nothing starts after it.
  s.Pump(500ms);
  const size_t list = origin.Count("/old-list"), pp = origin.Count("/old-pp"), check = origin.Count("/old-check");
  s.pushes.clear();
  s.Pump(2500ms);
  EXPECT_EQ(origin.Count("/old-list"), list);
  EXPECT_EQ(origin.Count("/old-pp"), pp);
  EXPECT_EQ(origin.Count("/old-check"), check);
  EXPECT_EQ(s.PushesWith(R"("type":"delay")"), 0u) << s.pushes.size();
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(s.link.Close(), 0) << s.Log();
}

}  // namespace provider_apply_test
