// The restart and dashboard routes of the real core: POST /restart answers before the
// process ends and the successor reconnects on the same pipe path with the cache file
// at once usable; the dashboard is installed by the apply from nginx and replaced by
// POST /upgrade/ui, and a dashboard folder at the home folder is refused. Also the
// configuration's "ntp" section: an IPv6 server queried at its bracketed address, and
// the service stopped when the section is switched off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace upgrade_test {

using core_process::Home;
using core_process::Link;
using core::testsupport::ShOut;
namespace fs = std::filesystem;

std::string Port(uint16_t p) { return std::to_string(p); }

std::string Curl(const std::string& args) { return ShOut("curl -s -m 20 " + args + " 2>&1"); }

pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

// Ends a process that is not our child.
void Reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
}

TEST(UpgradeOnTheCore, RestartReconnectsWithTheCacheFile) {
  if (!core::testsupport::Have("curl")) GTEST_SKIP() << "curl is not installed";
  Home home("restart-core");
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + Port(mixed) + "\nexternal-controller: 127.0.0.1:" + Port(api) + "\n");
  Link link("s");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const std::string base = "http://127.0.0.1:" + Port(api);
  EXPECT_EQ(Curl("-w '%{http_code}' -X PUT -d '{\"dark\":true}' " + base + "/storage/theme"), "204");
  const pid_t first = link.proc.pid;
  // The whole answer arrives (curl ends without an error) before the process goes.
  EXPECT_EQ(Curl("-w ' %{http_code} rc=' -X POST " + base + "/restart; echo $?"), "{\"status\":\"ok\"}\n 200 rc=0\n");
  EXPECT_EQ(link.proc.Wait(), 0) << link.proc.Err();
  ::close(link.app.conn);
  link.app.conn = -1;
  ASSERT_TRUE(link.Accept()) << link.proc.Err();
  const pid_t successor = PeerPid(link.app.conn);
  struct Reaper {
    pid_t pid;
    ~Reaper() { Reap(pid); }
  } reaper{successor};
  ASSERT_GT(successor, 0);
  EXPECT_NE(successor, first);
  // Same program, same pipe path.
  std::string cmdline = core_process::Slurp("/proc/" + std::to_string(successor) + "/cmdline");
  EXPECT_NE(cmdline.find(link.app.path), std::string::npos) << cmdline;
  EXPECT_EQ(link.Init(home.path), R"(true,"code":0})");
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  ASSERT_TRUE(core_process::PortIs(api, true));
  EXPECT_EQ(Curl(base + "/storage/theme"), "{\"dark\":true}");
  const std::string err = core_process::Slurp(link.proc.dir / "stderr") + core_process::Slurp(link.proc.dir / "stdout");
  // The log line (quotes escaped by the line format): the program and its one argument.
  EXPECT_NE(err.find("restarting: \\\"" + std::string(CORE_PATH) + "\\\" [\\\"" + link.app.path + "\\\"]"),
            std::string::npos)
      << err;
}

// A zip whose only top-level entry is a folder, made by python's zipfile; a tar.gz by tar.
void MakeZip(const fs::path& out, const std::string& page) {
  ASSERT_EQ(std::system(("python3 -c \"import zipfile; z=zipfile.ZipFile('" + out.string() +
                         "','w'); z.writestr('dash-gh-pages/index.html','" + page + "'); z.close()\"")
                            .c_str()),
            0);
}

TEST(UpgradeOnTheCore, DashboardFromNginx) {
  if (!core::testsupport::Have("curl") || !core::testsupport::Nginx::Installed()) GTEST_SKIP() << "curl or nginx missing";
  core::testsupport::Nginx web;
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + Port(webPort) + "; root " + web.Path("html") + "; }\n"));
  MakeZip(web.dir() / "html/ui.zip", "first page");
  Home home("ui-core");
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const uint16_t api = core::network::testing::FreeLoopbackPort();
  const std::string webBase = "http://127.0.0.1:" + Port(webPort);
  auto config = [&](const std::string& ui, const std::string& file) {
    return "mixed-port: " + Port(mixed) + "\nexternal-controller: 127.0.0.1:" + Port(api) + "\nexternal-ui: " + ui +
           "\nexternal-ui-url: " + webBase + "/" + file + "\n";
  };
  home.Write("config.yaml", config("dash", "ui.zip"));
  Link link("u");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const std::string base = "http://127.0.0.1:" + Port(api);
  EXPECT_EQ(Curl(base + "/ui/"), "first page") << link.proc.Err();
  // A tar.gz replaces it through the route.
  fs::create_directories(home.path / "src");
  std::ofstream(home.path / "src/index.html") << "second page";
  ASSERT_EQ(std::system(("tar -czf " + web.Path("html/ui.tgz") + " -C " + (home.path / "src").string() + " index.html").c_str()), 0);
  home.Write("config.yaml", config("dash", "ui.tgz"));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(Curl(base + "/ui/"), "first page");  // not empty: the apply leaves it
  EXPECT_EQ(Curl("-X POST " + base + "/upgrade/ui"), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Curl(base + "/ui/"), "second page");
  // An error page fails with the old dashboard in place.
  home.Write("config.yaml", config("dash", "missing.zip"));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(Curl("-w ' %{http_code}' -X POST " + base + "/upgrade/ui"),
            "{\"message\":\"can't extract compressed file: unknown or unsupported file type\"}\n 500");
  EXPECT_EQ(Curl(base + "/ui/"), "second page");
  // The home folder itself is never emptied.
  home.Write("config.yaml", config(home.path.string(), "ui.zip"));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  const std::string refused = Curl("-w ' %{http_code}' -X POST " + base + "/upgrade/ui");
  EXPECT_NE(refused.find("holds the home folder"), std::string::npos) << refused;
  EXPECT_TRUE(fs::exists(home.path / "config.yaml"));
}

// An SNTP responder on [::1]:PORT whose clock runs 2 s ahead (python's standard library).
constexpr const char* kResponder = R"PY(
import socket, struct, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::1", int(sys.argv[1])))
s.settimeout(60)
while True:
    d, a = s.recvfrom(512)
    if len(d) < 48:
        continue
    t = time.time() + 2 + 2208988800
    ts = struct.pack(">II", int(t), int((t % 1) * 2**32))
    s.sendto(bytes([0x24, 2, 0, 0]) + bytes(20) + d[40:48] + ts + ts, a)
)PY";

bool WaitFor(const core_process::Core& proc, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (proc.Out().find(text) != std::string::npos || proc.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(UpgradeOnTheCore, TimeServiceFromConfiguration) {
  Home home("ntp-core");
  home.Write("responder.py", kResponder);
  const uint16_t port = core::network::testing::FreeLoopbackPort();
  core::testsupport::Child responder({"python3", (home.path / "responder.py").string(), Port(port)});
  const uint16_t mixed = core::network::testing::FreeLoopbackPort();
  const std::string base = "mixed-port: " + Port(mixed) + "\n";
  home.Write("config.yaml", base + "ntp:\n  enable: true\n  server: \"::1\"\n  port: " + Port(port) +
                                "\n  interval: 30\n");
  Link link("n");
  ASSERT_TRUE(link.Start(home.path, mixed));
  EXPECT_TRUE(WaitFor(link.proc, "NTP service start, sync system time is false")) << link.proc.Out();
  EXPECT_TRUE(WaitFor(link.proc, "System clock is behind NTP time by ")) << link.proc.Out();
  home.Write("config.yaml", base);
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_TRUE(WaitFor(link.proc, "NTP service stop")) << link.proc.Out();
}

}  // namespace upgrade_test
