// The plain client against small in-process servers that misbehave on purpose.
#include "core/dns/plain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/common/network/loopback_testing.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;
using dnsmsg::Msg;

// A UDP server on 127.0.0.1 that answers each query by the test's function (a
// list of datagrams to send back, possibly none).
class UdpServer {
 public:
  using Fn = std::function<std::vector<std::vector<uint8_t>>(const Msg&)>;
  // The socket is bound before the thread starts, because Run polls fd_ at once and Addr() needs
  // the port as soon as the constructor returns.
  explicit UdpServer(Fn fn) : fn_(std::move(fn)) {
    fd_ = network::testing::BindLoopback(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  // Stop, join, then close: Run may use fd_ until the join returns, which on an idle server takes
  // at most about one poll timeout.
  ~UdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again even when no datagram arrives.
      if (::poll(&p, 1, 20) != 1) continue;
      std::vector<uint8_t> buf(4096);
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      // Counted before decoding, so Queries() includes datagrams that do not unpack and get no
      // answer.
      ++queries_;
      auto q = Msg::Unpack(std::span(buf.data(), static_cast<size_t>(n)));
      if (!q.ok()) continue;
      for (const auto& d : fn_(*q)) ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  Fn fn_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Packs a reply to q with one A record. The id is set after SetReply so that the argument wins,
// which lets a test forge a mismatch. q must hold a question and ip must parse, since both are
// used unchecked.
std::vector<uint8_t> Answer(const Msg& q, uint16_t id, const char* ip) {
  Msg r;
  r.SetReply(q);
  r.id = id;
  r.answer.push_back(dnsmsg::NewA(q.question[0].name, 60, *netip::ParseAddr(ip)));
  return *r.Pack();
}

Msg Query() {
  Msg q;
  q.SetQuestion("a.example.", dnsmsg::TypeA);
  return q;
}

TEST(PlainClient, SkipsDatagramsWithAnotherId) {
  UdpServer server([](const Msg& q) {
    // Flipping the lowest bit gives an id that differs from the query's whatever that is: 0x1234
    // becomes 0x1235.
    return std::vector<std::vector<uint8_t>>{Answer(q, q.id ^ 1, "192.0.2.66"), {1, 2}, Answer(q, q.id, "192.0.2.1")};
  });
  auto c = newClient(server.Addr(), nullptr, "", {}, nullptr, "");
  auto r = rt::RunSync(c->ExchangeContext(Background(), Query()));
  // The two-byte datagram does not decode: that ends the read with its error.
  ASSERT_FALSE(r.ok());
  // Without the undecodable datagram the mismatched reply is passed over and reading goes on; the
  // two addresses differ so the test can tell which reply was taken.
  UdpServer good([](const Msg& q) {
    return std::vector<std::vector<uint8_t>>{Answer(q, q.id ^ 1, "192.0.2.66"), Answer(q, q.id, "192.0.2.1")};
  });
  auto c2 = newClient(good.Addr(), nullptr, "udp", {}, nullptr, "");
  auto r2 = rt::RunSync(c2->ExchangeContext(Background(), Query()));
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  EXPECT_EQ(std::get<dnsmsg::RdataAddr>(r2->answer[0].data).addr, *netip::ParseAddr("192.0.2.1"));
}

// Every upstream exchange carries an id of its own: a datagram with the client's id
// is not taken for the answer, and the answer goes back with the client's id.
TEST(PlainClient, UpstreamGetsAFreshIdAndTheClientItsOwn) {
  constexpr uint16_t kClientId = 0x1234;
  // Guards seen, which the server's thread fills and the test's thread reads while the server is
  // still running.
  std::mutex mu;
  std::vector<uint16_t> seen;
  UdpServer server([&](const Msg& q) {
    {
      std::lock_guard lk(mu);
      seen.push_back(q.id);
    }
    std::vector<std::vector<uint8_t>> out;
    // Left out when the upstream id happens to equal the client's, as this reply would then match
    // the query.
    if (q.id != kClientId) out.push_back(Answer(q, kClientId, "192.0.2.66"));  // a spoofer who knows the client's id
    out.push_back(Answer(q, q.id, "192.0.2.1"));
    return out;
  });
  auto c = newClient(server.Addr(), nullptr, "", {}, nullptr, "");
  constexpr int kRounds = 8;
  for (int i = 0; i < kRounds; ++i) {
    Msg q = Query();
    q.id = kClientId;
    auto r = rt::RunSync(c->ExchangeContext(Background(), q));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->id, kClientId);
    EXPECT_EQ(std::get<dnsmsg::RdataAddr>(r->answer[0].data).addr, *netip::ParseAddr("192.0.2.1"));
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRounds));
  // A fresh id may equal the client's by chance, so one such round in eight is tolerated.
  EXPECT_LT(std::count(seen.begin(), seen.end(), kClientId), 2);
  std::sort(seen.begin(), seen.end());
  // unique drops only neighbouring duplicates, hence the sort. More than 4 distinct ids out of 8
  // are required, which leaves room for chance repeats.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), kRounds / 2);  // not one fixed id either
}

TEST(PlainClient, CallerContextEndingReturnsItsError) {
  UdpServer silent([](const Msg&) { return std::vector<std::vector<uint8_t>>{}; });
  auto c = newClient(silent.Addr(), nullptr, "", {}, nullptr, "");
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels only once the server has counted the query, so the context ends while the client waits
  // for a reply and not before it has sent anything.
  std::thread canceller([&, cancel = cancel] {
    while (silent.Queries() == 0) std::this_thread::yield();
    cancel();
  });
  auto r = rt::RunSync(c->ExchangeContext(ctx, Query()));
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
}

TEST(PlainClient, AddressBracketsV6AndNeverShowsUserInfo) {
  EXPECT_EQ(newClient("192.0.2.53:53", nullptr, "", {}, nullptr, "")->Address(), "udp://192.0.2.53:53");
  EXPECT_EQ(newClient("[2001:db8::1]:53", nullptr, "tcp", {}, nullptr, "")->Address(), "tcp://[2001:db8::1]:53");
  std::string a = newClient("alice:s3cret@192.0.2.53:53", nullptr, "", {}, nullptr, "")->Address();
  EXPECT_EQ(a, "udp://192.0.2.53:53");
  // An address that cannot be split leaves host and port empty, and only the separators remain.
  EXPECT_EQ(newClient("nonsense", nullptr, "", {}, nullptr, "")->Address(), "udp://:");
}

}  // namespace
}  // namespace core::dns
