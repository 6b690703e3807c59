// The time service against chronyd. Two network namespaces joined by a veth pair:
// chronyd serves in one ("local stratum 8", no command port, -x so that it never
// touches the clock, under a bounding set without CAP_SYS_TIME); this binary runs
// again in the other, also without CAP_SYS_TIME, as the client. The client asks for
// "write-to-system", so the one refused write is logged and the machine's clock is
// never changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log/log.h"
#include "core/ntp/ntp.h"
#include "core/ntp/service/service.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace core::ntp {
namespace {

namespace fs = std::filesystem;
using testsupport::Sh;
using testsupport::ShOut;
using namespace std::chrono_literals;

std::string Self() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The client half: runs only when the parent starts it inside the client namespace.
TEST(ChronyPeer, Client) {
  const char* peer = std::getenv("NTP_TEST_PEER");
  if (peer == nullptr) GTEST_SKIP() << "started by ChronyPeer.ServesTime";
  auto sub = log::Subscribe();
  ReCreateNTPService(peer, 60, "", nullptr, true);
  std::vector<std::string> seen;
  int writes = 0;
  bool failed = false;
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end && writes == 0) {
    auto ev = sub->TryReceive();
    if (!ev) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    seen.push_back(ev->Payload);
    if (ev->Payload.rfind("Write time to system: ", 0) == 0) ++writes;
    if (ev->Payload.rfind("Sync time failed: ", 0) == 0) failed = true;
  }
  // The write comes only after a successful update.
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(failed);
  for (const auto& l : seen) std::printf("log: %s\n", l.c_str());
  EXPECT_LT(std::chrono::abs(GetOffset()), clock::Duration(1s));
  ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_EQ(GetOffset().count(), 0);
  log::UnSubscribe(sub);
}

TEST(ChronyPeer, ServesTime) {
  if (std::getenv("NTP_TEST_PEER") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (::access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chrony is not installed";
  if (!testsupport::Have("capsh")) GTEST_SKIP() << "capsh is not installed";
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string srv = "ntps" + id, cli = "ntpc" + id;
  const fs::path dir = fs::temp_directory_path() / ("chrony-test-" + id);
  fs::create_directories(dir);
  struct Cleanup {
    std::string srv, cli;
    fs::path dir;
    ~Cleanup() {
      Sh("ip netns del " + srv);
      Sh("ip netns del " + cli);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{srv, cli, dir};
  ASSERT_TRUE(Sh("ip netns add " + srv) && Sh("ip netns add " + cli));
  ASSERT_TRUE(Sh("ip link add v" + srv + " netns " + srv + " type veth peer name v" + cli + " netns " + cli));
  ASSERT_TRUE(Sh("ip -n " + srv + " addr add 10.123.45.1/30 dev v" + srv) &&
              Sh("ip -n " + cli + " addr add 10.123.45.2/30 dev v" + cli));
  ASSERT_TRUE(Sh("ip -n " + srv + " link set v" + srv + " up") && Sh("ip -n " + cli + " link set v" + cli + " up") &&
              Sh("ip -n " + srv + " link set lo up") && Sh("ip -n " + cli + " link set lo up"));
  std::ofstream(dir / "chrony.conf") << "local stratum 8\n"
                                     << "allow 10.123.45.0/30\n"
                                     << "bindaddress 10.123.45.1\n"
                                     << "cmdport 0\n"
                                     << "pidfile " << (dir / "chronyd.pid").string() << "\n"
                                     << "driftfile " << (dir / "drift").string() << "\n";
  testsupport::Child chronyd({"ip", "netns", "exec", srv, "capsh", "--drop=cap_sys_time", "--", "-c",
                              "exec /usr/sbin/chronyd -x -d -f " + (dir / "chrony.conf").string() + " > " +
                                  (dir / "chronyd.log").string() + " 2>&1"});
  // chronyd answers once its socket is bound; give it a moment.
  for (int i = 0; i < 100 && ShOut("ip netns exec " + srv + " ss -Huln 'sport = :123'").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(ShOut("ip netns exec " + srv + " ss -Huln 'sport = :123'").empty()) << ShOut("cat " + (dir / "chronyd.log").string());
  const std::string out = ShOut("NTP_TEST_PEER=10.123.45.1:123 ip netns exec " + cli +
                                " capsh --drop=cap_sys_time -- -c '" + Self() +
                                " --gtest_filter=ChronyPeer.Client 2>&1; echo exit=$?'");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out << "\nchronyd:\n" << ShOut("cat " + (dir / "chronyd.log").string());
  EXPECT_NE(out.find("log: Write time to system: "), std::string::npos) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace core::ntp

