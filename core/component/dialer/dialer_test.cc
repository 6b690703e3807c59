/*
 * Exercises the dialer without outside network or DNS. The fixture installs a FakeFront as the
 * resolver front, so host names come from a table the tests fill; real dials stay on loopback,
 * while custom net dialers and control hooks record what the dialer hands them. RunSync drives a
 * coroutine to its end, so captured locals can be read right after it. The settings are
 * process-wide, so a test that changes one must put it back: the fixture resets only the front and
 * the concurrency switch.
 */
#include "core/component/dialer/dialer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/internal.h"
#include "core/component/dialer/testing.h"
#include "core/log/log.h"
#include "core/component/keepalive/keepalive.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace core::dialer {
namespace {

namespace rt = core::runtime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::FakeFront;
using testing::IP;

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front_ = std::make_shared<FakeFront>();
    SetResolverFront(front_);
  }
  void TearDown() override {
    SetResolverFront(nullptr);
    SetTcpConcurrent(false);
  }
  std::shared_ptr<FakeFront> front_;
};

// A loopback acceptor on an ephemeral port.
struct Acceptor {
  std::shared_ptr<network::TCPListener> l;
  uint16_t port = 0;
  // Port 0 lets the system pick a free port, which is then read back. The tests never accept: the
  // kernel completes the handshake from the listen backlog, which is enough for a dial to succeed.
  explicit Acceptor(const char* ip = "127.0.0.1") {
    auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), 0);
    l = *network::TCPListener::Listen(rt::GetExecutor(), ep);
    port = l->Port();
  }
  ~Acceptor() { (void)l->Close(); }
};

TEST_F(DialerTest, DialsLoopbackThroughTheControlHook) {
  Acceptor acc;
  std::vector<std::string> seen;
  auto sys = std::make_shared<SystemNetDialer>();
  sysnet::AddControl(sys->Settings.Control, [&seen](const std::string& network, const std::string& address,
                                                    sockopt::RawConn&) {
    seen.push_back(network + " " + address);
    return Error();
  });
  front_->hosts["svc.test"] = {IP("127.0.0.1")};
  auto d = NewDialer({WithNetDialer(sys)});
  auto r = rt::RunSync(d.DialContext(Background(), "tcp", "svc.test:" + std::to_string(acc.port)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->RemoteAddr()->String(), "127.0.0.1:" + std::to_string(acc.port));
  // One call, since there is one address. The dial asked for "tcp", but the hook is told "tcp4",
  // the family of the address dialed.
  EXPECT_THAT(seen, ::testing::ElementsAre("tcp4 127.0.0.1:" + std::to_string(acc.port)));
  (void)(*r)->Close();
}

TEST_F(DialerTest, HookFailureFailsTheDialAndHooksRunInOrder) {
  Acceptor acc;
  std::string order;
  sysnet::Dialer settings;
  sysnet::AddControl(settings.Control, [&](const std::string&, const std::string&, sockopt::RawConn&) {
    order += "a";
    return Error();
  });
  sysnet::AddControl(settings.Control, [&](const std::string&, const std::string&, sockopt::RawConn&) {
    order += "b";
    return Error::New("hook b refused");
  });
  sysnet::AddControl(settings.Control, [&](const std::string&, const std::string&, sockopt::RawConn&) {
    order += "c";
    return Error();
  });
  auto r = rt::RunSync(DialContext(Background(), "tcp4", "127.0.0.1:" + std::to_string(acc.port),
                                   {WithNetDialer(std::make_shared<SystemNetDialer>(settings))}));
  ASSERT_FALSE(r.ok());
  // The first hook error stops the chain, so "c" is never added. One address means no race between
  // families, so the text has no "connect failed:" prefix.
  EXPECT_EQ(r.error().Text(), "hook b refused");
  EXPECT_EQ(order, "ab");
}

TEST_F(DialerTest, CancelledContextEndsTheDial) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the dial starts, so it makes no difference whether anything listens on port
  // 9. The check below uses Is because the error reaches the caller through Join.
  cancel();
  auto r = rt::RunSync(DialContext(ctx, "tcp", "127.0.0.1:9"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
}

TEST_F(DialerTest, ErrorsOfTheAddressStep) {
  // The rows stop at different stages: splitting the address, the lookup, the choice of network
  // and the empty address list. The "ip" row needs a resolvable host and a valid port, since those
  // are checked before the network name.
  struct Case {
    const char* network;
    const char* address;
    const char* want;  // prefix of the error
  } cases[] = {
      {"tcp", "no-port", "missing port"},
      {"tcp", "unknown.test:80", "dns resolve failed: couldn't find ip"},
      {"ip", "127.0.0.1:80", "invalided network stack"},
      {"tcp", "empty.test:80", "no ip address"},
  };
  // Present but empty, so the lookup succeeds with no addresses; unknown.test has no entry and
  // fails in the lookup itself.
  front_->hosts["empty.test"] = {};
  for (const auto& c : cases) {
    auto r = rt::RunSync(DialContext(Background(), c.network, c.address));
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_THAT(std::string(r.error().Text()), HasSubstr(c.want)) << c.network << " " << c.address;
  }
}

TEST_F(DialerTest, ResolverOptionAndFamilyRewrite) {
  // The option's resolver reaches the front as it is; without one the front's
  // proxy-server resolver is used. Never dereferenced: the dialer only passes it on.
  auto holder = std::make_shared<int>(1);
  ResolverPtr mine(holder, reinterpret_cast<resolver::Resolver*>(holder.get()));
  auto holder2 = std::make_shared<int>(2);
  front_->proxyServer = ResolverPtr(holder2, reinterpret_cast<resolver::Resolver*>(holder2.get()));
  front_->hosts["two.test"] = {IP("127.0.0.1"), IP("::1")};
  (void)rt::RunSync(DialContext(Background(), "tcp6", "two.test:9", {WithOnlySingleStack(true), WithResolver(mine)}));
  (void)rt::RunSync(DialContext(Background(), "udp", "two.test:9", {WithOnlySingleStack(false)}));
  // WithOnlySingleStack(true) turns "tcp6" into "tcp4" and so asks for ip4; false turns "udp" into
  // "udp6". Whether the dials connect does not matter.
  EXPECT_THAT(front_->asked, ::testing::ElementsAre("ip4 two.test", "ip6 two.test"));
  // Left by the second dial, which passed no resolver.
  EXPECT_EQ(front_->lastResolver, front_->proxyServer);
}

TEST_F(DialerTest, LaterOptionsOverwriteEarlierOnes) {
  option o;
  o.interfaceName = "x";
  auto d = NewDialer({WithPreferIPv4(), WithPreferIPv6(), WithOptions({WithTFO(true), WithMPTCP(true)}),
                      WithInterface("eth9")});
  EXPECT_EQ(d.Opt.prefer, 6);
  EXPECT_TRUE(d.Opt.tfo);
  EXPECT_TRUE(d.Opt.mpTcp);
  EXPECT_EQ(d.Opt.interfaceName, "eth9");
  // o has tfo false and WithOption replaces the whole record, so the earlier WithTFO(true) is
  // lost.
  auto d2 = NewDialer({WithTFO(true), WithOption(o)});
  EXPECT_FALSE(d2.Opt.tfo);
  EXPECT_EQ(d2.Opt.interfaceName, "x");
}

}  // namespace
}  // namespace core::dialer

namespace core::dialer {
namespace {

TEST_F(DialerTest, IP4PConversionChangesTheDialedAddress) {
  std::vector<std::string> dialed;
  // Records the target and fails, so no socket is opened.
  auto nd = std::make_shared<NetDialerFunc>([&](Context, std::string network, std::string address)
                                                -> awaitable<Result<network::ConnPtr>> {
    dialed.push_back(network + " " + address);
    co_return Error::New("no");
  });
  front_->hosts["ip4p.test"] = {IP("2001::1f90:c000:207")};
  // The host resolves to an IPv6 address that the front maps further: 1f90 is 8080 in hex and
  // c000:207 is 192.0.2.7. The port 1 of the dialed text must therefore not show up.
  front_->ip4p[IP("2001::1f90:c000:207")] = {IP("192.0.2.7"), 8080};
  (void)runtime::RunSync(DialContext(Background(), "tcp", "ip4p.test:1", {WithNetDialer(nd)}));
  EXPECT_EQ(dialed, std::vector<std::string>{"tcp 192.0.2.7:8080"});
}

TEST_F(DialerTest, RoutingMarkWarnsOnce) {
  auto sub = log::Subscribe();
  auto nd = std::make_shared<NetDialerFunc>(
      [](Context, std::string, std::string) -> awaitable<Result<network::ConnPtr>> { co_return Error::New("no"); });
  auto sys = std::make_shared<SystemNetDialer>();
  for (int i = 0; i < 3; i++) {
    // The system dialer goes through the mark step; a foreign net dialer does not.
    (void)runtime::RunSync(DialContext(Background(), "tcp", "127.0.0.1:9", {WithRoutingMark(255), WithNetDialer(sys)}));
  }
  // Covers the other path to the warning: with no mark option, ListenPacket falls back to the
  // process-wide mark.
  SetDefaultRoutingMark(7);
  (void)runtime::RunSync(ListenPacket(Background(), "udp", "", netip::AddrPort()));
  SetDefaultRoutingMark(0);
  // A closing marker: the loop below reads events until it meets this text, so it does not wait
  // for a warning that never comes.
  log::Infoln("mark test done");
  int warnings = 0;
  for (;;) {
    auto ev = runtime::RunSync(sub->Receive());
    ASSERT_TRUE(ev.has_value());
    if (ev->Payload == "mark test done") break;
    if (ev->Payload == "Routing mark on socket is not supported on current platform") warnings++;
  }
  log::UnSubscribe(sub);
  static int total = 0;  // once per process, also under --gtest_repeat
  total += warnings;
  EXPECT_EQ(total, 1);
}

}  // namespace
}  // namespace core::dialer

namespace core::dialer {
namespace {

TEST_F(DialerTest, DialedSocketsCarryTheProcessKeepAlive) {
  auto l = *network::TCPListener::Listen(runtime::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(l->Port());
  auto readBack = [&]() {
    auto r = runtime::RunSync(DialContext(Background(), "tcp", addr));
    EXPECT_TRUE(r.ok());
    int ka = -1, idle = -1, intvl = -1;
    dynamic_cast<network::TCPConn*>(r->get())->WithFd([&](int fd) {
      socklen_t len = sizeof(int);
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
    });
    (void)(*r)->Close();
    // With keep-alive off the kernel still reports idle and interval values, so they are replaced
    // by 0 to give a fixed result to compare.
    return std::vector<int>{ka, ka == 1 ? idle : 0, ka == 1 ? intvl : 0};
  };
  keepalive::SetKeepAliveIdle(std::chrono::seconds(13));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(0));  // stands for 15 s
  EXPECT_EQ(readBack(), (std::vector<int>{1, 13, 15}));
  keepalive::SetDisableKeepAlive(true);
  EXPECT_EQ(readBack(), (std::vector<int>{0, 0, 0}));
  keepalive::SetDisableKeepAlive(false);
  keepalive::SetKeepAliveIdle(std::chrono::seconds(0));
  (void)l->Close();
}


// The default interface, its finder and the resolver front are each read from
// a per-thread copy: a change made on one thread is what every thread reads
// next, also one that has read (and kept) the old value before.
TEST(DialerSettings, AChangeReachesThreadsThatReadTheOldValue) {
  struct Finder final : InterfaceFinder {
    explicit Finder(std::string n) : name(std::move(n)) {}
    std::string FindInterfaceName(const netip::Addr&) override { return name; }
    std::string name;
  };
  const netip::Addr dst = *netip::ParseAddr("192.0.2.1");
  // Reads on a new thread each time, which has no earlier copy. The result has the form
  // "default|chosen interface".
  auto seen = [&]() {
    std::string out;
    std::thread t([&] { out = GetDefaultInterface() + "|" + outgoingInterface(option{}, dst); });
    t.join();
    return out;
  };
  std::mutex mu;
  std::condition_variable cv;
  // The handshake between the threads: next(n) sets step to n to ask for a reading, and keeper
  // answers with -n once it has stored one. Settings therefore change only while keeper is not
  // reading them.
  int step = 0;
  std::vector<std::string> reader;
  // A thread that keeps running between the changes, so its copies are old.
  std::thread keeper([&] {
    for (int want = 1; want <= 3; ++want) {
      std::unique_lock g(mu);
      cv.wait(g, [&] { return step == want; });
      reader.push_back(GetDefaultInterface() + "|" + outgoingInterface(option{}, dst));
      step = -want;
      cv.notify_all();
    }
  });
  auto next = [&](int want) {
    std::unique_lock g(mu);
    step = want;
    cv.notify_all();
    cv.wait(g, [&] { return step == -want; });
  };
  next(1);
  EXPECT_EQ(seen(), "|");
  SetDefaultInterfaceFinder(std::make_shared<Finder>("found0"));
  next(2);
  // No default yet, so the left part is empty and the finder supplies the right.
  EXPECT_EQ(seen(), "|found0");
  SetDefaultInterface("eth9");
  next(3);
  // The default now takes precedence over the finder, which is still installed.
  EXPECT_EQ(seen(), "eth9|eth9");
  keeper.join();
  EXPECT_EQ(reader, (std::vector<std::string>{"|", "|found0", "eth9|eth9"}));
  // This test runs without the fixture and clears both settings itself.
  SetDefaultInterface("");
  SetDefaultInterfaceFinder(nullptr);
  EXPECT_EQ(seen(), "|");
  EXPECT_EQ(GetDefaultInterfaceFinder(), nullptr);
}

}  // namespace
}  // namespace core::dialer
