// Interface binding on real sockets: the option read back with getsockopt.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/internal.h"
#include "core/component/iface/iface.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace core::dialer {
namespace {

namespace rt = core::runtime;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lets a hook run on a plain descriptor. It does not own the descriptor, so each test closes its
// own.
class FdConn final : public sockopt::RawConn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  Error Control(const std::function<void(int)>& fn) override {
    fn(fd_);
    return Error();
  }

 private:
  int fd_;
};

// Gives 0 for a socket that is not bound to an interface and -1 when the option cannot be read, so
// the two cannot be confused.
int BoundIndex(int fd) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &v, &len) != 0) return -1;
  return v;
}

TEST(BindControl, BindsGlobalUnicastAndWildcardsOnly) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  struct Case {
    int family;
    const char* network;
    const char* address;
    bool bound;
  } cases[] = {
      {AF_INET, "tcp4", "192.0.2.1:80", true},     {AF_INET, "tcp4", "10.0.0.1:80", true},  // private counts
      {AF_INET6, "tcp6", "[2001:db8::1]:80", true}, {AF_INET6, "tcp6", "[fd00::1]:80", true},
      {AF_INET6, "udp6", ":0", true},               // a wildcard bind without host
      {AF_INET, "tcp4", "127.0.0.1:80", false},    {AF_INET, "tcp4", "169.254.1.1:80", false},
      {AF_INET6, "tcp6", "[fe80::1]:80", false},    {AF_INET, "udp4", "224.0.0.1:53", false},
      {AF_INET, "udp4", "255.255.255.255:67", false}, {AF_INET, "udp4", "0.0.0.0:0", false},
  };
  for (const auto& c : cases) {
    // The first letter of the network name picks the socket type: "tcp4" gives a stream socket,
    // "udp4" a datagram one.
    int fd = ::socket(c.family, c.network[0] == 't' ? SOCK_STREAM : SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    FdConn raw(fd);
    // The empty destination has no effect here, as the hook consults it only after a failed bind
    // on "udp6".
    Error err = bindControl(lo, netip::AddrPort())(c.network, c.address, raw);
    EXPECT_FALSE(err) << c.address << ": " << err.Text();
    // The hook reports no error whether it binds or skips, so only the index read back tells the
    // two apart.
    EXPECT_EQ(BoundIndex(fd), c.bound ? lo : 0) << c.address;
    ::close(fd);
  }
}

TEST(BindControl, RefusedIndexIsWrappedByFamily) {
  const int missing = -1;  // the kernel refuses a negative index
  struct Case {
    int family;
    const char* network;
    const char* address;
    netip::AddrPort destination;
    const char* prefix;
  } cases[] = {
      {AF_INET, "tcp4", "192.0.2.1:80", {}, "bind4: "},
      {AF_INET6, "tcp6", "[2001:db8::1]:80", {}, "bind6: "},
      {AF_INET6, "udp6", "[2001:db8::1]:53", {}, "bind6: "},
      {AF_INET6, "udp6", ":0", netip::AddrPort(*netip::ParseAddr("192.0.2.9"), 53), "bind6: "},
  };
  for (const auto& c : cases) {
    int fd = ::socket(c.family, c.network[0] == 't' ? SOCK_STREAM : SOCK_DGRAM, 0);
    FdConn raw(fd);
    // Each address here either is global unicast or does not parse, so the hook gets as far as the
    // refused setsockopt.
    Error err = bindControl(missing, c.destination)(c.network, c.address, raw);
    ASSERT_TRUE(err) << c.address;
    EXPECT_THAT(std::string(err.Text()), StartsWith(c.prefix)) << c.address;
    ::close(fd);
  }
  // A dual-stack socket towards IPv4 names both refusals.
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  FdConn raw(fd);
  // ":0" does not parse and the destination is IPv4; both conditions are needed for the combined
  // message.
  Error err = bindControl(missing, netip::AddrPort(*netip::ParseAddr("192.0.2.9"), 53))("udp6", ":0", raw);
  EXPECT_THAT(std::string(err.Text()), HasSubstr(" (bind4: "));
  ::close(fd);
}

class BindDialTest : public ::testing::Test {
 protected:
  // The default interface and the finder are global settings. Left in place, "nope1" would make a
  // later test fail in the interface lookup.
  void TearDown() override {
    SetDefaultInterface("");
    SetDefaultInterfaceFinder(nullptr);
  }
};

TEST_F(BindDialTest, UnknownInterfaceFailsBeforeConnecting) {
  // The expected text is that of the lookup, which distinguishes this failure from a refused
  // connection to port 9.
  auto r = rt::RunSync(DialContext(Background(), "tcp", "127.0.0.1:9", {WithInterface("nope0")}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "interface not found");
  // The default interface applies when the option names none.
  SetDefaultInterface("nope1");
  r = rt::RunSync(DialContext(Background(), "tcp", "127.0.0.1:9"));
  EXPECT_EQ(r.error().Text(), "interface not found");
}

TEST_F(BindDialTest, LoopbackDestinationStaysUnbound) {
  // Port 0 lets the kernel choose a free port, which is read back for the dial.
  auto l = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(l->Port());
  // The interface has to exist, since its name is resolved before the hook looks at the address.
  // Index 0 below then shows that the hook skipped the binding.
  auto r = rt::RunSync(DialContext(Background(), "tcp", addr, {WithInterface("lo")}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The dial returns a general connection; the cast reaches WithFd and so the descriptor.
  auto* tcp = dynamic_cast<network::TCPConn*>(r->get());
  ASSERT_NE(tcp, nullptr);
  int idx = -1;
  tcp->WithFd([&](int fd) { idx = BoundIndex(fd); });
  EXPECT_EQ(idx, 0);
  (void)(*r)->Close();
  (void)l->Close();
}

// Answers with an interface name that should not exist, so a dial that follows the answer fails in
// the lookup. The address it was asked about is kept for the test to compare.
class Finder final : public InterfaceFinder {
 public:
  std::string FindInterfaceName(const netip::Addr& ip) override {
    asked = ip.String();
    return "nope2";
  }
  std::string asked;
};

TEST_F(BindDialTest, FinderSwapsOnlyFromWhatItExpects) {
  auto a = std::make_shared<Finder>(), b = std::make_shared<Finder>();
  // The swap succeeds only if the current finder is the expected one. An owner can thus install
  // itself into an empty slot and later remove itself without displacing another.
  EXPECT_TRUE(CompareAndSwapDefaultInterfaceFinder(nullptr, a));
  EXPECT_FALSE(CompareAndSwapDefaultInterfaceFinder(nullptr, b));  // taken: a stays
  EXPECT_EQ(GetDefaultInterfaceFinder(), a);
  EXPECT_FALSE(CompareAndSwapDefaultInterfaceFinder(b, nullptr));  // b never owned it
  EXPECT_EQ(GetDefaultInterfaceFinder(), a);
  EXPECT_TRUE(CompareAndSwapDefaultInterfaceFinder(a, nullptr));
  EXPECT_EQ(GetDefaultInterfaceFinder(), nullptr);
}

TEST_F(BindDialTest, FinderAnswersForTheDestination) {
  auto f = std::make_shared<Finder>();
  // No interface option or default name is set, which leaves the finder as the source of the name.
  SetDefaultInterfaceFinder(f);
  auto r = rt::RunSync(DialContext(Background(), "tcp", "127.0.0.1:9"));
  EXPECT_EQ(r.error().Text(), "interface not found");
  // The finder gets the destination's address without the port.
  EXPECT_EQ(f->asked, "127.0.0.1");
}

TEST_F(BindDialTest, ListenPacketTowardsLoopbackIgnoresTheInterface) {
  auto to = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 53);
  // Success with a name that does not exist shows that a loopback destination never leads to a
  // lookup.
  auto r = rt::RunSync(ListenPacket(Background(), "udp", "", to, {WithInterface("nope0")}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (void)(*r)->Close();
  auto away = netip::AddrPort(*netip::ParseAddr("192.0.2.1"), 53);
  // The same option with a global unicast destination must fail, which proves the name was not
  // simply ignored above.
  auto r2 = rt::RunSync(ListenPacket(Background(), "udp", "", away, {WithInterface("nope0")}));
  EXPECT_EQ(r2.error().Text(), "interface not found");
  // Fallback bind: an address of the interface ("lo" has 127.0.0.1).
  auto r3 = rt::RunSync(ListenPacket(Background(), "udp", ":0", away, {WithInterface("lo"), WithFallbackBind(true)}));
  ASSERT_TRUE(r3.ok()) << r3.error().Text();
  // The wildcard host of ":0" has been replaced by the interface's address. The port is chosen by
  // the kernel, so only the prefix is compared.
  EXPECT_THAT((*r3)->LocalAddr()->String(), StartsWith("127.0.0.1:"));
  (void)(*r3)->Close();
}

TEST_F(BindDialTest, AddrReuseIsSetOnListenPacketSockets) {
  auto r = rt::RunSync(ListenPacket(Background(), "udp4", "127.0.0.1:0", netip::AddrPort(), {WithAddrReuse(true)}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto* udp = dynamic_cast<network::UDPConn*>(r->get());
  ASSERT_NE(udp, nullptr);
  int v = 0;
  socklen_t len = sizeof v;
  // The return value needs no check: v starts at 0, so a failed read also fails the expectation
  // below.
  udp->WithFd([&](int fd) { ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len); });
  EXPECT_EQ(v, 1);
  (void)(*r)->Close();
}

TEST_F(BindDialTest, ICMPControlBindsTheDefaultInterface) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  SetDefaultInterface("lo");
  auto hook = ICMPControl(*netip::ParseAddr("192.0.2.1"));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  FdConn raw(fd);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the hook succeeded.
  EXPECT_FALSE(hook("udp4", "192.0.2.1:0", raw));
  EXPECT_EQ(BoundIndex(fd), lo);
  ::close(fd);
  SetDefaultInterface("nope3");
  // A new descriptor for each step, as the first one was already bound to "lo".
  int fd2 = ::socket(AF_INET, SOCK_DGRAM, 0);
  FdConn raw2(fd2);
  // The missing interface comes back as the hook's own error, so a caller sees it when the socket
  // is set up.
  EXPECT_EQ(ICMPControl(*netip::ParseAddr("192.0.2.1"))("udp4", "192.0.2.1:0", raw2).Text(), "interface not found");
  ::close(fd2);
  SetDefaultInterface("");
  int fd3 = ::socket(AF_INET, SOCK_DGRAM, 0);
  FdConn raw3(fd3);
  // With no default interface the hook succeeds and leaves the socket alone, as index 0 confirms.
  EXPECT_FALSE(ICMPControl(*netip::ParseAddr("192.0.2.1"))("udp4", "192.0.2.1:0", raw3));
  EXPECT_EQ(BoundIndex(fd3), 0);
  ::close(fd3);
}

TEST_F(BindDialTest, StoredOptionsServeTheCoreDialerInterface) {
  auto l = *network::TCPListener::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Held through the base type, whose DialContext is called without options, so the interface name
  // can only come from what NewDialer stored.
  std::shared_ptr<constant::Dialer> d = std::make_shared<Dialer>(NewDialer({WithInterface("nope4")}));
  auto r = rt::RunSync(d->DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(l->Port())));
  EXPECT_EQ(r.error().Text(), "interface not found");  // the stored option was used
  d = std::make_shared<Dialer>(NewDialer({}));
  // The counterpart: the same listener is reached once the stored options are empty, so the
  // earlier error was due to the option and not to the address.
  r = rt::RunSync(d->DialContext(Background(), "tcp", "127.0.0.1:" + std::to_string(l->Port())));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  (void)(*r)->Close();
  (void)l->Close();
}

}  // namespace
}  // namespace core::dialer
