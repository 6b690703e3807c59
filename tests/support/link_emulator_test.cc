// The link emulator between two plain UDP sockets: seeded loss in the counts it
// reports, delay, duplication, reordering by jitter, and a rebind that the target sees
// as a new source port.
#include "tests/support/link_emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

namespace core::testsupport {
namespace {

struct Sock {
  int fd;
  uint16_t port;
  Sock() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Sock() { ::close(fd); }
  void SendTo(uint16_t p, uint32_t v) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    ::sendto(fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next value and its source port; false after `ms` without one.
  bool Recv(uint32_t& v, uint16_t& from, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::recvfrom(fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&a), &len) != sizeof v) return false;
    from = ntohs(a.sin_port);
    return true;
  }
};

TEST(LinkEmulator, LossDuplicationReorderingAndRebind) {
  Sock client, server;
  LinkOptions o;
  o.loss = 0.1;
  o.duplicate = 0.05;
  o.delay = std::chrono::milliseconds(5);
  o.jitter = std::chrono::milliseconds(3);
  o.reorder = 0.01;
  o.seed = 9;
  LinkEmulator link("127.0.0.1", server.port, o);
  constexpr uint32_t kN = 2000;
  std::multiset<uint32_t> got;
  std::set<uint16_t> sources;
  bool reordered = false;
  uint32_t last = 0;
  for (uint32_t i = 0; i < kN; ++i) {
    if (i == kN / 2) link.Rebind();
    client.SendTo(link.Port(), i);
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t v;
  uint16_t from;
  while (server.Recv(v, from, 200)) {
    if (v < last) reordered = true;
    last = v;
    got.insert(v);
    sources.insert(from);
  }
  auto c = link.Counters();
  EXPECT_EQ(c.received[0], kN);
  EXPECT_EQ(got.size(), kN - c.dropped[0] + c.duplicated[0]);
  EXPECT_NEAR(static_cast<double>(c.dropped[0]) / kN, 0.1, 0.03);
  EXPECT_GT(c.duplicated[0], 0u);
  EXPECT_TRUE(reordered);
  EXPECT_GT(c.reordered[0], 0u);
  EXPECT_EQ(sources.size(), 2u);  // the rebind moved the relay's port
  // Replies go back to the client from the relay's own port.
  // The loss is switched off first, so the one reply cannot be dropped.
  link.SetOptions({});
  server.SendTo(link.OutgoingPort(), 77);
  ASSERT_TRUE(client.Recv(v, from, 1000));
}

// A rate holds the bytes per second: 200 datagrams of 1000 bytes at 1 MB/s take at
// least about 0.2 s; over the queue they are dropped at the tail.
TEST(LinkEmulator, RateAndQueue) {
  Sock client, server;
  LinkOptions o;
  o.rate = 1'000'000;
  o.queueBytes = 50'000;
  LinkEmulator link("127.0.0.1", server.port, o);
  std::vector<uint8_t> d(1000, 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(link.Port());
  for (int i = 0; i < 200; ++i) ::sendto(client.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c = link.Counters();
  EXPECT_EQ(c.received[0], 200u);
  // About 50 kB fit the queue, and a few more leave while the burst comes in.
  EXPECT_GT(c.dropped[0], 100u);
  EXPECT_LT(c.dropped[0], 160u);
  EXPECT_EQ(c.forwarded[0], 200u - c.dropped[0]);
}

}  // namespace
}  // namespace core::testsupport
