// The TUN inbound of the real core with the "system" stack, in two network
// namespaces the test creates: A runs the core (its device "Quorl" with
// automatic routes for B's subnet), B runs nginx and dnsmasq; a veth joins them
// (veth-a 10.9.0.1/24 fd09::1/64, veth-b 10.9.0.2/24 10.9.0.3/24 fd09::2/64).
// curl, wget, dig, kdig, ping, socat and python in A never know of a proxy:
// the device captures their traffic.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <regex>

#include "tests/core/core_process.h"
#include "tests/dialer/netns.h"

namespace {

using namespace core_process;
using core::netnstest::Netns;
using core::netnstest::Process;
using core::netnstest::TempDir;
using core::testsupport::Have;
using core::testsupport::Sh;
using core::testsupport::ShOut;

// Whether this kernel gives TUN devices (inside a namespace of our own, so no
// device of the host's is touched).
bool KernelHasTun() {
  Netns ns;
  if (!ns.ok()) return false;
  return Sh(ns.Exec("ip tuntap add dev tunprobe mode tun")) && Sh(ns.Exec("ip tuntap del dev tunprobe mode tun"));
}

std::string SkipReason() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "this kernel has no /dev/net/tun";
  for (const char* p : {"nginx", "dnsmasq", "dig", "curl", "ping", "socat", "sha256sum"})
    if (!Have(p)) return std::string(p) + " is not installed";
  if (!KernelHasTun()) return "this kernel gives no TUN device";
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kDns = "dns:\n  enable: true\n  nameserver: ['10.9.0.2:5353']\n";

// The two namespaces with their peers and the core in A.
class Bed {
 public:
  // `started`: the line that says the device is up.
  explicit Bed(const std::string& tunSection, const std::string& dnsSection = kDns,
               std::string started = "[TUN] Tun adapter listening at: ")
      : home_("tun-e2e"), started_(std::move(started)) {
    ::signal(SIGPIPE, SIG_IGN);  // a core that died fails the test; it does not end it
    ok_ = a_.ok() && b_.ok() && core::netnstest::Veth(a_, "veth-a", b_, "veth-b") &&
          a_.Run("ip addr add 10.9.0.1/24 dev veth-a") && b_.Run("ip addr add 10.9.0.2/24 dev veth-b") &&
          b_.Run("ip addr add 10.9.0.3/24 dev veth-b") && a_.Run("ip addr add fd09::1/64 dev veth-a nodad") &&
          b_.Run("ip addr add fd09::2/64 dev veth-b nodad") && a_.Run("ip route add default via 10.9.0.2 dev veth-a");
    if (!ok_) return;
    const std::string d = dir_.path();
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
                                     << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
                                     << "http { access_log off; server { listen 10.9.0.2:8080; listen 10.9.0.3:8080;"
                                     << " listen [fd09::2]:8080; root " << d << "/www; } }\n";
    Sh("mkdir -p " + d + "/www");
    Sh("sh -c 'head -c 64M /dev/urandom > " + d + "/www/big'");  // Sh sends the outer stdout to /dev/null
    std::ofstream(d + "/www/small") << "small\n";
    sha_ = ShOut("sha256sum < " + d + "/www/big");
    ok_ = std::filesystem::file_size(d + "/www/big") == 64u << 20;
    nginx_ = std::make_unique<Process>(b_.Exec("nginx -p " + d + " -c " + d + "/nginx.conf"));
    std::string txt;
    for (int i = 0; i < 15; ++i) txt += " --txt-record=big.test," + std::string(200, 'x') + std::to_string(i);
    dnsmasq_ = std::make_unique<Process>(
        b_.Exec("dnsmasq --no-daemon --conf-file=/dev/null --user=root --listen-address=10.9.0.2 --bind-interfaces"
                " --port=5353 --no-resolv --no-hosts --address=/b.test/10.9.0.2" + txt + " --log-facility=" + d +
                "/dnsmasq.log"));
    home_.Write("config.yaml", "mixed-port: " + std::to_string(core::network::testing::FreeLoopbackPort()) +
                                   "\nlog-level: debug\n" + dnsSection + "tun:\n" + tunSection + "rules:\n  - MATCH,DIRECT\n");
    // nginx and dnsmasq answer before the core starts.
    for (int i = 0; i < 200 && !Sh(b_.Exec("curl -sf http://10.9.0.2:8080/small")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Start();
  }
  ~Bed() {
    // A failed test shows the core's last lines (a core that died ends there).
    if (::testing::Test::HasFailure() && core_) {
      std::string log = Log();
      size_t at = log.size();
      for (int lines = 0; lines < 40 && at > 0; ++lines) at = log.rfind('\n', at - 1);
      std::cerr << "the core's last lines:\n" << log.substr(at == std::string::npos ? 0 : at) << "\n";
    }
    core_.reset();
  }

  void Start() {
    core_ = std::make_unique<Core>(std::vector<std::string>{"netns", "exec", a_.name(), CORE_PATH, app_.path}, "/usr/sbin/ip");
    ok_ = ok_ && app_.Accept();
    ok_ = ok_ && Call("initGorsel", core::json::QuoteString(R"({"home-dir":")" + home_.path.string() + R"("})"))
                         .find(R"("data":true,"code":0)") != std::string::npos;
    ok_ = ok_ && Call("setupConfig", R"("{}")").find(R"("code":0)") != std::string::npos;
    ok_ = ok_ && Call("startListener", "null").find(R"("data":true,"code":0)") != std::string::npos;
    ok_ = ok_ && WaitLog(started_);
  }
  // Ends the core with a signal, as a service manager would; its exit code.
  int Signal(int sig) {
    ::kill(core_->pid, sig);
    int code = core_->Wait();
    if (app_.conn >= 0) ::close(app_.conn);
    app_.conn = -1;
    return code;
  }

  std::string Call(const std::string& method, const std::string& data) {
    std::string id = "tun" + std::to_string(n_++);
    app_.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    return ReplyTo(app_.conn, id);
  }
  bool WaitLog(const std::string& text, size_t times = 1) {
    for (int i = 0; i < 300; ++i) {
      if (Count(Log(), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return core_->Out() + core_->Err(); }
  // The log lines matching a pattern.
  std::string Grep(const std::string& pattern) const {
    std::string out, line;
    std::istringstream in(Log());
    std::regex re(pattern);
    while (std::getline(in, line))
      if (std::regex_search(line, re)) out += line + "\n";
    return out;
  }
  std::string InA(const std::string& cmd) const { return ShOut(a_.Exec(cmd)); }
  const Netns& a() const { return a_; }
  std::unique_ptr<Process> InB(const std::string& cmd) const { return std::make_unique<Process>(b_.Exec(cmd)); }
  bool ok() const { return ok_; }
  const std::string& sha() const { return sha_; }
  void WriteConfig(const std::string& tunSection) const {
    home_.Write("config.yaml", "mixed-port: " + std::to_string(core::network::testing::FreeLoopbackPort()) +
                                   "\nlog-level: debug\n" + kDns + "tun:\n" + tunSection + "rules:\n  - MATCH,DIRECT\n");
  }
  std::string Rules() const { return ShOut(a_.Exec("ip rule")) + ShOut(a_.Exec("ip -6 rule")); }

 private:
  Netns a_, b_;
  TempDir dir_;
  Home home_;
  AppSocket app_;
  std::unique_ptr<Process> nginx_, dnsmasq_;
  std::unique_ptr<Core> core_;
  std::string sha_;
  std::string started_;
  bool ok_ = false;
  int n_ = 0;
};

const char* kTun =
    "  enable: true\n  stack: system\n  auto-route: true\n  auto-detect-interface: true\n"
    "  route-address: [10.9.0.0/24, fd09::/64]\n  route-exclude-address: [10.9.0.3/32]\n"
    "  exclude-uid: [4242]\n  inet6-address: [fdfe:dcba:9876::1/126]\n  dns-hijack: ['any:53']\n";

TEST(Tun, SystemStackCarriesStreamsDatagramsDnsAndPings) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed(kTun);
  ASSERT_TRUE(bed.ok()) << bed.Log();

  // Rules and table 2022 while it runs: exclusions to main first, then the device's table.
  std::string rules = bed.Rules();
  EXPECT_NE(rules.find("9000:\tfrom all to 10.9.0.3 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9000:\tfrom all uidrange 4242-4242 lookup main"), std::string::npos) << rules;
  EXPECT_EQ(Count(rules, "9001:\tfrom all lookup 2022"), 2u) << rules;
  EXPECT_NE(bed.InA("ip route show table 2022").find("10.9.0.0/24 dev Quorl"), std::string::npos);
  EXPECT_NE(bed.InA("ip -6 route show table 2022").find("fd09::/64 dev Quorl"), std::string::npos);

  // 64 MiB over IPv4 and IPv6 through the device, byte for byte.
  auto rx = [&] { return std::stoull("0" + bed.InA("cat /sys/class/net/Quorl/statistics/rx_bytes")); };
  const auto rxBefore = rx();
  EXPECT_EQ(bed.InA("curl -sf --max-time 60 http://10.9.0.2:8080/big | sha256sum"), bed.sha());
  EXPECT_EQ(bed.InA("curl -sf --max-time 60 'http://[fd09::2]:8080/big' | sha256sum"), bed.sha());
  if (Have("wget")) {
    EXPECT_EQ(bed.InA("wget -q -T 60 -O - http://10.9.0.2:8080/big | sha256sum"), bed.sha());
  }
  EXPECT_GT(rx() - rxBefore, 2ull * 64 * 1024 * 1024) << rxBefore << "\n" << bed.InA("ip -s link show Quorl") << bed.Grep("TUN\\]|8080|Process");
  EXPECT_TRUE(bed.WaitLog("--> 10.9.0.2:8080 match Match using DIRECT"));
  EXPECT_TRUE(bed.WaitLog("--> [fd09::2]:8080 match Match using DIRECT"));

  // The excluded prefix and the excluded user bypass the device.
  const size_t seen = Count(bed.Log(), "--> 10.9.0.2:8080 match");
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.3:8080/small"), "small\n");
  EXPECT_EQ(bed.InA("setpriv --reuid=4242 --regid=4242 --clear-groups curl -sf --max-time 10 http://10.9.0.2:8080/small"),
            "small\n");
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");  // this one is seen
  EXPECT_TRUE(bed.WaitLog("--> 10.9.0.2:8080 match", seen + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count(bed.Log(), "--> 10.9.0.2:8080 match"), seen + 1);
  EXPECT_EQ(Count(bed.Log(), "--> 10.9.0.3:8080"), 0u);

  // DNS to the device's address, over UDP and TCP, answered by the core.
  const std::string dig = "dig +short +time=3 +tries=1 ";
  EXPECT_EQ(bed.InA(dig + "@198.18.0.2 b.test"), "10.9.0.2\n");
  EXPECT_EQ(bed.InA(dig + "+tcp @198.18.0.2 b.test"), "10.9.0.2\n");
  if (Have("kdig")) {
    EXPECT_EQ(bed.InA("kdig +short +time=3 +retry=0 @198.18.0.2 b.test"), "10.9.0.2\n");
    EXPECT_EQ(bed.InA("kdig +short +tcp +time=3 +retry=0 @198.18.0.2 b.test"), "10.9.0.2\n");
  }
  EXPECT_TRUE(bed.WaitLog("[DNS] hijack udp:198.18.0.2:53 from 198.18.0.1:"));
  EXPECT_TRUE(bed.WaitLog("[DNS] hijack tcp:198.18.0.2:53"));
  // "any:53": B's port 53 (where nothing listens) is answered by the core; 5353 reaches dnsmasq.
  EXPECT_EQ(bed.InA(dig + "@10.9.0.2 b.test"), "10.9.0.2\n");
  EXPECT_TRUE(bed.WaitLog("[DNS] hijack udp:10.9.0.2:53 from "));
  // Through the tunnel as a plain datagram: a loaded machine may drop one, so dig asks thrice.
  EXPECT_EQ(bed.InA("dig +short +time=3 +tries=3 -p 5353 @10.9.0.2 b.test"), "10.9.0.2\n");
  EXPECT_TRUE(bed.WaitLog(":5353 match Match using DIRECT"));
  // A long answer: truncated within 2048 bytes over UDP, whole over TCP.
  std::string udp = bed.InA("dig +ignore +time=3 +tries=1 @198.18.0.2 big.test TXT");
  std::smatch size;
  ASSERT_TRUE(std::regex_search(udp, size, std::regex("MSG SIZE  rcvd: (\\d+)"))) << udp;
  EXPECT_LE(std::stoi(size[1]), 2048);
  EXPECT_NE(udp.find(" tc "), std::string::npos) << udp;
  EXPECT_NE(bed.InA("dig +tcp +time=3 +tries=1 @198.18.0.2 big.test TXT").find("ANSWER: 15,"), std::string::npos);
  // A garbage datagram gets nothing; the next query on the same socket its answer,
  // from the address that was asked.
  const char* py =
      "import socket,struct\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)\n"
      "s.sendto(b'\\x01\\x02garbage',('198.18.0.2',53))\n"
      "q=struct.pack('>HHHHHH',0x1234,0x0100,1,0,0,0)+b'\\x01b\\x04test\\x00'+struct.pack('>HH',1,1)\n"
      "s.sendto(q,('198.18.0.2',53))\n"
      "d,a=s.recvfrom(4096); print(a[0], a[1], d[:2].hex())\n";
  std::ofstream("/tmp/tun-e2e-" + std::to_string(::getpid()) + ".py") << py;
  EXPECT_EQ(bed.InA("python3 /tmp/tun-e2e-" + std::to_string(::getpid()) + ".py"), "198.18.0.2 53 1234\n");
  std::filesystem::remove("/tmp/tun-e2e-" + std::to_string(::getpid()) + ".py");

  // Pings: the device's own subnet is answered here (nothing leaves on the veth),
  // B is relayed directly.
  std::string captured;
  bool tshark = Have("tshark");
  std::thread capture;
  if (tshark) {
    capture = std::thread([&] { captured = bed.InA("timeout -k 5 6 tshark -l -n -i veth-a -f icmp -a duration:4 2>/dev/null"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_NE(bed.InA("ping -c 2 -W 2 198.18.0.2").find("2 received"), std::string::npos);
  if (tshark) {
    capture.join();
    EXPECT_EQ(captured, "");
  }
  EXPECT_TRUE(bed.WaitLog("[ICMP] icmp 198.18.0.1 --> 198.18.0.2 using fake ping echo"));
  std::string relayed = bed.InA("ping -c 2 -W 2 10.9.0.2");
  EXPECT_NE(relayed.find("2 received"), std::string::npos) << relayed;
  EXPECT_EQ(relayed.find("duplicates"), std::string::npos) << relayed;
  EXPECT_TRUE(bed.WaitLog("[ICMP] icmp 198.18.0.1 --> 10.9.0.2 using DIRECT"));
  EXPECT_NE(bed.InA("ping -6 -c 2 -W 2 fd09::2").find("2 received"), std::string::npos);

  // A UDP echo (socat in B) through the tunnel.
  auto echo = bed.InB("socat -T 3 UDP-LISTEN:7777,bind=10.9.0.2,reuseaddr,fork PIPE");
  std::string back;
  for (int i = 0; i < 20 && back != "hello\n"; ++i) {
    back = bed.InA("sh -c 'echo hello | socat -t 2 - UDP:10.9.0.2:7777'");
    if (back != "hello\n") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(back, "hello\n");
  EXPECT_TRUE(bed.WaitLog(":7777 match Match using DIRECT")) << bed.Log();

  // The monitor sees the default route go and come back.
  ASSERT_TRUE(bed.a().Run("ip route del default"));
  EXPECT_TRUE(bed.WaitLog("[TUN] default interface lost by monitor"));
  ASSERT_TRUE(bed.a().Run("ip route add default via 10.9.0.2 dev veth-a"));
  EXPECT_TRUE(bed.WaitLog("[TUN] default interface changed by monitor, => veth-a"));

  // stopListener takes the device, its rules and its table down.
  EXPECT_NE(bed.Call("stopListener", "null").find(R"("code":0)"), std::string::npos);
  rules = bed.Rules();
  EXPECT_EQ(rules.find("900"), std::string::npos) << rules;
  EXPECT_EQ(bed.InA("ip route show table 2022"), "");
  EXPECT_EQ(bed.InA("ip link show Quorl 2>&1").find("state"), std::string::npos);
}

// The system stack reads its device over a queue per runtime thread (the core's
// threads follow its CPUs: at least two, and at most 16 queues); "mixed" keeps one
// queue, as its UDP runs on the project's own stack, whose replies do not follow a
// flow's queue (the kernel would move the flow, and two readers would take it). Streams opened many at once over both families spread
// over the queues; each one completes, and a 64 MiB download beside them
// arrives byte for byte.
TEST(Tun, SystemStackReadsAQueuePerThread) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const size_t want = std::min<size_t>(16, std::max<size_t>(2, static_cast<size_t>(CPU_COUNT(&cpus))));
  for (const char* stack : {"system", "mixed"}) {
    SCOPED_TRACE(stack);
    std::string tun = kTun;
    tun.replace(tun.find("stack: system"), 13, std::string("stack: ") + stack);
    Bed bed(tun);
    ASSERT_TRUE(bed.ok()) << bed.Log();
    std::string link = bed.InA("ip -d link show Quorl");
    if (std::string_view(stack) == "system") {
      EXPECT_NE(link.find("multi_queue numqueues " + std::to_string(want) + " "), std::string::npos) << link;
    } else {
      EXPECT_EQ(link.find("multi_queue"), std::string::npos) << link;
    }
    std::string out = bed.InA(
        "sh -c 'f=$(mktemp); curl -sf --max-time 60 http://10.9.0.2:8080/big | sha256sum > $f & "
        "seq 64 | xargs -P 32 -I{} curl -sf --max-time 10 http://10.9.0.2:8080/small; "
        "seq 64 | xargs -P 32 -I{} curl -sf --max-time 10 \"http://[fd09::2]:8080/small\"; wait; cat $f; rm -f $f'");
    EXPECT_EQ(Count(out, "small\n"), 128u) << bed.Grep("TUN\\]");
    EXPECT_NE(out.find(bed.sha()), std::string::npos) << out;
  }
}

TEST(Tun, PingsStayLocalWhenForwardingIsOffAndDnsFailsWithoutAService) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed(std::string(kTun) + "  disable-icmp-forwarding: true\n", "dns:\n  enable: false\n");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_NE(bed.InA("ping -c 1 -W 2 10.9.0.2").find("1 received"), std::string::npos);
  EXPECT_TRUE(bed.WaitLog("[ICMP] icmp 198.18.0.1 --> 10.9.0.2 using fake ping echo"));
  EXPECT_EQ(Count(bed.Log(), "using DIRECT"), 0u);
  std::string answer = bed.InA("dig +time=3 +tries=1 @198.18.0.2 b.test");
  EXPECT_NE(answer.find("status: SERVFAIL"), std::string::npos) << answer;
}

TEST(Tun, SignalsTakeTheRulesDownAndAKilledCoresRulesGoAtTheNextStart) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed(kTun);
  ASSERT_TRUE(bed.ok()) << bed.Log();
  ASSERT_NE(bed.Rules().find("9001:"), std::string::npos);
  // The same record with its routes in another order keeps the device; another MTU re-creates it.
  std::string reordered = kTun;
  reordered.replace(reordered.find("[10.9.0.0/24, fd09::/64]"), 24, "[fd09::/64, 10.9.0.0/24]");
  bed.WriteConfig(reordered);
  EXPECT_NE(bed.Call("setupConfig", R"("{}")").find(R"("code":0)"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(bed.Log(), "[TUN] Tun adapter listening at: "), 1u) << bed.Grep("TUN");
  bed.WriteConfig(std::string(kTun) + "  mtu: 1500\n");
  EXPECT_NE(bed.Call("setupConfig", R"("{}")").find(R"("code":0)"), std::string::npos);
  EXPECT_TRUE(bed.WaitLog("mtu: 1500, auto route: true")) << bed.Grep("TUN");
  EXPECT_NE(bed.InA("ip link show Quorl").find("mtu 1500"), std::string::npos);
  // SIGKILL leaves the rules behind (the device goes with the process).
  bed.Signal(SIGKILL);
  EXPECT_EQ(Count(bed.Rules(), "9001:\tfrom all lookup 2022"), 2u) << bed.Rules();
  bed.Start();
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_TRUE(bed.WaitLog("[TUN] removed 5 stale rules of table 2022 left by an earlier run")) << bed.Grep("TUN");
  EXPECT_EQ(Count(bed.Rules(), "9001:\tfrom all lookup 2022"), 2u) << bed.Rules();  // its own, once
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");
  // SIGTERM closes the device and removes the rules before the process ends.
  EXPECT_EQ(bed.Signal(SIGTERM), 0);
  std::string rules = bed.Rules();
  EXPECT_EQ(rules.find("900"), std::string::npos) << rules;
  EXPECT_EQ(bed.InA("ip route show table 2022"), "");
}

// "gso": the device hands over whole TCP segments behind a virtio-net header and
// takes them back the same way; "updateConfig" with a changed "tun" object
// re-creates the device, and one without "enable" takes it down.
TEST(Tun, OffloadedSegmentsAndUpdateConfigReCreatesTheDevice) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed(std::string(kTun) + "  mtu: 1500\n  gso: true\n  gso-max-size: 32768\n");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_NE(bed.InA("ip -d link show Quorl").find("gso_max_size 32768"), std::string::npos)
      << bed.InA("ip -d link show Quorl");
  auto counter = [&](const char* name) {
    return std::stoull("0" + bed.InA(std::string("cat /sys/class/net/Quorl/statistics/") + name));
  };
  const auto bytes = counter("tx_bytes"), packets = counter("tx_packets");
  EXPECT_EQ(bed.InA("curl -sf --max-time 60 http://10.9.0.2:8080/big | sha256sum"), bed.sha());
  EXPECT_EQ(bed.InA("curl -sf --max-time 60 'http://[fd09::2]:8080/big' | sha256sum"), bed.sha());
  // What the kernel sent into the device came in segments larger than the link's
  // MTU: only an offloading device gets those.
  const auto sentBytes = counter("tx_bytes") - bytes, sentPackets = counter("tx_packets") - packets;
  ASSERT_GT(sentPackets, 0u);
  EXPECT_GT(sentBytes / sentPackets, 1500u) << sentBytes << " bytes in " << sentPackets << " packets";
  EXPECT_EQ(Count(bed.Log(), "[TUN] Tun adapter listening at: "), 1u);

  // The routes change: a new device with only the IPv4 route.
  const std::string update = R"({"enable":true,"device":"Quorl","stack":"system","dns-hijack":["any:53"],)"
                             R"("auto-route":true,"route-address":["10.9.0.0/24"]})";
  EXPECT_NE(bed.Call("updateConfig", core::json::QuoteString(R"({"tun":)" + update + "}")).find(R"("code":0)"),
            std::string::npos);
  EXPECT_TRUE(bed.WaitLog("[TUN] Tun adapter listening at: ", 2)) << bed.Grep("TUN");
  EXPECT_NE(bed.InA("ip route show table 2022").find("10.9.0.0/24 dev Quorl"), std::string::npos);
  EXPECT_EQ(bed.InA("ip -6 route show table 2022").find("fd09::/64"), std::string::npos);
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");
  // A "tun" object without "enable" turns the device off, with its rules.
  const std::string off = R"({"device":"Quorl","stack":"system","dns-hijack":[],"auto-route":true,"route-address":[]})";
  EXPECT_NE(bed.Call("updateConfig", core::json::QuoteString(R"({"tun":)" + off + "}")).find(R"("code":0)"),
            std::string::npos);
  EXPECT_TRUE(core::testsupport::WaitUntil([&] { return bed.InA("ip link show Quorl 2>&1").find("state") == std::string::npos; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(20)));
  EXPECT_EQ(bed.Rules().find("900"), std::string::npos) << bed.Rules();
  EXPECT_EQ(Count(bed.Log(), "[TUN] Tun adapter listening at: "), 2u);
}

// A named "tun" entry of "listeners": its own device on the same TUN layer,
// reconciled like the other named inbounds (kept, restarted, closed).
TEST(Tun, NamedTunEntryCarriesStreamsAndIsReconciled) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string entry =
      "listeners:\n  - name: tun-in\n    type: tun\n    stack: system\n    device: Quorl\n"
      "    auto-route: true\n    auto-detect-interface: true\n    route-address: [10.9.0.0/24]\n"
      "    inet4-address: [198.19.0.1/30]\n";
  const std::string off = "  enable: false\n";
  Bed bed(off + entry, kDns, "Tun[tun-in] proxy listening at: Quorl([198.19.0.1/30],[])");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_EQ(Count(bed.Rules(), "9001:\tfrom all lookup 2022"), 1u) << bed.Rules();
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");
  EXPECT_TRUE(bed.WaitLog("198.19.0.1:")) << bed.Grep("TCP|TUN");
  EXPECT_TRUE(bed.WaitLog("--> 10.9.0.2:8080 match Match using DIRECT"));
  // The hijack list defaults to any:53.
  EXPECT_EQ(bed.InA("dig +short +time=3 +tries=2 @10.9.0.2 b.test"), "10.9.0.2\n");
  const std::string index = bed.InA("cat /sys/class/net/Quorl/ifindex");

  // The same file again keeps the device.
  bed.WriteConfig(off + entry);
  EXPECT_NE(bed.Call("setupConfig", R"("{}")").find(R"("code":0)"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(bed.Log(), "Tun[tun-in] proxy listening at: "), 1u) << bed.Grep("TUN|Tun");
  EXPECT_EQ(bed.InA("cat /sys/class/net/Quorl/ifindex"), index);
  // A changed entry restarts on a new device.
  bed.WriteConfig(off + entry + "    mtu: 1400\n");
  EXPECT_NE(bed.Call("setupConfig", R"("{}")").find(R"("code":0)"), std::string::npos);
  EXPECT_TRUE(bed.WaitLog("Tun[tun-in] proxy listening at: ", 2)) << bed.Grep("TUN|Tun|Listener");
  EXPECT_NE(bed.InA("ip link show Quorl").find("mtu 1400"), std::string::npos);
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");
  // stopListener leaves it running; removing the entry closes it with its rules.
  EXPECT_NE(bed.Call("stopListener", "null").find(R"("code":0)"), std::string::npos);
  EXPECT_NE(bed.InA("ip link show Quorl").find("mtu 1400"), std::string::npos);
  EXPECT_NE(bed.Call("startListener", "null").find(R"("code":0)"), std::string::npos);
  bed.WriteConfig(off);
  EXPECT_NE(bed.Call("setupConfig", R"("{}")").find(R"("code":0)"), std::string::npos);
  EXPECT_TRUE(core::testsupport::WaitUntil([&] { return bed.InA("ip link show Quorl 2>&1").find("state") == std::string::npos; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(20)));
  EXPECT_EQ(bed.Rules().find("900"), std::string::npos) << bed.Rules();
}

}  // namespace
