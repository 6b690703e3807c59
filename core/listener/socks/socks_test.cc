#include "core/listener/socks/socks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/network/addr.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/authenticator.h"
#include "tests/listener/fake_tunnel.h"
#include "tests/listener/listener_testing.h"
#include "tests/support/wait.h"

namespace core::listener::socks {
namespace socks_test {
using network::testing::ConnectLoopback;
using network::testing::FreeLoopbackPort;
using network::testing::LoopbackAddress;

using testing::AllowAll;
using testing::Cfg;
using testing::RecvAll;
using testing::RecvN;
using testing::S;
using testing::SendAll;

struct Port {
  std::shared_ptr<testing::FakeTunnel> tunnel = std::make_shared<testing::FakeTunnel>();
  std::shared_ptr<Listener> tcp;
  std::shared_ptr<UDPListener> udp;
  uint16_t port = 0;
  explicit Port(auth::AuthStorePtr store = nullptr, bool withUDP = false) {
    AllowAll();
    for (int attempt = 0; attempt < 20 && !tcp; ++attempt) {
      port = FreeLoopbackPort();
      std::string addr = "127.0.0.1:" + std::to_string(port);
      auto l = Listener::NewWithConfig(Cfg(addr, store), tunnel);
      if (!l) continue;
      if (withUDP) {
        auto u = UDPListener::NewUDP(addr, tunnel);
        if (!u) continue;
        udp = *u;
      }
      tcp = *l;
    }
  }
  ~Port() {
    if (tcp) tcp->Close();
    if (udp) udp->Close();
  }
};

std::string Socks5Greeting(int fd, const std::string& user = "", const std::string& pass = "") {
  if (user.empty()) {
    SendAll(fd, S("\x05\x01\x00", 3));
    return RecvN(fd, 2);
  }
  SendAll(fd, S("\x05\x01\x02", 3));
  std::string m = RecvN(fd, 2);
  if (m != S("\x05\x02", 2)) return m;
  SendAll(fd, std::string("\x01") + char(user.size()) + user + char(pass.size()) + pass);
  return RecvN(fd, 2);
}

TEST(SocksListenerTest, OtherFirstByteIsClosedWithoutReply) {
  Port p;
  ASSERT_TRUE(p.tcp);
  int fd = ConnectLoopback(p.port);
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);
  EXPECT_EQ(p.tunnel->StreamCount(), 0u);
}

TEST(SocksListenerTest, RequestsReachTheTunnelWithTheirUserAndKind) {
  auto store = auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "pw"}}));
  Port p(store);
  ASSERT_TRUE(p.tcp);
  EXPECT_EQ(p.tcp->RawAddress(), "127.0.0.1:" + std::to_string(p.port));
  EXPECT_EQ(p.tcp->Address(), "127.0.0.1:" + std::to_string(p.port));

  // SOCKS5 CONNECT to a name, with user and password.
  int fd = ConnectLoopback(p.port);
  EXPECT_EQ(Socks5Greeting(fd, "alice", "pw"), S("\x01\x00", 2));
  SendAll(fd, S("\x05\x01\x00\x03\x0b" "example.com\x01\xbb", 18));
  EXPECT_EQ(RecvN(fd, 10).substr(0, 2), S("\x05\x00", 2));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);

  // A wrong password: refused by the sub-negotiation, nothing handed over.
  fd = ConnectLoopback(p.port);
  EXPECT_EQ(Socks5Greeting(fd, "alice", "bad"), S("\x01\x01", 2));
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);

  // SOCKS4 carries no password: against users with passwords it is refused (93).
  fd = ConnectLoopback(p.port);
  SendAll(fd, S("\x04\x01\x00\x50\x7f\x00\x00\x01" "alice\x00", 14));
  EXPECT_EQ(RecvN(fd, 8).substr(0, 2), S("\x00\x5d", 2));
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);

  auto got = p.tunnel->Streams(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Type, constant::SOCKS5);
  EXPECT_EQ(got[0]->InUser, "alice");
  EXPECT_EQ(got[0]->InName, "DEFAULT-SOCKS");
  EXPECT_EQ(got[0]->Host, "example.com");
  EXPECT_EQ(got[0]->DstPort, 443);

  // Without users: SOCKS4 with the user id as user, and SOCKS4a with a name.
  Port open;
  ASSERT_TRUE(open.tcp);
  fd = ConnectLoopback(open.port);
  SendAll(fd, S("\x04\x01\x00\x50\x7f\x00\x00\x01" "alice\x00", 14));
  EXPECT_EQ(RecvN(fd, 8).substr(0, 2), S("\x00\x5a", 2));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);
  fd = ConnectLoopback(open.port);
  SendAll(fd, S("\x04\x01\x00\x50\x00\x00\x00\x07" "bob\x00" "host.test\x00", 22));
  EXPECT_EQ(RecvN(fd, 8).substr(0, 2), S("\x00\x5a", 2));
  EXPECT_EQ(RecvAll(fd), "ok");
  ::close(fd);
  got = open.tunnel->Streams(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Type, constant::SOCKS4);
  EXPECT_EQ(got[0]->InUser, "alice");
  EXPECT_EQ(got[0]->DstIP.String(), "127.0.0.1");
  EXPECT_EQ(got[0]->DstPort, 80);
  EXPECT_EQ(got[1]->Type, constant::SOCKS4);
  EXPECT_EQ(got[1]->InUser, "bob");
  EXPECT_EQ(got[1]->Host, "host.test");
  EXPECT_EQ(got[1]->InPort, open.port);
}

TEST(SocksListenerTest, Socks4aNameTooLongIsRefused) {
  Port p;
  ASSERT_TRUE(p.tcp);
  int fd = ConnectLoopback(p.port);
  SendAll(fd, S("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + std::string(256, 'a') + std::string(1, '\0'));
  EXPECT_EQ(RecvN(fd, 8).substr(0, 2), S("\x00\x5d", 2));
  EXPECT_EQ(RecvAll(fd), "");
  ::close(fd);
  EXPECT_EQ(p.tunnel->StreamCount(), 0u);
}

// A UDP ASSOCIATE control stream; the association counts once the listener
// has registered it.
int Associate(uint16_t port) {
  int fd = ConnectLoopback(port);
  EXPECT_EQ(Socks5Greeting(fd), S("\x05\x00", 2));
  SendAll(fd, S("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  EXPECT_EQ(RecvN(fd, 10).substr(0, 2), S("\x05\x00", 2));
  return fd;
}

// Waits (bounded) until the listener has read every datagram queued on its UDP
// socket at 127.0.0.1:port, so that a datagram meant to be dropped is judged before
// the test opens an association (the kernel's receive queue of the socket is empty).
void WaitDrained(uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  for (int i = 0; i < 5000; ++i) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    bool queued = false;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues;
      in >> sl >> local >> remote >> st >> queues;  // queues: tx_queue:rx_queue
      if (local == want && queues.size() > 9 && queues.substr(9) != "00000000") queued = true;
    }
    if (!queued) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "datagrams still queued on port " << port;
}

void WaitAssociations(uint16_t port, int n) {
  netip::Addr lo = *netip::ParseAddr("127.0.0.1");
  ::core::testsupport::WaitUntil([&]() -> bool { return OpenAssociations(port, lo) == n; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  ASSERT_EQ(OpenAssociations(port, lo), n);
}

struct UdpClient {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t to;
  explicit UdpClient(uint16_t port) : to(port) {
    sockaddr_in a = LoopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd); }
  void Send(const std::string& s) {
    sockaddr_in a = LoopbackAddress(to);
    ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::string Recv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

// RSV, FRAG, then 127.0.0.1:53 and the payload.
std::string Datagram(const std::string& payload, char frag = 0) {
  return S("\x00\x00", 2) + frag + S("\x01\x7f\x00\x00\x01\x00\x35", 7) + payload;
}

// Sends a datagram the listener must drop, then returns once the listener has dealt
// with it: the listener reads one datagram at a time, so once a short one sent after it
// (dropped whatever the associations) has left the socket's queue, the first one's
// check is over, and an association opened next cannot let it through.
void SendDropped(UdpClient& c, uint16_t port, const std::string& datagram) {
  c.Send(datagram);
  c.Send(S("\x00\x00", 2));
  WaitDrained(port);
}

TEST(SocksListenerTest, DatagramsFlowOnlyWhileAnAssociationIsOpen) {
  Port p(nullptr, true);
  ASSERT_TRUE(p.udp);
  p.tunnel->echo = true;
  UdpClient c(p.port);
  SendDropped(c, p.port, Datagram("before"));  // no association yet

  int a1 = Associate(p.port);
  int a2 = Associate(p.port);
  WaitAssociations(p.port, 2);
  SendAll(a1, "ignored bytes on the control stream");
  c.Send(Datagram("fragment", 1));  // a fragment: dropped
  c.Send(S("\x00\x00", 2));         // short: dropped
  c.Send(Datagram("one"));
  // The reply names the destination in its header.
  EXPECT_EQ(c.Recv(), Datagram("one"));
  ::close(a1);
  WaitAssociations(p.port, 1);
  c.Send(Datagram("two"));
  EXPECT_EQ(c.Recv(), Datagram("two"));
  ::close(a2);
  WaitAssociations(p.port, 0);
  SendDropped(c, p.port, Datagram("after"));
  int a3 = Associate(p.port);
  WaitAssociations(p.port, 1);
  c.Send(Datagram("three"));
  EXPECT_EQ(c.Recv(), Datagram("three"));
  ::close(a3);

  auto got = p.tunnel->Packets(3);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> payloads;
  for (auto& d : got) payloads.emplace_back(d.packet->Data().begin(), d.packet->Data().end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(got[0].metadata->Type, constant::SOCKS5);
  EXPECT_EQ(got[0].metadata->InName, "DEFAULT-SOCKS");
  EXPECT_EQ(got[0].metadata->DstIP.String(), "127.0.0.1");
  EXPECT_EQ(got[0].metadata->DstPort, 53);
  EXPECT_EQ(got[0].metadata->InPort, p.port);
  WaitAssociations(p.port, 0);
}

// A control stream that reads the greeting and a UDP ASSOCIATE, then ends, and
// notes at each write whether the listener already counts an association.
class AssociateConn final : public network::Conn {
 public:
  explicit AssociateConn(uint16_t port)
      : local_(network::MakeTCPAddr({boost::asio::ip::make_address("127.0.0.1"), port})),
        remote_(network::MakeTCPAddr({boost::asio::ip::make_address("127.0.0.1"), 40000})),
        port_(port) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    const size_t n = std::min(p.size(), in_.size() - at_);
    if (n == 0) co_return network::IOResult{0, ErrEOF};
    std::memcpy(p.data(), in_.data() + at_, n);
    at_ += n;
    co_return network::IOResult{n, Error()};
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    countedAtWrite.push_back(OpenAssociations(port_, *netip::ParseAddr("127.0.0.1")));
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return local_; }
  network::AddrPtr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  std::vector<int> countedAtWrite;  // one per write: the greeting's reply, the request's

 private:
  std::string in_ = S("\x05\x01\x00" "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  size_t at_ = 0;
  network::AddrPtr local_, remote_;
  uint16_t port_;
};

// A client may send its first datagram the moment it reads the ASSOCIATE reply;
// the UDP side drops datagrams of clients without an association, so it must
// count before that reply is written, not after.
TEST(SocksListenerTest, AnAssociationCountsBeforeItsReplyIsWritten) {
  const uint16_t port = FreeLoopbackPort();
  auto conn = std::make_shared<AssociateConn>(port);
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  runtime::RunSync(HandleSocks5(conn, tunnel, nullptr, {}));
  EXPECT_EQ(conn->countedAtWrite, (std::vector<int>{0, 1}));
  // The control stream ended: the association is gone.
  EXPECT_EQ(OpenAssociations(port, *netip::ParseAddr("127.0.0.1")), 0);
}

TEST(SocksListenerTest, StartUpErrors) {
  Port p;
  ASSERT_TRUE(p.tcp);
  auto busy = Listener::NewWithConfig(Cfg(p.tcp->RawAddress()), p.tunnel);
  EXPECT_FALSE(busy);
  auto name = Listener::NewWithConfig(Cfg("example.com:1080"), p.tunnel);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "invalid network address: example.com:1080");
  config::AuthServer tls = Cfg("127.0.0.1:0");
  tls.Certificate = "cert.pem";
  EXPECT_FALSE(Listener::NewWithConfig(tls, p.tunnel));
}

}  // namespace socks_test
}  // namespace core::listener::socks
