/*
 * Runs the TCP and UDP forwards of the tunnel listener on loopback and checks what reaches a
 * FakeTunnel behind them. Each test shares one fake with the listeners it creates, drives them
 * through ordinary sockets, then reads back the recorded streams or packets and compares their
 * metadata. Port 0 lets the system choose a port, so clients must dial the port found through
 * Address().
 */
#include "core/listener/tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/common/network/loopback_testing.h"
#include "tests/listener/fake_tunnel.h"
#include "tests/listener/listener_testing.h"

namespace core::listener::tunnel {
namespace tunnel_test {
using network::testing::ConnectLoopback;
using network::testing::FreeLoopbackPort;
using network::testing::LoopbackAddress;

using testing::PortOf;
using testing::RecvAll;

TEST(TunnelForwardTest, TcpForwardsCarryTheTargetAndTheProxy) {
  auto t = std::make_shared<testing::FakeTunnel>();
  auto rules = Listener::New("127.0.0.1:0", "example.com:443", "", t);
  ASSERT_TRUE(rules) << rules.error().Text();
  auto named = Listener::New("127.0.0.1:0", "10.0.0.1:53", "group-a", t, {inbound::WithInName("fwd")});
  ASSERT_TRUE(named);
  EXPECT_EQ((*rules)->RawAddress(), "127.0.0.1:0");
  // RawAddress() keeps the configured text, while Address() must show the port really bound, so
  // the two differ whenever port 0 was asked for.
  EXPECT_NE((*rules)->Address(), "127.0.0.1:0");

  int fd = ConnectLoopback(PortOf((*rules)->Address()));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);
  auto got = t->Streams(1);
  // The second dial starts only after the first connection has been answered, so index 0 below
  // belongs to the plain rule and index 1 to the named one.
  fd = ConnectLoopback(PortOf((*named)->Address()));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);
  got = t->Streams(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Type, constant::TUNNEL);
  EXPECT_EQ(got[0]->Host, "example.com");
  EXPECT_EQ(got[0]->DstPort, 443);
  EXPECT_EQ(got[0]->SpecialProxy, "");
  EXPECT_EQ(got[0]->InName, "");  // no default name
  EXPECT_EQ(got[1]->DstIP.String(), "10.0.0.1");
  EXPECT_EQ(got[1]->SpecialProxy, "group-a");
  EXPECT_EQ(got[1]->InName, "fwd");
  EXPECT_FALSE((*rules)->Close());
}

TEST(TunnelForwardTest, BadTargetLeavesThePortFree) {
  auto t = std::make_shared<testing::FakeTunnel>();
  uint16_t port = FreeLoopbackPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The targets have no port, no text at all, and too many colons. Both constructors must reject
  // each one with the same message.
  for (const char* target : {"example.com", "", "a:b:c"}) {
    auto l = Listener::New(addr, target, "", t);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), std::string("invalid target address ") + target);
    auto u = PacketConn::NewUDP(addr, target, "", t);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), std::string("invalid target address ") + target);
  }
  // After six failed constructions nothing may be listening here; a socket bound before the target
  // was parsed could show up as a successful connect.
  EXPECT_FALSE(network::testing::CanConnectLoopback(port));
  auto ok = Listener::New(addr, "example.com:80", "", t);
  EXPECT_TRUE(ok);
  // `ok` still holds its listener, so the same address cannot be bound again.
  auto busy = Listener::New(addr, "example.com:80", "", t);
  EXPECT_FALSE(busy);
}

TEST(TunnelForwardTest, UdpDatagramsWholeAndRepliesFromTheForwardPort) {
  auto t = std::make_shared<testing::FakeTunnel>();
  t->echo = true;
  auto f = PacketConn::NewUDP("127.0.0.1:0", "127.0.0.1:53", "dns-out", t);
  ASSERT_TRUE(f) << f.error().Text();
  uint16_t port = PortOf((*f)->Address());

  int c = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A lost reply ends the receive after ten seconds instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = LoopbackAddress(port);
  for (size_t size : {size_t{1}, size_t{16384}}) {
    std::string d(size, 'x');
    d[0] = 'a';
    // Distinct end bytes reveal a shifted or cut payload. With size 1 both writes hit the same
    // byte, which ends up as 'z'.
    d[size - 1] = 'z';
    ASSERT_EQ(::sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(size));
    // Larger than the biggest datagram sent, so a reply with extra bytes shows up in `n` instead
    // of being cut to fit.
    std::string back(20000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(c, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(n, ssize_t(size));
    back.resize(static_cast<size_t>(n));
    EXPECT_EQ(back, d);
    EXPECT_EQ(ntohs(from.sin_port), port);  // from the forward's own socket
  }
  ::close(c);
  auto got = t->Packets(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].packet->Data().size(), 16384u);
  EXPECT_EQ(got[1].metadata->Type, constant::TUNNEL);
  EXPECT_EQ(got[1].metadata->SpecialProxy, "dns-out");
  EXPECT_EQ(got[1].metadata->DstPort, 53);
  EXPECT_EQ(got[1].metadata->InPort, port);
  EXPECT_FALSE((*f)->Close());
}

}  // namespace tunnel_test
}  // namespace core::listener::tunnel
