#include "core/listener/mixed/mixed.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/listener/socks/socks.h"
#include "tests/listener/fake_tunnel.h"
#include "tests/listener/listener_testing.h"
#include "tests/support/wait.h"

namespace core::listener::mixed {
namespace mixed_test {
using network::testing::ConnectLoopback;
using network::testing::FreeLoopbackPort;
using network::testing::LoopbackAddress;

using testing::AllowAll;
using testing::Cfg;
using testing::RecvAll;
using testing::RecvN;
using testing::S;
using testing::SendAll;

// Stands in for the HTTP inbound: answers with the first request line it got.
network::awaitable<void> FakeHTTP(network::ConnPtr conn, constant::InboundHandlerPtr, auth::AuthStorePtr, Additions additions) {
  uint8_t buf[64];
  auto r = co_await conn->Read(buf);
  constant::Metadata m;
  inbound::ApplyAdditions(m, additions);
  std::string reply = "http:" + m.InName + ":" + std::string(reinterpret_cast<char*>(buf), r.n);
  co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  conn->Close();
}

TEST(MixedListenerTest, DispatchByFirstByte) {
  AllowAll();
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  tunnel->echo = true;
  std::shared_ptr<Listener> l;
  std::shared_ptr<socks::UDPListener> udp;
  uint16_t port = 0;
  for (int i = 0; i < 20 && !l; ++i) {
    port = FreeLoopbackPort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto tcp = Listener::NewWithConfig(Cfg(addr), tunnel, {}, FakeHTTP);
    if (!tcp) continue;
    auto u = socks::UDPListener::NewUDP(addr, tunnel);
    if (!u) continue;
    l = *tcp;
    udp = *u;
  }
  ASSERT_TRUE(l);

  int fd = ConnectLoopback(port);  // SOCKS5
  SendAll(fd, S("\x05\x01\x00", 3));
  EXPECT_EQ(RecvN(fd, 2), S("\x05\x00", 2));
  SendAll(fd, S("\x05\x01\x00\x03\x04" "a.bc\x00\x50", 11));
  EXPECT_EQ(RecvN(fd, 10).substr(0, 2), S("\x05\x00", 2));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);

  fd = ConnectLoopback(port);  // SOCKS4
  SendAll(fd, S("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9));
  EXPECT_EQ(RecvN(fd, 8).substr(0, 2), S("\x00\x5a", 2));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);

  // Anything else goes to HTTP, even when it is not HTTP; the first byte is kept.
  for (std::string first : {"CONNECT a:1 HTTP/1.1\r\n", "\x16\x03\x01 not http"}) {
    fd = ConnectLoopback(port);
    SendAll(fd, first);
    EXPECT_EQ(RecvAll(fd), "http:DEFAULT-MIXED:" + first);
    ::close(fd);
  }

  // A client that leaves without a byte reaches no handler.
  fd = ConnectLoopback(port);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);

  auto streams = tunnel->Streams(2);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->Type, constant::SOCKS5);
  EXPECT_EQ(streams[0]->InName, "DEFAULT-MIXED");
  EXPECT_EQ(streams[1]->Type, constant::SOCKS4);
  EXPECT_EQ(streams[1]->InName, "DEFAULT-MIXED");

  // The UDP side of the classic port names itself DEFAULT-SOCKS.
  int assoc = ConnectLoopback(port);
  SendAll(assoc, S("\x05\x01\x00", 3));
  EXPECT_EQ(RecvN(assoc, 2), S("\x05\x00", 2));
  SendAll(assoc, S("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(RecvN(assoc, 10).substr(0, 2), S("\x05\x00", 2));
  netip::Addr lo = *netip::ParseAddr("127.0.0.1");
  ::core::testsupport::WaitUntil([&]() -> bool { return socks::OpenAssociations(port, lo) != 0; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = LoopbackAddress(port);
  std::string d = S("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35" "q", 11);
  ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[64];
  EXPECT_EQ(::recv(u, buf, sizeof buf, 0), ssize_t(d.size()));
  ::close(u);
  ::close(assoc);
  auto packets = tunnel->Packets(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].metadata->InName, "DEFAULT-SOCKS");
  EXPECT_EQ(packets[0].metadata->Type, constant::SOCKS5);
  l->Close();
  udp->Close();
}

}  // namespace mixed_test
}  // namespace core::listener::mixed
