// The dialer in network namespaces of its own: dual-stack dialing against a
// server on one family, an IPv4 path that never answers, interface binding
// over two uplinks, and TCP Fast Open against nginx watched by tshark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "core/adapter/inbound/listen.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/internal.h"
#include "core/component/dialer/testing.h"
#include "core/component/iface/iface.h"
#include "tests/dialer/netns.h"

namespace core::dialer {
namespace {

namespace rt = core::runtime;
using netnstest::Netns;
using netnstest::NetnsThread;
using netnstest::Sh;
using netnstest::ShOut;
using network::testing::Bytes;
using testing::FakeFront;
using testing::IP;

#define REQUIRE_ROOT()                                                                          \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces and veth pairs"

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front_ = std::make_shared<FakeFront>();
    SetResolverFront(front_);
    iface::FlushCache();
  }
  void TearDown() override {
    SetResolverFront(nullptr);
    iface::FlushCache();  // the next test may see other interfaces
  }
  // Runs the task on the namespace's thread and waits for it.
  template <class T>
  static T On(NetnsThread& t, rt::awaitable<T> task) {
    return rt::SpawnFuture(t.ex(), std::move(task)).get();
  }
  std::shared_ptr<FakeFront> front_;
};

// A TCP listener made on the namespace's thread.
std::shared_ptr<network::TCPListener> ListenIn(NetnsThread& t, const char* ip, uint16_t port = 0) {
  return rt::SpawnFuture(t.ex(), [](std::string ip, uint16_t port) -> rt::awaitable<std::shared_ptr<network::TCPListener>> {
           auto ex = co_await boost::asio::this_coro::executor;
           auto l = network::TCPListener::Listen(ex, {boost::asio::ip::make_address(ip), port});
           co_return l ? *l : nullptr;
         }(ip, port))
      .get();
}

TEST_F(NetnsTest, DualStackNameReachesAServerOnIPv6Only) {
  REQUIRE_ROOT();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  NetnsThread t(ns);
  ASSERT_TRUE(t.ok());
  auto l = ListenIn(t, "::1");
  ASSERT_NE(l, nullptr);
  front_->hosts["dual.test"] = {IP("127.0.0.1"), IP("::1")};  // the static host entry
  for (auto prefer : {std::vector<Option>{}, std::vector<Option>{WithPreferIPv4()}}) {
    auto r = On(t, DialContext(Background(), "tcp", "dual.test:" + std::to_string(l->Port()), prefer));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->RemoteAddr()->String(), "[::1]:" + std::to_string(l->Port()));
    (void)(*r)->Close();
  }
  (void)l->Close();
}

TEST_F(NetnsTest, SilentIPv4PathGivesIPv6AtTheHeadStart) {
  REQUIRE_ROOT();
  Netns a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string ea = netnstest::Unique("va"), eb = netnstest::Unique("vb");
  ASSERT_TRUE(netnstest::Veth(a, ea, b, eb));
  ASSERT_TRUE(a.Run("ip addr add 10.77.0.1/24 dev " + ea));
  ASSERT_TRUE(a.Run("ip -6 addr add fd77::1/64 dev " + ea + " nodad"));
  ASSERT_TRUE(b.Run("ip addr add 10.77.0.2/24 dev " + eb));
  ASSERT_TRUE(b.Run("ip -6 addr add fd77::2/64 dev " + eb + " nodad"));
  // The peer answers no ARP request (IPv6 neighbour discovery still works).
  ASSERT_TRUE(b.Run("sysctl -w net.ipv4.conf.all.arp_ignore=8"));
  ASSERT_TRUE(b.Run("sysctl -w net.ipv4.conf." + eb + ".arp_ignore=8"));
  NetnsThread ta(a), tb(b);
  ASSERT_TRUE(ta.ok() && tb.ok());
  auto l = ListenIn(tb, "::", 8080);
  ASSERT_NE(l, nullptr);
  front_->hosts["server.test"] = {IP("10.77.0.2"), IP("fd77::2")};

  std::atomic<bool> v4Done{false};
  auto nd = std::make_shared<NetDialerFunc>(
      [&v4Done](Context ctx, std::string network, std::string address) -> awaitable<Result<network::ConnPtr>> {
        sysnet::Dialer d;
        auto r = co_await d.DialContext(ctx, network, address);
        if (address.find('[') == std::string::npos) v4Done = true;
        co_return r;
      });
  auto start = std::chrono::steady_clock::now();
  auto r = On(ta, DialContext(Background(), "tcp", "server.test:8080", {WithPreferIPv4(), WithNetDialer(nd)}));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr()->String(), "[fd77::2]:8080");
  // Held until the head start ran out, while the IPv4 attempt still waited.
  EXPECT_GE(elapsed, kDualStackHeadStart);
  EXPECT_FALSE(v4Done.load());
  (void)(*r)->Close();
  (void)l->Close();
}

TEST_F(NetnsTest, LinkLocalDestinationKeepsItsZone) {
  REQUIRE_ROOT();
  Netns a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string ea = netnstest::Unique("la"), eb = netnstest::Unique("lb");
  ASSERT_TRUE(netnstest::Veth(a, ea, b, eb));
  ASSERT_TRUE(a.Run("ip -6 addr add fe80::a1/64 dev " + ea + " nodad"));
  ASSERT_TRUE(b.Run("ip -6 addr add fe80::b1/64 dev " + eb + " nodad"));
  NetnsThread ta(a), tb(b);
  ASSERT_TRUE(ta.ok() && tb.ok());
  auto l = ListenIn(tb, "::", 8083);
  ASSERT_NE(l, nullptr);
  auto r = On(ta, DialContext(Background(), "tcp", "[fe80::b1%" + ea + "]:8083"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (void)(*r)->Close();
  (void)l->Close();
}

// Waits (bounded) until no TCP connection on `port` in the namespace is still
// being set up or torn down (TIME-WAIT, which sends nothing more, excepted):
// the packets of a closed connection's teardown leave some time after close()
// on a loaded machine, and would count towards the next measurement.
bool WaitForTeardown(const Netns& ns, int port, int seconds = 20) {
  const std::string p = std::to_string(port);
  const std::string cmd = ns.Exec("ss -Htan state all exclude time-wait exclude listening '( sport = :" + p +
                                  " or dport = :" + p + " )'");
  for (int i = 0; i < seconds * 100; i++) {
    std::string out = ShOut(cmd);
    if (out.find_first_not_of(" \t\r\n") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The transmitted packets of an interface as its namespace counts them.
long TxPackets(const Netns& ns, const std::string& dev) {
  std::string out = ShOut(ns.Exec("cat /sys/class/net/" + dev + "/statistics/tx_packets"));
  return out.empty() ? -1 : std::stol(out);
}

TEST_F(NetnsTest, BoundDialLeavesThroughItsInterface) {
  REQUIRE_ROOT();
  Netns a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  // No IPv6 on the uplinks: its unsolicited packets would blur the counters.
  ASSERT_TRUE(a.Run("sysctl -w net.ipv6.conf.all.disable_ipv6=1") && a.Run("sysctl -w net.ipv6.conf.default.disable_ipv6=1"));
  std::string up1 = netnstest::Unique("ua"), up2 = netnstest::Unique("ub");
  std::string p1 = netnstest::Unique("pa"), p2 = netnstest::Unique("pb");
  ASSERT_TRUE(netnstest::Veth(a, up1, b, p1));
  ASSERT_TRUE(netnstest::Veth(a, up2, b, p2));
  ASSERT_TRUE(a.Run("ip addr add 10.78.1.1/24 dev " + up1));
  ASSERT_TRUE(a.Run("ip addr add 10.78.2.1/24 dev " + up2));
  ASSERT_TRUE(b.Run("ip addr add 10.78.1.2/24 dev " + p1));
  ASSERT_TRUE(b.Run("ip addr add 10.78.2.2/24 dev " + p2));
  ASSERT_TRUE(b.Run("ip addr add 10.78.9.9/32 dev lo"));
  // Both uplinks reach the server; the first is the one taken unbound.
  ASSERT_TRUE(a.Run("ip route add default via 10.78.1.2 dev " + up1 + " metric 10"));
  ASSERT_TRUE(a.Run("ip route add default via 10.78.2.2 dev " + up2 + " metric 20"));
  NetnsThread ta(a), tb(b);
  ASSERT_TRUE(ta.ok() && tb.ok());
  auto l = ListenIn(tb, "10.78.9.9", 8081);
  ASSERT_NE(l, nullptr);

  // The interface table is read in the client's namespace.
  On(ta, []() -> rt::awaitable<bool> {
    iface::FlushCache();
    co_return iface::ResolveInterface("lo").ok();
  }());

  struct Case {
    std::string iface;
    std::string via, other;
  } cases[] = {{up2, up2, up1}, {up1, up1, up2}, {"", up1, up2}};
  for (const auto& c : cases) {
    long viaBefore = TxPackets(a, c.via), otherBefore = TxPackets(a, c.other);
    std::vector<Option> opts;
    if (!c.iface.empty()) opts.push_back(WithInterface(c.iface));
    auto r = On(ta, DialContext(Background(), "tcp", "10.78.9.9:8081", opts));
    ASSERT_TRUE(r.ok()) << c.iface << ": " << r.error().Text();
    (void)rt::RunSync(network::testing::WriteStr(*r, std::string(2000, 'x')));
    auto s = rt::RunSync(l->Accept());
    ASSERT_TRUE(s.ok());
    std::vector<uint8_t> buf(4096);
    (void)rt::RunSync(network::ReadFull(**s, std::span<uint8_t>(buf.data(), 2000)));
    (void)(*r)->Close();
    (void)(*s)->Close();
    ASSERT_TRUE(WaitForTeardown(a, 8081) && WaitForTeardown(b, 8081)) << "bound to '" << c.iface << "'";
    EXPECT_GE(TxPackets(a, c.via) - viaBefore, 3) << "bound to '" << c.iface << "'";
    EXPECT_EQ(TxPackets(a, c.other) - otherBefore, 0) << "bound to '" << c.iface << "'";
  }

  // A loopback destination stays unbound: bound to an uplink it could not connect.
  auto local = ListenIn(ta, "127.0.0.1");
  auto r = On(ta, DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(local->Port()), {WithInterface(up2)}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (void)(*r)->Close();
  (void)local->Close();
  (void)l->Close();
}

TEST_F(NetnsTest, FastOpenCarriesDataInTheSecondSyn) {
  REQUIRE_ROOT();
  if (!Sh("command -v nginx") || !Sh("command -v tshark")) GTEST_SKIP() << "needs nginx and tshark";
  Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Run("sysctl -w net.ipv4.tcp_fastopen=3"));
  netnstest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  const std::string tmp = d + "/nginx";  // nginx hands its temporary folders to its worker user
  ASSERT_TRUE(Sh("mkdir " + tmp));
  {
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
         << "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " << tmp
         << ";\n  proxy_temp_path " << tmp << ";\n  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp
         << ";\n  scgi_temp_path " << tmp
         << ";\n  server {\n    listen 127.0.0.1:8082 fastopen=16;\n    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  }
  netnstest::Process nginx(ns.Exec("nginx -p " + d + " -c " + d + "/nginx.conf"));
  NetnsThread t(ns);
  ASSERT_TRUE(t.ok());
  // nginx is up once a plain connect succeeds.
  bool up = false;
  for (int i = 0; i < 1000 && !up; i++) {
    auto c = On(t, sysnet::Dialer().DialContext(Background(), "tcp", "127.0.0.1:8082"));
    up = c.ok();
    if (c.ok()) (void)(*c)->Close();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << ShOut("cat " + d + "/error.log");

  netnstest::Process tshark(ns.Exec("tshark -n -i lo -f 'tcp port 8082' -w " + d + "/cap.pcap") + " 2>" + d +
                            "/tshark.log");
  ASSERT_TRUE(netnstest::WaitForText(d + "/tshark.log", "Capture started")) << ShOut("cat " + d + "/tshark.log");

  SetTfoAvailableForTest(true);
  for (int i = 0; i < 2; i++) {
    auto r = On(t, DialContext(Background(), "tcp", "127.0.0.1:8082", {WithTFO(true)}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The first write makes the socket: on the namespace's thread.
    auto w = On(t, network::testing::WriteStr(*r, "GET / HTTP/1.0\r\nHost: t\r\n\r\n"));
    ASSERT_FALSE(w.err) << w.err.Text();
    std::string reply = rt::RunSync(network::testing::ReadAll(*r));
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200")) << "connection " << i;
    (void)(*r)->Close();
  }
  SetTfoAvailableForTest(std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last packets reach the file
  tshark.Stop(SIGINT);
  // SYNs (without ACK) that carry payload: only the second connection's.
  std::string syns = ShOut("tshark -n -r " + d + "/cap.pcap -Y 'tcp.flags.syn==1 && tcp.flags.ack==0' -T fields -e tcp.len 2>/dev/null");
  std::vector<int> lens;
  std::istringstream in(syns);
  for (int v; in >> v;) lens.push_back(v);
  ASSERT_EQ(lens.size(), 2u) << syns << ShOut("ls -la " + d + "; cat " + d + "/tshark.log; tshark -n -r " + d + "/cap.pcap 2>&1 | head -30");
  EXPECT_EQ(lens[0], 0);
  EXPECT_GT(lens[1], 0);
}

// Whether the kernel accepted data in the SYN of this accepted connection.
bool SynCarriedData(const network::ConnPtr& accepted) {
  bool synData = false;
  if (auto* tcp = dynamic_cast<network::TCPConn*>(accepted.get())) {
    tcp->WithFd([&](int fd) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) synData = (info.tcpi_options & TCPI_OPT_SYN_DATA) != 0;
    });
  }
  return synData;
}

TEST_F(NetnsTest, InboundFastOpenListenerTakesDataFromTheSyn) {
  REQUIRE_ROOT();
  Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Run("sysctl -w net.ipv4.tcp_fastopen=3"));
  NetnsThread t(ns);
  ASSERT_TRUE(t.ok());
  inbound::SetTfo(true);
  auto l = On(t, []() -> rt::awaitable<Result<network::ListenerPtr>> { co_return inbound::Listen("tcp", "127.0.0.1:0"); }());
  inbound::SetTfo(false);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const std::string addr = (*l)->Addr()->String();
  SetTfoAvailableForTest(true);
  std::vector<bool> synData;
  for (int i = 0; i < 2; i++) {
    auto c = On(t, DialContext(Background(), "tcp", addr, {WithTFO(true)}));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto w = On(t, network::testing::WriteStr(*c, "hello"));
    ASSERT_FALSE(w.err) << w.err.Text();
    auto s = rt::RunSync((*l)->Accept());
    ASSERT_TRUE(s.ok());
    std::vector<uint8_t> buf(5);
    auto r = rt::RunSync(network::ReadFull(**s, buf));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
    synData.push_back(SynCarriedData(*s));
    (void)(*c)->Close();
    (void)(*s)->Close();
  }
  SetTfoAvailableForTest(std::nullopt);
  (void)(*l)->Close();
  // The first connection fetches the cookie, the second sends its data with the SYN.
  EXPECT_EQ(synData, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace core::dialer
