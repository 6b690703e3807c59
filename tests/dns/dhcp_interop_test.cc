// The dhcp nameserver against real DHCP servers (dnsmasq, busybox udhcpd) and a
// scripted responder, over a veth pair between two network namespaces the test
// creates (root): veth-s 10.77.0.1/24 in the server's, veth-c 10.77.0.2/24 in the
// client's. The client side runs wholly inside its namespace: each case runs this
// binary again under `ip netns exec` with DHCP_INTEROP_SERVER_NS set, and the
// inner run does the asking.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/component/dhcp/dhcp.h"
#include "core/component/dhcp/testing.h"
#include "core/component/iface/iface.h"
#include "core/dns/dhcp.h"
#include "tests/dns/dhcp_link.h"
#include "tests/support/wait.h"

namespace core::dhcpinterop {

namespace rt = core::runtime;
using netnstest::Netns;
using netnstest::Process;
using netnstest::TempDir;
using testsupport::Have;
using testsupport::Sh;
using testsupport::ShOut;

// ---- the outer side ----

class DhcpInterop : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp runs, so link_ has already tried to create the
  // namespaces here; its result is only asserted once both skip conditions are ruled out.
  void SetUp() override {
    if (InnerServerNs() != nullptr) GTEST_SKIP() << "inner run";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(link_.ok());
  }
  bool WaitLog(const std::string& path, const std::string& text) { return netnstest::WaitForText(path, text); }
  // The server processes are locals of the test bodies, so they are destroyed before the
  // namespaces and the directory they work in.
  DhcpLink link_;
  TempDir dir_;
};

TEST_F(DhcpInterop, DnsmasqServerIsLearnedAndAnswers) {
  if (!Have("dnsmasq")) GTEST_SKIP() << "dnsmasq missing";
  std::string d = dir_.path();
  Process dnsmasq(link_.server().Exec(DnsmasqDhcpCommand(d)));
  // A DISCOVER sent before dnsmasq serves would go unanswered, so the inner run starts only after
  // this log line.
  ASSERT_TRUE(WaitLog(d + "/log", "DHCP, IP range"));
  EXPECT_TRUE(link_.RunInner("LearnsFromDnsmasq"));
}

TEST_F(DhcpInterop, UdhcpdTwoServersInOrder) {
  if (!Have("udhcpd")) GTEST_SKIP() << "udhcpd missing";
  std::string d = dir_.path();
  // The two DNS servers are listed with .9 before .1, so a client that sorted them would fail the
  // inner case.
  std::ofstream(d + "/udhcpd.conf") << "start 10.77.0.50\nend 10.77.0.100\ninterface veth-s\n"
                                       "lease_file " << d << "/leases\npidfile " << d << "/pid\n"
                                       "opt dns 10.77.0.9 10.77.0.1\nopt subnet 255.255.255.0\nopt lease 3600\n";
  Sh("touch " + d + "/leases");
  Process udhcpd(link_.server().Exec("udhcpd -f " + d + "/udhcpd.conf"));
  // There is no log file to watch here, so udhcpd gets a fixed time to open its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(link_.RunInner("LearnsTwoFromUdhcpd"));
}

TEST_F(DhcpInterop, ScriptedResponder) {
  for (const char* c : {"NoDnsOption", "OnlyTheMatchingOfferCounts", "TwoQueriesOneDiscover",
                        "NoServerNotRespondingAfterSixtySeconds", "RelearnsOnAddressChangeOnly"}) {
    SCOPED_TRACE(c);
    // RunInner records the failure together with the inner output, so its result can be dropped
    // and the remaining cases still run.
    link_.RunInner(c);
  }
}

// ---- the inner side, in the client's namespace ----

// A DHCP "server" in the server's namespace that answers every DISCOVER with the
// datagrams a script makes from its xid, broadcast to port 68.
class Responder {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(uint32_t xid)>;
  // Blocks until Run reports whether its socket is bound, so a client started afterwards cannot
  // send its DISCOVER too early. The thread starts in the body because stop_ and discovers_ are
  // declared after thread_ and would not yet exist in the initializer list.
  explicit Responder(Script script) : script_(std::move(script)) {
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, &ready] { Run(ready); });
    ok_ = f.get();
  }
  // The thread uses the members until it ends, so it is joined before they are destroyed. A
  // running script is finished first.
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ok_; }
  int discovers() const { return discovers_.load(); }

 private:
  void Run(std::promise<bool>& ready) {
    int nsfd = ::open((std::string("/run/netns/") + InnerServerNs()).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    // setns moves only the calling thread, so the rest of the process stays in the client's
    // namespace. A socket belongs to the namespace it was created in, which is why it is opened
    // after the switch.
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nsfd >= 0) ::close(nsfd);
    int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(67);
    bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "veth-s", 6) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    // Reported on failure too, or the constructor would wait forever. The promise is a local of
    // the constructor, so it must not be used after this.
    ready.set_value(ok);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      return;
    }
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 240 bytes are the 236 of the fixed BOOTP header plus the 4-byte magic cookie, and a first
      // byte of 1 marks a client's request. The message type option is not read.
      if (n < 240 || buf[0] != 1) continue;
      discovers_++;
      // The transaction id is big-endian in bytes 4 to 7: 12 34 56 78 gives 0x12345678. The casts
      // keep a high first byte from being shifted into the sign bit of an int.
      uint32_t xid = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(68);
      to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
      // The script runs on this thread, so one that sleeps holds back its replies and the reading
      // of further requests.
      for (const auto& d : script_(xid)) {
        (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ::close(fd);
  }

  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Counted on the responder's thread and read by the test, hence atomic.
  std::atomic<int> discovers_{0};
  bool ok_ = false;
};

// A reply of this type from the server 10.77.0.1, naming these DNS servers (raw bytes).
std::vector<uint8_t> Reply(uint32_t xid, uint8_t type, std::vector<uint8_t> dns) {
  // Options are code, length, value: 53 is the message type (2 for an OFFER, 5 for an ACK), 54 the
  // server identifier, 6 the DNS servers and 255 the end. Two servers give 6, 8 and then eight
  // address bytes. An empty list leaves option 6 out altogether.
  std::vector<uint8_t> options = {53, 1, type, 54, 4, 10, 77, 0, 1};
  if (!dns.empty()) {
    options.push_back(6);
    options.push_back(uint8_t(dns.size()));
    options.insert(options.end(), dns.begin(), dns.end());
  }
  options.push_back(255);
  auto b = dhcp::testing::RawReply(xid, options);
  // Pads to the 300 bytes of a classic BOOTP message; the zeros follow the end option and carry no
  // meaning. Longer replies would be cut here.
  b.resize(300, 0);
  return b;
}

class DhcpInner : public ::testing::Test {
 protected:
  // In an ordinary run of the binary these cases skip themselves. They are meant to be started by
  // RunInner, which sets the variable.
  void SetUp() override {
    if (InnerServerNs() == nullptr) GTEST_SKIP() << "runs inside the client's namespace only";
  }
};

std::vector<std::string> Texts(const std::vector<netip::Addr>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.String());
  return out;
}

dnsmsg::Msg Query(const char* name) {
  dnsmsg::Msg q;
  q.SetQuestion(name, dnsmsg::TypeA);
  q.recursionDesired = true;
  return q;
}

TEST_F(DhcpInner, LearnsFromDnsmasq) {
  auto c = std::make_shared<dns::dhcpClient>("veth-c");
  auto r = rt::RunSync(c->ExchangeContext(Background(), Query("a.test.")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_NE(r->answer[0].String().find("10.77.0.42"), std::string::npos) << r->answer[0].String();
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
}

TEST_F(DhcpInner, LearnsTwoFromUdhcpd) {
  auto got = rt::RunSync([]() { return dhcp::ResolveDNSFromDHCP(Background(), "veth-c"); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"10.77.0.9", "10.77.0.1"}));
  // The same order must survive in the client, which builds its address list from what it learned.
  auto c = std::make_shared<dns::dhcpClient>("veth-c");
  auto learned = rt::RunSync([c]() { return c->resolve(Background()); });
  ASSERT_TRUE(learned.ok()) << learned.error().Text();
  EXPECT_EQ(c->Address(), "udp://10.77.0.9:53,udp://10.77.0.1:53");
}

TEST_F(DhcpInner, NoDnsOption) {
  // The offer matches in id and type and lacks only option 6, so resolving must end in this error
  // and not in a timeout.
  Responder srv([](uint32_t xid) { return std::vector<std::vector<uint8_t>>{Reply(xid, 2, {})}; });
  ASSERT_TRUE(srv.ok());
  auto got = rt::RunSync([]() { return dhcp::ResolveDNSFromDHCP(Background(), "veth-c"); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "DNS option not found");
}

TEST_F(DhcpInner, OnlyTheMatchingOfferCounts) {
  // The first datagram has a foreign id and the second is an ACK where an OFFER is due; only the
  // third fits. Each names a different address, so a failure shows which one was taken.
  Responder srv([](uint32_t xid) {
    return std::vector<std::vector<uint8_t>>{Reply(xid + 1, 2, {10, 0, 0, 66}), Reply(xid, 5, {10, 0, 0, 55}),
                                             Reply(xid, 2, {10, 77, 0, 1})};
  });
  ASSERT_TRUE(srv.ok());
  auto got = rt::RunSync([]() { return dhcp::ResolveDNSFromDHCP(Background(), "veth-c"); });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Texts(*got), std::vector<std::string>{"10.77.0.1"});
}

TEST_F(DhcpInner, TwoQueriesOneDiscover) {
  Responder srv([](uint32_t xid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both queries are waiting by now
    return std::vector<std::vector<uint8_t>>{Reply(xid, 2, {10, 77, 0, 1})};
  });
  ASSERT_TRUE(srv.ok());
  auto c = std::make_shared<dns::dhcpClient>("veth-c");
  auto f1 = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  auto f2 = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  // Two resolves and one DISCOVER mean that the second call shared the first one's exchange.
  EXPECT_EQ(srv.discovers(), 1);
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
}

TEST_F(DhcpInner, RelearnsOnAddressChangeOnly) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  // Drops interface data cached under the real clock, so that its age is measured on the fake one
  // from here on.
  iface::FlushCache();
  Responder srv([](uint32_t xid) { return std::vector<std::vector<uint8_t>>{Reply(xid, 2, {10, 77, 0, 1})}; });
  ASSERT_TRUE(srv.ok());
  auto c = std::make_shared<dns::dhcpClient>("veth-c");
  auto resolve = [&] { return rt::RunSync([c]() { return c->resolve(Background()); }); };
  ASSERT_TRUE(resolve().ok());
  EXPECT_EQ(srv.discovers(), 1);
  // Five steps of 21 s make 105 s of fake time; with the address unchanged, none of them may send
  // another DISCOVER.
  for (int i = 0; i < 5; ++i) {
    fake.Advance(std::chrono::seconds(21));
    ASSERT_TRUE(resolve().ok());
  }
  // Real time, so that a DISCOVER sent in the background would reach the responder before the
  // count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv.discovers(), 1);
  // Another prefix (deleting a subnet's primary address would take its secondaries along).
  ASSERT_TRUE(Sh("ip addr add 10.77.1.2/24 dev veth-c && ip addr del 10.77.0.2/24 dev veth-c"));
  fake.Advance(std::chrono::seconds(21));
  // Only success is asserted for this call; the new DISCOVER is awaited separately below.
  auto after = resolve();
  ASSERT_TRUE(after.ok()) << after.error().Text();
  ::core::testsupport::WaitUntil([&]() -> bool { return srv.discovers() >= 2; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  // The wait ends at two or more, so this still catches a third DISCOVER already counted.
  EXPECT_EQ(srv.discovers(), 2);
}

TEST_F(DhcpInner, NoServerNotRespondingAfterSixtySeconds) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  iface::FlushCache();
  auto c = std::make_shared<dns::dhcpClient>("veth-c");
  auto f = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  // The deadline must be registered before the clock moves, or it would be set from the advanced
  // time and the 59 + 1 seconds below would not reach it.
  ASSERT_TRUE(fake.WaitForTimers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the DISCOVER is out
  fake.Advance(std::chrono::seconds(59));
  // At 59 s the call must still be pending; the last second then completes the sixty.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  fake.Advance(std::chrono::seconds(1));
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DHCP not responding");
}

}  // namespace core::dhcpinterop
