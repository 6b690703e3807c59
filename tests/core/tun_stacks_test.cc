// The TUN inbound of the real core with the user-space stacks ("gvisor":
// TCP, UDP and ICMP on the core's own stack; "mixed": TCP on the kernel, UDP
// on the core's stack), in two network namespaces the test creates: A runs the
// core (device "Quorl", automatic routes for B's subnet), curl, dig, ping and
// python; B runs nginx, dnsmasq and socat; a veth joins them (10.9.0.1/24 and
// fd09::1/64 in A, 10.9.0.2/24 and fd09::2/64 in B). The clients in A know of
// no proxy: the device captures their traffic, the core relays it directly.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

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

std::string SkipReason() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "this kernel has no /dev/net/tun";
  for (const char* p : {"nginx", "dnsmasq", "dig", "curl", "ping", "socat", "sha256sum", "python3", "tc"})
    if (!Have(p)) return std::string(p) + " is not installed";
  Netns ns;
  if (!ns.ok() || !Sh(ns.Exec("ip tuntap add dev tunprobe mode tun"))) return "this kernel gives no TUN device";
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (up to 20 s) until tshark, its standard error in errFile, says its capture
// started: packets before that go unseen.
// tshark says "Capture started" once its dumpcap listens; dumpcap alone, "Capturing on".
bool CaptureStarted(const std::string& errFile, const std::string& marker = "Capture started") {
  for (int i = 0; i < 1000; ++i) {
    if (ShOut("cat " + errFile + " 2>/dev/null").find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class StackBed {
 public:
  // `general`: more top-level settings for the core's configuration; `tun`: more
  // lines of its "tun" section.
  explicit StackBed(const std::string& stack, const std::string& general = "", const std::string& tun = "")
      : home_("tun-stacks") {
    ok_ = a_.ok() && b_.ok() && core::netnstest::Veth(a_, "veth-a", b_, "veth-b") &&
          a_.Run("ip addr add 10.9.0.1/24 dev veth-a") && b_.Run("ip addr add 10.9.0.2/24 dev veth-b") &&
          a_.Run("ip addr add fd09::1/64 dev veth-a nodad") && b_.Run("ip addr add fd09::2/64 dev veth-b nodad") &&
          a_.Run("ip route add default via 10.9.0.2 dev veth-a");
    if (!ok_) return;
    // Each end knows the other's link address from the start. A datagram that finds
    // the neighbour unresolved waits in its queue, and when the answer comes that
    // queue is sent while the next datagrams already go straight out: a flow's first
    // datagrams reached the echo after later ones, on a loaded machine.
    const std::string macA = ShOut(a_.Exec("cat /sys/class/net/veth-a/address")),
                      macB = ShOut(b_.Exec("cat /sys/class/net/veth-b/address"));
    auto neigh = [](const std::string& addr, const std::string& mac, const std::string& dev) {
      return "ip neigh replace " + addr + " lladdr " + mac.substr(0, mac.find('\n')) + " dev " + dev + " nud permanent";
    };
    ok_ = a_.Run(neigh("10.9.0.2", macB, "veth-a")) && a_.Run(neigh("fd09::2", macB, "veth-a")) &&
          b_.Run(neigh("10.9.0.1", macA, "veth-b")) && b_.Run(neigh("fd09::1", macA, "veth-b"));
    if (!ok_) return;
    const std::string d = dir_.path();
    std::ofstream(d + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
                                     << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
                                     << "http { access_log off; server { listen 10.9.0.2:8080; listen [fd09::2]:8080;"
                                     << " root " << d << "/www; } }\n";
    Sh("mkdir -p " + d + "/www");
    Sh("sh -c 'head -c 64M /dev/urandom > " + d + "/www/big'");
    std::ofstream(d + "/www/small") << "small\n";
    big_ = d + "/www/big";
    sha_ = ShOut("sha256sum < " + big_);
    nginx_ = std::make_unique<Process>(b_.Exec("nginx -p " + d + " -c " + d + "/nginx.conf"));
    dnsmasq_ = std::make_unique<Process>(
        b_.Exec("dnsmasq --no-daemon --conf-file=/dev/null --user=root --listen-address=10.9.0.2 --bind-interfaces"
                " --port=5353 --no-resolv --no-hosts --address=/b.test/10.9.0.2 --log-facility=" + d + "/dnsmasq.log"));
    // Uploads: the hash of what arrived, sent back once the client ended its side.
    sink_ = std::make_unique<Process>(b_.Exec("socat TCP-LISTEN:9000,bind=10.9.0.2,reuseaddr,fork EXEC:sha256sum"));
    udpEcho_ = std::make_unique<Process>(b_.Exec("socat UDP-LISTEN:7777,bind=10.9.0.2,reuseaddr,fork PIPE"));
    // One socket for every peer, each datagram echoed as it comes (in order). A
    // numbered one ("<flow>:<n>") that came after a later one of its peer goes back
    // marked with a "!": a reordering test can then tell the way out from the way back.
    std::ofstream(d + "/echo.py") << "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                     "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<<22)\n"
                                     "s.bind(('10.9.0.2',7778)); top={}\nwhile True:\n  d,a=s.recvfrom(65536)\n"
                                     "  try: n=int(d.split(b':')[1][:5])\n  except Exception: n=-1\n"
                                     "  late=0<=n<top.get(a,-1); top[a]=max(top.get(a,-1),n)\n"
                                     "  s.sendto(d+b'!' if late else d,a)\n";
    orderedEcho_ = std::make_unique<Process>(b_.Exec("python3 " + d + "/echo.py"));
    home_.Write("config.yaml",
                "mixed-port: " + std::to_string(core::network::testing::FreeLoopbackPort()) +
                    "\nlog-level: debug\n" + general + "dns:\n  enable: true\n  nameserver: ['10.9.0.2:5353']\ntun:\n  enable: true\n"
                    "  stack: " + stack + "\n  mtu: 1500\n  auto-route: true\n  auto-detect-interface: true\n"
                    "  route-address: [10.9.0.0/24, fd09::/64]\n  inet6-address: [fdfe:dcba:9876::1/126]\n"
                    "  dns-hijack: ['198.18.0.2:53']\n" + tun + "rules:\n  - MATCH,DIRECT\n");
    for (int i = 0; i < 200 && !Sh(b_.Exec("curl -sf http://10.9.0.2:8080/small")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    core_ = std::make_unique<Core>(std::vector<std::string>{"netns", "exec", a_.name(), CORE_PATH, app_.path},
                                   "/usr/sbin/ip");
    ok_ = ok_ && app_.Accept();
    ok_ = ok_ && Call("initGorsel", core::json::QuoteString(R"({"home-dir":")" + home_.path.string() + R"("})"))
                         .find(R"("data":true,"code":0)") != std::string::npos;
    ok_ = ok_ && Call("setupConfig", R"("{}")").find(R"("code":0)") != std::string::npos;
    ok_ = ok_ && Call("startListener", "null").find(R"("data":true,"code":0)") != std::string::npos;
    ok_ = ok_ && WaitLog("[TUN] Tun adapter listening at: ");
  }
  ~StackBed() { core_.reset(); }

  std::string Call(const std::string& method, const std::string& data) {
    std::string id = "st" + std::to_string(n_++);
    app_.Send(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
    return ReplyTo(app_.conn, id);
  }
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (Count(Log(), text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Log() const { return core_ ? core_->Out() + core_->Err() : ""; }
  std::string InA(const std::string& cmd) const { return ShOut(a_.Exec(cmd)); }
  // The log lines holding `what`.
  std::string Lines(const std::string& what) const {
    std::string out, line;
    std::istringstream in(Log());
    while (std::getline(in, line))
      if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
  }
  bool ok() const { return ok_; }
  const Netns& a() const { return a_; }
  const Netns& b() const { return b_; }
  const std::string& sha() const { return sha_; }
  const std::string& big() const { return big_; }
  std::string Script(const std::string& name, const std::string& text) const {
    std::string p = std::string(dir_.path()) + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  Netns a_, b_;
  TempDir dir_;
  Home home_;
  AppSocket app_;
  std::unique_ptr<Process> nginx_, dnsmasq_, sink_, udpEcho_, orderedEcho_;
  std::unique_ptr<Core> core_;
  std::string sha_, big_;
  bool ok_ = false;
  int n_ = 0;
};

// A UDP datagram of n bytes to the echo in B and back, compared.
const char* kUdpBig =
    "import socket,sys,os\n"
    "n=int(sys.argv[1]); s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(2)\n"
    "m=os.urandom(n)\n"
    "for i in range(5):\n"
    "  s.sendto(m,('10.9.0.2',7777))\n"
    "  try:\n"
    "    d,a=s.recvfrom(70000); print('same' if d==m else 'differs', len(d)); break\n"
    "  except socket.timeout: pass\n";

class TunStacks : public ::testing::TestWithParam<std::string> {};

TEST_P(TunStacks, CarryStreamsDatagramsDnsAndPings) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  StackBed bed(GetParam());
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_TRUE(bed.WaitLog("ip stack: " + std::string(GetParam() == "gvisor" ? "gVisor" : "Mixed")));

  // Pings: answered by the core, a large one through reassembly and fragmentation,
  // and one routed directly. Right after the device comes up an echo may go
  // unanswered, so each is asked up to three times.
  auto ping = [&](const std::string& args) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
      out = bed.InA("ping -c 2 -W 3 " + args);
      if (out.find(" 0 received") == std::string::npos && out.find("received") != std::string::npos) break;
    }
    return out;
  };
  for (const char* args : {"198.18.0.2", "-s 20000 198.18.0.2", "10.9.0.2"}) {
    std::string out = ping(args);
    EXPECT_EQ(out.find(" 0 received"), std::string::npos) << args << "\n" << out << bed.Lines("ICMP");
    EXPECT_NE(out.find("received"), std::string::npos) << out;
  }
  EXPECT_TRUE(bed.WaitLog("[ICMP] icmp 198.18.0.1 --> 198.18.0.2 using fake ping echo"));

  // 64 MiB down over IPv4 and IPv6, and up, byte for byte.
  EXPECT_EQ(bed.InA("curl -sf --max-time 120 http://10.9.0.2:8080/big | sha256sum"), bed.sha());
  EXPECT_EQ(bed.InA("curl -sf --max-time 120 'http://[fd09::2]:8080/big' | sha256sum"), bed.sha());
  EXPECT_EQ(bed.InA("sh -c 'socat -t 60 -T 120 - TCP:10.9.0.2:9000 < " + bed.big() + "'"), bed.sha());
  EXPECT_TRUE(bed.WaitLog("--> 10.9.0.2:8080 match Match using DIRECT"));
  EXPECT_TRUE(bed.WaitLog("--> [fd09::2]:8080 match Match using DIRECT"));

  // DNS: hijacked on both paths, and a plain datagram to dnsmasq through the tunnel.
  const std::string dig = "dig +short +time=3 +tries=2 ";
  EXPECT_EQ(bed.InA(dig + "@198.18.0.2 b.test"), "10.9.0.2\n");
  EXPECT_EQ(bed.InA(dig + "+tcp @198.18.0.2 b.test"), "10.9.0.2\n");
  EXPECT_TRUE(bed.WaitLog("[DNS] hijack udp:198.18.0.2:53 from 198.18.0.1:"));
  EXPECT_TRUE(bed.WaitLog("[DNS] hijack tcp:198.18.0.2:53"));
  // Through the tunnel as a plain datagram: a loaded machine may drop one, so dig asks thrice.
  std::string plain = bed.InA("dig +short +time=3 +tries=3 -p 5353 @10.9.0.2 b.test");
  EXPECT_TRUE(plain.ends_with("10.9.0.2\n")) << plain;

  // Datagrams over the device's MTU (1500) leave fragmented and arrive whole, both ways.
  std::string py = bed.Script("udp.py", kUdpBig);
  EXPECT_EQ(bed.InA("python3 " + py + " 1000"), "same 1000\n");
  EXPECT_EQ(bed.InA("python3 " + py + " 6000"), "same 6000\n");
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://10.9.0.2:8080/small"), "small\n");

}

TEST(TunStacks, GvisorFinishesOverLossAndReordering) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  StackBed bed("gvisor");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  // Loss and reordering on what the kernel hands the device (the stack's inbound side).
  // A kernel without netem gets loss alone (delay and reordering need netem): an
  // nftables rule drops 1 % of the packets at random. It has to drop forwarded
  // packets: a drop on a socket's own way out is no loss to its TCP, which sends
  // the packet again at once, so no hole would reach the stack. The clients then
  // run in a third namespace C, whose traffic A forwards to the device.
  bool netem =
      bed.InA("sh -c 'tc qdisc add dev Quorl root netem loss 1% delay 2ms reorder 10% 2>/dev/null && echo ok'") == "ok\n";
  Netns c;
  auto client = [&](const std::string& cmd) { return netem ? bed.InA(cmd) : ShOut(c.Exec(cmd)); };
  if (!netem) {
    if (!Have("nft")) GTEST_SKIP() << "this kernel has no netem, and nft is not installed";
    ASSERT_TRUE(c.ok() && core::netnstest::Veth(bed.a(), "veth-c", c, "veth-cc") &&
                bed.a().Run("ip addr add 10.8.0.1/24 dev veth-c") && c.Run("ip addr add 10.8.0.2/24 dev veth-cc") &&
                c.Run("ip route add default via 10.8.0.1") && bed.a().Run("sysctl -qw net.ipv4.ip_forward=1"));
    ASSERT_EQ(bed.InA("sh -c \"nft 'add table inet loss; add chain inet loss relay { type filter hook forward priority 0; };"
                      " add rule inet loss relay iifname veth-c oifname Quorl numgen random mod 100 < 1 counter drop'"
                      " && echo ok\""),
              "ok\n");
  }
  std::string captured;
  std::thread capture;
  bool tshark = Have("tshark");
  const std::string pidFile = bed.Script("capture.pid", ""), errFile = bed.Script("capture.err", "");
  if (tshark) {
    capture = std::thread([&] {
      captured = bed.InA("sh -c \"echo \\$\\$ > " + pidFile + "; exec timeout -k 60 60 tshark -l -n -i Quorl -f 'tcp port 9000' "
                         "-T fields -e ip.src -e tcp.window_size -e tcp.options.sack_le 2>" + errFile + "\"");
    });
    EXPECT_TRUE(CaptureStarted(errFile));
  }
  EXPECT_EQ(client("sh -c 'socat -t 60 -T 120 - TCP:10.9.0.2:9000 < " + bed.big() + "'"), bed.sha());
  EXPECT_EQ(client("sh -c 'curl -sf --max-time 120 http://10.9.0.2:8080/big | sha256sum'"), bed.sha());
  if (tshark) {
    Sh("sh -c 'kill -INT $(cat " + pidFile + ")'");  // the capture this test started
    capture.join();
    // The stack's own segments (from 10.9.0.2 as it answers for B): SACK blocks
    // while holes wait, windows past 64 KiB.
    size_t sacks = 0, wide = 0;
    std::istringstream in(captured);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string src, win, sack;
      std::getline(f, src, '\t');
      std::getline(f, win, '\t');
      std::getline(f, sack, '\t');
      if (src != "10.9.0.2") continue;
      if (!sack.empty()) ++sacks;
      if (!win.empty() && std::stoll(win) > 65535) ++wide;
    }
    EXPECT_GT(sacks, 0u) << captured.substr(0, 2000);
    EXPECT_GT(wide, 0u);
  }
  if (!netem) {  // the rule did drop packets
    std::string counter = bed.InA("nft list chain inet loss relay");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(counter, m, std::regex("packets ([1-9][0-9]*)"))) << counter;
  }
}

// The largest window the stack advertised on port 9000 as tshark computes it
// (scaled), and how many of its segments tshark calls keep-alives.
struct Seen {
  long long widest = 0;
  size_t keepAlives = 0;
};
Seen ReadCapture(const std::string& captured) {
  Seen s;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string src, win, ka;
    std::getline(f, src, '\t');
    std::getline(f, win, '\t');
    std::getline(f, ka, '\t');
    if (src != "10.9.0.2") continue;
    if (!win.empty()) s.widest = std::max(s.widest, std::stoll(win));
    if (!ka.empty()) ++s.keepAlives;
  }
  return s;
}
// The capture writes its shell's process id to `pidFile` (when given), so that
// the test can end it early, and tshark's standard error to `errFile`. Every capture
// here ends by itself: `timeout` sends a tshark still running 60 s after its end
// (SIGINT from the test, or the time up) SIGKILL, with the dumpcap it started. The
// wait is long because a tshark behind on a loaded machine prints the packets it
// still holds after the signal; killed sooner, their lines are lost.
std::string CaptureCommand(int seconds, const std::string& errFile, const std::string& pidFile = "") {
  std::string pid = pidFile.empty() ? "" : "echo \\$\\$ > " + pidFile + "; exec ";
  return "sh -c \"" + pid + "timeout -k 60 " + std::to_string(seconds) +
         // The stack's segments and both SYNs (tshark scales windows once it saw both).
         " tshark -l -n -i Quorl -f 'tcp port 9000 and (src host 10.9.0.2 or tcp[tcpflags] & tcp-syn != 0)' "
         "-T fields -e ip.src -e tcp.window_size -e tcp.analysis.keep_alive 2>" + errFile + "\"";
}

TEST(TunStacks, GvisorProbesAnIdleConnectionWithKeepAlives) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!Have("tshark")) GTEST_SKIP() << "tshark is not installed";
  StackBed bed("gvisor", "keep-alive-idle: 1\nkeep-alive-interval: 1\n");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  std::string captured;
  const std::string pidFile = bed.Script("capture.pid", ""), errFile = bed.Script("capture.err", "");
  std::thread capture([&] { captured = bed.InA(CaptureCommand(30, errFile, pidFile)); });
  EXPECT_TRUE(CaptureStarted(errFile));
  // A connection that sends nothing for 5 s (the sink waits for its end).
  EXPECT_EQ(bed.InA("python3 -c 'import socket,time; s=socket.create_connection((\"10.9.0.2\",9000)); time.sleep(5); "
                    "print(\"held\")'"),
            "held\n");
  Sh("sh -c 'kill -INT $(cat " + pidFile + ")'");  // the capture this test started
  capture.join();
  // The stack, which answers for B, probes after a second of silence, once a second;
  // the kernel's answers keep the connection.
  EXPECT_GE(ReadCapture(captured).keepAlives, 2u) << captured.substr(0, 2000);
}

TEST(TunStacks, GvisorWindowGrowsOverADelayedPath) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!Have("tshark")) GTEST_SKIP() << "tshark is not installed";
  StackBed bed("gvisor");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  // Without netem the path has no delay: the window must still grow.
  (void)bed.InA("sh -c 'tc qdisc add dev Quorl root netem delay 10ms 2>/dev/null'");
  std::string captured;
  const std::string pidFile = bed.Script("capture.pid", ""), errFile = bed.Script("capture.err", "");
  std::thread capture([&] { captured = bed.InA(CaptureCommand(40, errFile, pidFile)); });
  EXPECT_TRUE(CaptureStarted(errFile));
  // 64 MiB up, one stream, arriving whole.
  EXPECT_EQ(bed.InA("sh -c 'socat -t 30 -T 60 - TCP:10.9.0.2:9000 < " + bed.big() + "'"), bed.sha());
  Sh("sh -c 'kill -INT $(cat " + pidFile + ")'");  // the capture this test started
  capture.join();
  // The window started at 128 KiB and grew (doubling) while it was the limit and
  // the reader kept up.
  EXPECT_GT(ReadCapture(captured).widest, 512 << 10) << captured.substr(0, 1000);
}

TEST_P(TunStacks, WithGsoTakesAndWritesSegmentsLargerThanTheMtu) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!Have("tshark")) GTEST_SKIP() << "tshark is not installed";
  StackBed bed(GetParam(), "", "  gso: true\n");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  const std::string pidFile = bed.Script("capture.pid", "");
  const std::string errFile = bed.Script("capture.err", "");
  const std::string pcap = bed.Script("capture.pcap", "");
  // dumpcap writes the packets to a file, read when the transfers are done: a live
  // tshark falls behind on a loaded machine and may still hold the last transfer's
  // packets when it has to end.
  std::thread capture([&] {
    bed.InA("sh -c \"echo \\$\\$ > " + pidFile + "; exec timeout -k 60 60 dumpcap -i Quorl "
            "-f 'tcp port 9000 or tcp port 8080' -w " + pcap + " 2>" + errFile + "\"");
  });
  EXPECT_TRUE(CaptureStarted(errFile, "Capturing on"));
  EXPECT_EQ(bed.InA("sh -c 'socat -t 30 -T 60 - TCP:10.9.0.2:9000 < " + bed.big() + "'"), bed.sha());
  EXPECT_EQ(bed.InA("curl -sf --max-time 60 http://10.9.0.2:8080/big | sha256sum"), bed.sha());
  EXPECT_EQ(bed.InA("curl -sf --max-time 10 http://[fd09::2]:8080/small"), "small\n");
  Sh("sh -c 'kill -INT $(cat " + pidFile + ")'");  // the capture this test started
  capture.join();
  const std::string captured = ShOut("tshark -n -r " + pcap + " -T fields -e ip.src -e ip.len 2>/dev/null");
  // The kernel hands the stack segments of many MSS (from the device's address),
  // and the stack writes its own (as 10.9.0.2) for the kernel to split.
  size_t fromKernel = 0, fromStack = 0;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || tab + 1 >= line.size()) continue;
    long long len = std::stoll(line.substr(tab + 1));
    if (len <= 1500) continue;
    if (line.compare(0, tab, "10.9.0.2") == 0) ++fromStack;
    else ++fromKernel;
  }
  EXPECT_GT(fromKernel, 0u) << captured.substr(0, 1000);
  EXPECT_GT(fromStack, 0u) << captured.substr(0, 1000);
}

// Flows at once, each numbering its datagrams: the echoes of one flow come
// back in the order sent (its work stays on one strand), and every flow gets
// a good part of them (a burst may lose some on the way, as UDP may). Out of
// order, it names the flow, the first pairs that came back the wrong way round,
// and whether the echo already got some out of order ("out") or not ("back").
const char* kUdpOrder =
    "import socket,threading,time\n"
    "res={}; late=set()\n"
    "def flow(k):\n"
    "  s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(3)\n"
    "  s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<<22); s.connect(('10.9.0.2',7778)); got=[]\n"
    "  for i in range(400):\n"
    "    s.send(b'%d:%05d' % (k,i) + b'x'*200)\n"
    "    if i%20==19: time.sleep(0.003)\n"
    "  try:\n"
    "    while len(got)<400:\n"
    "      d=s.recv(2048); got.append(int(d.split(b':')[1][:5]))\n"
    "      if d.endswith(b'!'): late.add(k)\n"
    "  except socket.timeout: pass\n"
    "  res[k]=got\n"
    "ts=[threading.Thread(target=flow,args=(k,)) for k in range(8)]\n"
    "[t.start() for t in ts]; [t.join() for t in ts]\n"
    "bad={k:[(v[i],v[i+1]) for i in range(len(v)-1) if v[i]>v[i+1]][:3] for k,v in res.items() if v!=sorted(v)}\n"
    "most=all(len(v)>=100 for v in res.values())\n"
    "print('ordered' if not bad else 'reordered %s (%s)' % (bad, 'out' if late else 'back'),\n"
    "      'most' if most else 'few:'+','.join(str(len(v)) for v in res.values()))\n";

// Where datagrams were dropped, for a test that lost too many: the sockets' full
// receive buffers in A (the core's, the clients') and B (the echo's), and the
// device's counters.
std::string DropCounters(const StackBed& bed) {
  const std::string udp = "nstat -asz UdpRcvbufErrors UdpSndbufErrors UdpInErrors";
  return "A: " + bed.InA("sh -c '" + udp + "; ip -s link show Quorl'") + "B: " + ShOut(bed.b().Exec(udp));
}

TEST_P(TunStacks, DatagramsOfEachFlowKeepTheirOrderWhileFlowsRunTogether) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  StackBed bed(GetParam());
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_EQ(bed.InA("python3 " + bed.Script("order.py", kUdpOrder)), "ordered most\n") << DropCounters(bed);
}

// The system stack reads a multi-queue device, a reader per queue, and the kernel
// sends a flow to the queue its packets last came back on: the replies of a UDP flow
// go out on the queue its datagrams came in on, or the flow would move to another
// queue, and so to another reader, while earlier datagrams still wait on the first.
TEST(TunStacks, SystemKeepsEachFlowsDatagramsInOrderOverItsQueues) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  StackBed bed("system");
  ASSERT_TRUE(bed.ok()) << bed.Log();
  EXPECT_EQ(bed.InA("python3 " + bed.Script("order.py", kUdpOrder)), "ordered most\n") << DropCounters(bed);
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunStacks, ::testing::Values("gvisor", "mixed"),
                         [](const auto& i) { return i.param; });

}  // namespace
