// The restart and dashboard routes of the real core: POST /restart answers before the
// process ends and the successor reconnects on the same pipe path with the cache file
// at once usable; the dashboard is installed by the apply from nginx in a network
// namespace and replaced by POST /upgrade/ui, archives that climb out, links, an error
// page and a bomb leave it as it was, and a dashboard folder at the home folder is refused. Also the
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
#include "tests/dialer/netns.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace upgrade_test {

using core_process::Home;
using core_process::Link;
using core::testsupport::ShOut;
using core::netnstest::Netns;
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

// The dashboard's archives, made by python's zipfile and tarfile: a zip whose only
// top-level entry is a folder, a tar.gz, an entry that climbs out, a symbolic and a
// hard link out of the folder, and a zip bomb of 257 MiB of zeros (about 250 KiB).
constexpr const char* kArchives = R"PY(
import io, sys, tarfile, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + "/ui.zip", "w") as z:
    z.writestr("dash-gh-pages/index.html", "first page")
def tgz(name, members):
    with tarfile.open(d + "/" + name, "w:gz") as t:
        for m, body in members:
            if body is not None:
                m.size = len(body)
            t.addfile(m, io.BytesIO(body) if body is not None else None)
def reg(name):
    return tarfile.TarInfo(name)
def link(name, kind, to):
    m = tarfile.TarInfo(name)
    m.type = kind
    m.linkname = to
    return m
tgz("ui.tgz", [(reg("index.html"), b"second page")])
with zipfile.ZipFile(d + "/evil.zip", "w") as z:
    z.writestr("index.html", "evil page")
    z.writestr("../evil", "pwned")
tgz("links.tgz", [(reg("index.html"), b"linked page"), (link("out", tarfile.SYMTYPE, "/etc/passwd"), None),
                  (link("hard", tarfile.LNKTYPE, "/etc/passwd"), None), (link("up", tarfile.SYMTYPE, "../.."), None)])
with zipfile.ZipFile(d + "/bomb.zip", "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("zeros", "w", force_zip64=True) as f:
        block = bytes(1 << 20)
        for _ in range(257):
            f.write(block)
)PY";

// nginx serves the archives at 10.78.0.1 in a namespace of its own; the core runs in a
// second one joined to it by a veth pair, and curl reaches its controller there.
TEST(UpgradeOnTheCore, DashboardFromNginx) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!core::testsupport::Have("curl") || !core::testsupport::Nginx::Installed()) GTEST_SKIP() << "curl or nginx missing";
  Netns server, client;
  ASSERT_TRUE(server.ok() && client.ok());
  const std::string vs = core::netnstest::Unique("uis"), vc = core::netnstest::Unique("uic");
  ASSERT_TRUE(core::netnstest::Veth(server, vs, client, vc));
  ASSERT_TRUE(server.Run("ip addr add 10.78.0.1/24 dev " + vs) && client.Run("ip addr add 10.78.0.2/24 dev " + vc));
  core::testsupport::Nginx web;
  Home home("ui-core");
  home.Write("archives.py", kArchives);
  ASSERT_EQ(std::system(("python3 " + (home.path / "archives.py").string() + " " + web.Path("html")).c_str()), 0);
  ASSERT_TRUE(web.Start("server { listen 10.78.0.1:80; root " + web.Path("html") + "; }\n", "$connection $request_uri",
                        {"ip", "netns", "exec", server.name()}));
  auto inClient = [&](const std::string& args) { return ShOut(client.Exec("curl -s -m 20 " + args + " 2>&1")); };
  std::string probe;
  for (int i = 0; i < 100 && probe != "200"; ++i) {
    probe = inClient("-o /dev/null -w '%{http_code}' http://10.78.0.1/ui.zip");
    if (probe != "200") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(probe, "200") << "nginx in " << server.name();

  const uint16_t api = core::network::testing::FreeLoopbackPort();
  auto config = [&](const std::string& ui, const std::string& file) {
    return "external-controller: 127.0.0.1:" + Port(api) + "\nexternal-ui: " + ui +
           "\nexternal-ui-url: http://10.78.0.1/" + file + "\n";
  };
  home.Write("config.yaml", config("dash", "ui.zip"));
  Link link("u", {"/usr/sbin/ip", "netns", "exec", client.name()});
  ASSERT_TRUE(link.Accept()) << link.proc.Err();
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})") << link.proc.Err();
  const std::string base = "http://127.0.0.1:" + Port(api);
  std::string first;
  for (int i = 0; i < 100 && first != "first page"; ++i) {
    first = inClient(base + "/ui/");
    if (first != "first page") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first, "first page") << link.proc.Err();
  auto upgrade = [&](const std::string& file) {
    home.Write("config.yaml", config("dash", file));
    EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
    return inClient("-w ' %{http_code}' -X POST " + base + "/upgrade/ui");
  };
  const fs::path dash = home.path / "dash";
  // The apply leaves a dashboard that is there; the route replaces it with the tar.gz.
  EXPECT_EQ(upgrade("ui.tgz"), "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(inClient(base + "/ui/"), "second page");
  // An entry that climbs out fails before anything replaces the dashboard.
  const std::string evil = upgrade("evil.zip");
  EXPECT_NE(evil.find("{\"message\":\"can't extract compressed file: invalid file path: "), std::string::npos) << evil;
  EXPECT_NE(evil.find(" 500"), std::string::npos) << evil;
  EXPECT_EQ(inClient(base + "/ui/"), "second page");
  EXPECT_FALSE(fs::exists(home.path / "evil"));
  EXPECT_FALSE(fs::exists(home.path.parent_path() / "evil"));
  // Links, symbolic or hard, are skipped: the page installs without them.
  EXPECT_EQ(upgrade("links.tgz"), "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(inClient(base + "/ui/"), "linked page");
  for (const char* name : {"out", "hard", "up"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dash / name))) << name;
    EXPECT_EQ(inClient("-o /dev/null -w '%{http_code}' " + base + "/ui/" + name), "404") << name;
  }
  // nginx's error page is no archive.
  EXPECT_EQ(upgrade("missing.zip"),
            "{\"message\":\"can't extract compressed file: unknown or unsupported file type\"}\n 500");
  // The bomb stops at the unpacked cap of 256 MiB, with the old dashboard in place and
  // no temporary folder left.
  EXPECT_EQ(upgrade("bomb.zip"),
            "{\"message\":\"can't extract compressed file: unpacked content exceeds 268435456 bytes\"}\n 500");
  EXPECT_EQ(inClient(base + "/ui/"), "linked page");
  for (const auto& e : fs::directory_iterator(home.path)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // The home folder itself is never emptied, and nothing is fetched for it.
  const size_t fetched = web.AccessLog(0).size();
  home.Write("config.yaml", config(home.path.string(), "ui.zip"));
  EXPECT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  const std::string refused = inClient("-w ' %{http_code}' -X POST " + base + "/upgrade/ui");
  EXPECT_NE(refused.find("holds the home folder"), std::string::npos) << refused;
  EXPECT_NE(refused.find(" 500"), std::string::npos) << refused;
  EXPECT_TRUE(fs::exists(home.path / "config.yaml"));
  EXPECT_EQ(web.AccessLog(0).size(), fetched);
  EXPECT_EQ(link.Close(), 0) << link.proc.Err();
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
