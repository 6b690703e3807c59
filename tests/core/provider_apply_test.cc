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
#include "nlohmann/json.hpp"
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

// The "data" of a reply as JSON (a text answer is decoded once more).
nlohmann::json Data(const std::string& reply) {
  auto j = nlohmann::json::parse("{\"data\":" + reply, nullptr, false);
  if (j.is_discarded() || !j.contains("data")) return nullptr;
  auto d = j["data"];
  if (d.is_string()) {
    auto inner = nlohmann::json::parse(d.get<std::string>(), nullptr, false);
    if (!inner.is_discarded()) return inner;
  }
  return d;
}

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

// The set-up's "test-url" is the default of the groups built by its parse, as it is
// of the pipe's delay test.
TEST(ProviderApply, SetupTestURLIsTheGroupsDefault) {
  Origin origin;
  Session s("provider-apply-testurl");
  ASSERT_TRUE(s.Init());
  const std::string params = R"({"test-url":")" + origin.Url("/default") + R"("})";
  ASSERT_EQ(s.Setup("proxy-groups:\n  - {name: G, type: url-test, proxies: [DIRECT], interval: 1, lazy: false}\n"
                    "rules:\n  - MATCH,G\n",
                    params),
            R"("","code":0})")
      << s.Log();
  EXPECT_TRUE(Eventually([&] { return origin.Count("/default") >= 1; })) << s.Log();
  // The group tests with it; a select group, whose URL is the default, writes none.
  auto proxies = Data(s.Call("getProxies", "null"));
  EXPECT_EQ(proxies["proxies"]["G"]["testUrl"], origin.Url("/default")) << proxies.dump();
  EXPECT_EQ(proxies["proxies"]["GLOBAL"]["testUrl"], "") << proxies.dump();
  const size_t before = origin.Count("/default");
  auto delay = Data(s.Call("asyncTestDelay", core::json::QuoteString(R"({"proxy-name":"DIRECT","timeout":5000})")));
  EXPECT_EQ(delay["url"], origin.Url("/default")) << delay.dump();
  EXPECT_GT(origin.Count("/default"), before);
  EXPECT_EQ(s.link.Close(), 0);
}

// The application's "selected-map" is forced on the groups, also for a member that
// only a provider has (it loads after the set-up answers).
TEST(ProviderApply, SelectedMapChoosesAProvidersProxy) {
  Session s("provider-apply-selected");
  s.home.Write("listed.yaml", "proxies:\n  - {name: p-a, type: direct}\n  - {name: p-b, type: direct}\n");
  ASSERT_TRUE(s.Init());
  const std::string yaml =
      "proxy-providers:\n  pp:\n    type: file\n    path: ./listed.yaml\n"
      "proxy-groups:\n"
      "  - {name: Sel, type: select, use: [pp]}\n"
      "  - {name: Pick, type: select, proxies: [DIRECT, REJECT]}\n"
      "rules:\n  - MATCH,Pick\n";
  ASSERT_EQ(s.Setup(yaml, R"({"selected-map":{"Sel":"p-b","Pick":"REJECT","nothing":"x"}})"), R"("","code":0})")
      << s.Log();
  nlohmann::json proxies;
  EXPECT_TRUE(Eventually([&] {
    proxies = Data(s.Call("getProxies", "null"));
    return proxies["proxies"].contains("p-b");
  }));
  EXPECT_EQ(proxies["proxies"]["Sel"]["now"], "p-b") << proxies.dump();
  EXPECT_EQ(proxies["proxies"]["Pick"]["now"], "REJECT") << proxies.dump();
  EXPECT_EQ(s.link.Close(), 0);
}

// The external-provider actions on the real providers: the summaries, an update that
// downloads again, and side loads (good content installed, bad content refused).
TEST(ProviderApply, ExternalProviderActions) {
  Origin origin;
  origin.Route("/list", 200, "proxies:\n  - {name: from-origin, type: direct}\n");
  Session s("provider-apply-external");
  s.home.Write("listed.yaml", "proxies:\n  - {name: from-file, type: direct}\n  - {name: file-two, type: direct}\n");
  ASSERT_TRUE(s.Init());
  const std::string yaml = Fill(
      "proxy-providers:\n  pp:\n    type: http\n    url: '@list'\n    interval: 3600\n"
      "  fp:\n    type: file\n    path: ./listed.yaml\n"
      "  ip:\n    type: inline\n    payload:\n      - {name: inline-one, type: direct}\n"
      "proxy-groups:\n  - {name: G, type: select, use: [pp, fp, ip], proxies: [DIRECT]}\n"
      "rules:\n  - MATCH,G\n",
      {{"@list", origin.Url("/list")}});
  ASSERT_EQ(s.Setup(yaml), R"("","code":0})") << s.Log();
  ASSERT_TRUE(Eventually([&] { return s.PushesWith(R"("type":"loaded","data":"pp")") > 0 || (s.Pump(50ms), false); }))
      << s.Log();
  // Before the first listing no name is known.
  EXPECT_EQ(s.Call("getExternalProvider", R"("pp")"), R"("","code":0})");
  EXPECT_EQ(s.Call("updateExternalProvider", R"("pp")"), R"("external provider is not exist","code":0})");

  auto list = Data(s.Call("getExternalProviders", "null"));
  ASSERT_TRUE(list.is_array()) << list.dump();
  // By name; neither the inline provider nor the group's own list is summarised.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "fp");
  EXPECT_EQ(list[0]["vehicle-type"], "File");
  EXPECT_EQ(list[0]["count"], 2);
  EXPECT_EQ(list[0]["path"], (s.home.path / "listed.yaml").string());
  const auto& pp = list[1];
  EXPECT_EQ(pp["name"], "pp");
  EXPECT_EQ(pp["type"], "Proxy");
  EXPECT_EQ(pp["vehicle-type"], "HTTP");
  EXPECT_EQ(pp["count"], 1);
  EXPECT_NE(pp["path"].get<std::string>().find("/proxies/"), std::string::npos) << pp.dump();
  EXPECT_NE(pp["update-at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(pp["subscription-info"].is_null());
  EXPECT_EQ(Data(s.Call("getExternalProvider", R"("pp")")), pp);
  EXPECT_EQ(s.Call("getExternalProvider", R"("G")"), R"("","code":0})");
  EXPECT_EQ(s.Call("getExternalProvider", R"("ip")"), R"("","code":0})");

  const size_t pulls = origin.Count("/list");
  origin.Route("/list", 200, "proxies:\n  - {name: updated, type: direct}\n");
  EXPECT_EQ(s.Call("updateExternalProvider", R"("pp")"), R"("","code":0})");
  EXPECT_EQ(origin.Count("/list"), pulls + 1);
  EXPECT_TRUE(Data(s.Call("getProxies", "null"))["proxies"].contains("updated"));

  auto side = [&](const std::string& name, const std::string& content) {
    nlohmann::json p{{"providerName", name}, {"data", content}};
    return s.Call("sideLoadExternalProvider", core::json::QuoteString(p.dump()));
  };
  EXPECT_EQ(side("pp", "proxies:\n  - {name: side-loaded, type: direct}\n"), R"("","code":0})");
  auto proxies = Data(s.Call("getProxies", "null"));
  EXPECT_TRUE(proxies["proxies"].contains("side-loaded")) << proxies.dump();
  EXPECT_FALSE(proxies["proxies"].contains("updated"));
  EXPECT_NE(side("pp", "proxies: [\n"), R"("","code":0})");
  EXPECT_TRUE(Data(s.Call("getProxies", "null"))["proxies"].contains("side-loaded"));
  EXPECT_EQ(side("nowhere", "proxies: []\n"), R"("external provider is not exist","code":0})");
  EXPECT_EQ(s.link.Close(), 0);
}

// The apply's provider lines: each first load is announced, a failed one warned
// about and not pushed; the default user agent carries the core's version.
TEST(ProviderApply, ProviderStartAndFailureLines) {
  Session s("provider-apply-lines");
  s.home.Write("listed.yaml", "proxies:\n  - {name: p-a, type: direct}\n");
  ASSERT_TRUE(s.Init());
  const std::string yaml =
      "proxy-providers:\n"
      "  good:\n    type: file\n    path: ./listed.yaml\n"
      "  bad:\n    type: file\n    path: ./missing.yaml\n"
      "proxy-groups:\n  - {name: G, type: select, use: [good, bad], proxies: [DIRECT]}\n"
      "rules:\n  - MATCH,G\n";
  ASSERT_EQ(s.Setup(yaml), R"("","code":0})") << s.Log();
  EXPECT_TRUE(Eventually([&] { return s.Log().find("initial proxy provider bad error: ") != std::string::npos; }))
      << s.Log();
  s.Pump(300ms);
  const std::string log = s.Log();
  EXPECT_NE(log.find(R"(level=info msg="Start initial provider good")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(level=info msg="Start initial provider bad")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(level=info msg="Start initial compatible provider G")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(level=warning msg="initial proxy provider bad error: )"), std::string::npos) << log;
  EXPECT_EQ(s.PushesWith(R"("type":"loaded","data":"good")"), 1u);
  EXPECT_EQ(s.PushesWith(R"("type":"loaded","data":"bad")"), 0u);
  auto raw = Data(s.Call("getConfig", core::json::QuoteString((s.home.path / "config.yaml").string())));
  EXPECT_EQ(raw["global-ua"], "gorsel.quorl/1.10.0") << raw.dump().substr(0, 200);
  EXPECT_EQ(s.link.Close(), 0);
}

}  // namespace provider_apply_test
