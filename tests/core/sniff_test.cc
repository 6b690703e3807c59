// The sniffer settings on the real core: curl reaches nginx through the mixed
// port by SOCKS5 with an IP destination (it resolves the name itself), so the
// only name the core can match rules on is the one it reads from the HTTP Host
// header or the TLS server name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/network/loopback_testing.h"
#include "core/component/ca/catest/catest.h"
#include "core/hub/frame.h"
#include "tests/core/core_process.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"

namespace sniff_test {

namespace fs = std::filesystem;
using core::hub::EncodeFrame;
using core::hub::ReadFrame;

// The application's side of the pipe: it listens, the core connects; every frame
// read is kept so that pushes can be searched afterwards.
class App {
 public:
  const std::string& path() const { return socket_.path; }
  bool Accept() { return socket_.Accept(); }
  // Sends an action and gives what follows "data": in its reply.
  std::string Call(const std::string& method, const std::string& data) {
    const std::string id = "n" + std::to_string(n_++);
    const std::string frame = EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}");
    std::string_view bytes = frame;
    while (!bytes.empty()) {
      const ssize_t w = ::write(socket_.conn, bytes.data(), bytes.size());
      if (w <= 0) return "<write failed>";
      bytes.remove_prefix(static_cast<size_t>(w));
    }
    const std::string head = R"({"id":")" + id + R"(","method":")" + method + R"(","data":)";
    for (;;) {
      std::string f = Next(20000);
      if (f.empty()) return "<no reply>";
      if (f.rfind(head, 0) == 0) return f.substr(head.size());
    }
  }
  // Reads frames for a bounded while until one holds every text.
  bool PushHas(const std::vector<std::string>& texts) {
    auto all = [&](std::string f) {
      // A push's data may travel as a JSON text inside the frame.
      for (size_t at = f.find("\\\""); at != std::string::npos; at = f.find("\\\"", at)) f.erase(at, 1);
      for (const auto& t : texts) {
        if (f.find(t) == std::string::npos) return false;
      }
      return true;
    };
    for (const auto& f : seen_) {
      if (all(f)) return true;
    }
    for (int i = 0; i < 100; i++) {
      if (all(Next(100))) return true;
    }
    return false;
  }

 private:
  std::string Next(int waitMs) {
    pollfd p{socket_.conn, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return "";
    auto f = ReadFrame(socket_.conn);
    if (!f) return "";
    seen_.push_back(*f);
    return *f;
  }
  core_process::AppSocket socket_;
  int n_ = 0;
  std::vector<std::string> seen_;
};

// curl through the SOCKS5 side of the mixed port, resolving `name` itself to `ip`.
std::string Curl(uint16_t mixed, const std::string& scheme, const std::string& name, uint16_t port,
                 const std::string& ip = "127.0.0.1") {
  const std::string p = std::to_string(port);
  const std::string cmd = "curl -s -k -m 10 -w ' %{http_code}' -x socks5://127.0.0.1:" + std::to_string(mixed) +
                          " --resolve " + name + ":" + p + ":" + ip + " " + scheme + "://" + name + ":" + p + "/ 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  const int rc = ::pclose(f);
  return out + " rc=" + std::to_string(WEXITSTATUS(rc));
}

const std::string kHello = "hello from nginx\n 200 rc=0";

// nginx with a plain and a TLS port, and the core started on a home folder whose
// configuration sniffs HTTP on the one and TLS on the other.
class SniffingCore {
 public:
  explicit SniffingCore(bool overrideDest, const std::string& extraSniffer = "") {
    core::catest::Issued ca = core::catest::MakeCA("sniff test CA");
    core::catest::LeafOptions lo;
    lo.dnsNames = {"allowed.test"};
    const core::catest::Issued leaf = core::catest::MakeLeaf(&ca, "allowed.test", lo);
    web.WriteFile("cert.pem", leaf.CertPEM());
    web.WriteFile("key.pem", leaf.KeyPEM());
    http = web.NewPort();
    https = web.NewPort();
    const std::string page = "location / { return 200 \"hello from nginx\\n\"; }";
    started = web.Start("server { listen 127.0.0.1:" + std::to_string(http) + "; " + page + " }\n" +
                        "server { listen 127.0.0.1:" + std::to_string(https) + " ssl; ssl_certificate " +
                        web.Path("cert.pem") + "; ssl_certificate_key " + web.Path("key.pem") + "; " + page + " }\n");
    home = fs::temp_directory_path() / ("sniff-home-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    mixed = core::network::testing::FreeLoopbackPort();
    std::ofstream(home / "config.yaml")
        << "mixed-port: " << mixed << "\n"

        << "sniffer:\n  enable: true\n  parse-pure-ip: true\n"
        << "  override-destination: " << (overrideDest ? "true" : "false") << "\n"
        << "  sniff:\n    HTTP: {ports: [" << http << "]}\n    TLS: {ports: ['" << https << "']}\n"
        << "  skip-domain: [skipped.test]\n"
        << extraSniffer
        << "proxy-groups:\n  - {name: Sniffed, type: select, proxies: [REJECT, DIRECT]}\n"
        << "rules:\n  - DOMAIN,blocked.test,REJECT\n  - DOMAIN,skipped.test,REJECT\n"
        << "  - DOMAIN,grouped.test,Sniffed\n  - MATCH,DIRECT\n";
    proc = std::make_unique<core::testsupport::Child>(std::vector<std::string>{CORE_PATH, app.path()},
                                                      core::testsupport::ChildOptions{.quiet = true});
  }
  ~SniffingCore() {
    proc.reset();
    fs::remove_all(home);
  }
  // Initialise, set up and start the listeners.
  void Start() {
    ASSERT_TRUE(started);
    ASSERT_TRUE(app.Accept());
    const std::string init = core::json::QuoteString(R"({"home-dir":")" + home.string() + R"("})");
    ASSERT_EQ(app.Call("initGorsel", init), R"(true,"code":0})");
    ASSERT_EQ(app.Call("setupConfig", R"("{}")"), R"("","code":0})");
    ASSERT_EQ(app.Call("startListener", "null"), R"(true,"code":0})");
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
      up = core::network::testing::CanConnectLoopback(mixed);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
  }

  core::testsupport::Nginx web;
  uint16_t http = 0, https = 0, mixed = 0;
  bool started = false;
  fs::path home;
  App app;
  std::unique_ptr<core::testsupport::Child> proc;  // the core
};

bool Rejected(const std::string& out) { return out.find(" 000 rc=") == 0 && out != " 000 rc=0"; }

TEST(Sniffing, SniffedNamesChooseTheRuleOnTheRealCore) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  SniffingCore c(false);
  c.Start();
  if (HasFatalFailure()) return;

  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const uint16_t port = scheme == "http" ? c.http : c.https;
    EXPECT_EQ(Curl(c.mixed, scheme, "allowed.test", port), kHello);
    EXPECT_TRUE(Rejected(Curl(c.mixed, scheme, "blocked.test", port)));
    // A skipped name is not used: no DOMAIN rule sees it.
    EXPECT_EQ(Curl(c.mixed, scheme, "skipped.test", port), kHello);
  }
  // A named group chosen by the sniffed name.
  EXPECT_TRUE(Rejected(Curl(c.mixed, "http", "grouped.test", c.http)));
  EXPECT_TRUE(c.app.PushHas({R"("chains":["REJECT","Sniffed"])", R"("rule":"Domain","rulePayload":"grouped.test")"}));
  EXPECT_TRUE(c.app.PushHas({R"("rule":"Domain","rulePayload":"blocked.test")"}));
  // Without override the name is only for the rules: the record keeps its address.
  EXPECT_TRUE(c.app.PushHas({R"("sniffHost":"allowed.test")", R"("destinationIP":"127.0.0.1")",
                             R"("host":"","dnsMode":"normal")"}));

  // So a name that curl resolved to an address where nothing listens fails.
  EXPECT_NE(Curl(c.mixed, "http", "localhost", c.http, "127.0.0.2"), kHello);

  // The live switch: off, the rules see no name at all; on again, they do.
  EXPECT_EQ(c.app.Call("updateConfig", R"("{\"sniffing\":false}")"), R"("","code":0})");
  EXPECT_EQ(Curl(c.mixed, "http", "blocked.test", c.http), kHello);
  EXPECT_EQ(Curl(c.mixed, "https", "blocked.test", c.https), kHello);
  EXPECT_EQ(c.app.Call("updateConfig", R"("{\"sniffing\":true}")"), R"("","code":0})");
  EXPECT_TRUE(Rejected(Curl(c.mixed, "http", "blocked.test", c.http)));
}

TEST(Sniffing, OverrideDestinationDialsTheSniffedName) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  SniffingCore c(true);
  c.Start();
  if (HasFatalFailure()) return;
  // curl sends localhost to 127.0.0.2, where nothing listens; the core replaces the
  // destination by the sniffed name and dials that: the hosts table's built-in
  // localhost entry gives 127.0.0.1, recorded with the hosts mode.
  EXPECT_EQ(Curl(c.mixed, "http", "localhost", c.http, "127.0.0.2"), kHello);
  EXPECT_EQ(Curl(c.mixed, "https", "localhost", c.https, "127.0.0.2"), kHello);
  EXPECT_TRUE(c.app.PushHas({R"("destinationIP":"127.0.0.1")", R"("host":"localhost","dnsMode":"hosts")",
                             R"("sniffHost":"localhost")"}));
  EXPECT_TRUE(Rejected(Curl(c.mixed, "https", "blocked.test", c.https)));
}

}  // namespace sniff_test
