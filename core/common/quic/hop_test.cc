// Address changes on loopback: a listener on four sockets and a client whose socket
// sends each datagram to a random one of them and moves to a fresh local port at a
// fixed interval (the way a port-hopping client does). The server follows the client
// to each new address, validating it, and replies through the socket it last used;
// 64 MiB arrive intact on the one connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <random>

#include "core/common/clock/clock.h"
#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

// Puts a PacketConn between the QUIC client and a changing set of real sockets, then downloads a
// patterned body through it. Outgoing datagrams leave by the current socket; incoming ones are
// gathered by a coroutine for each socket into one queue, which ReadFrom empties. A timer
// coroutine swaps the sockets, and one mutex guards them together with the queue, the random
// generator and the closed flag. Start has to run before the socket is used, since there is no
// current socket until then.
network::PacketConnPtr LoopbackUdp() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(pc.ok());
  return *pc;
}

// Sends each datagram to a random one of `servers`, whatever address it is given; every
// `interval` it moves to a fresh local socket, and the one before goes on receiving
// until the next move. Every datagram read seems to come from servers[0].
class HopSocket final : public network::PacketConn {
 public:
  HopSocket(std::vector<network::AddrPtr> servers, std::chrono::milliseconds interval)
      : servers_(std::move(servers)), interval_(interval), rng_(7) {}
  void Start(std::shared_ptr<HopSocket> self) {
    // Set before the first Receive, which locks it to get its own reference. Being weak, it does
    // not make the object keep itself alive.
    weak_ = self;
    network::PacketConnPtr first = LoopbackUdp();
    {
      std::lock_guard g(mu_);
      current_ = first;
    }
    Receive(first);
    rt::Spawn([self]() -> rt::awaitable<void> {
      for (;;) {
        co_await rt::Sleep(self->interval_);
        network::PacketConnPtr next = LoopbackUdp();
        {
          std::lock_guard g(self->mu_);
          // Checked under the same lock as the swap. Otherwise a Close in between would miss
          // `next` and leave it open. The loop notices a Close only after its sleep, up to one
          // interval later.
          if (self->closed_) {
            next->Close();
            co_return;
          }
          // Closing the older socket ends its Receive coroutine. At 100 ms a socket thus receives
          // for about 200 ms: one interval as current, one as previous, which catches replies
          // still on their way to the old port.
          if (self->previous_) self->previous_->Close();
          self->previous_ = self->current_;
          self->current_ = next;
          self->hops_++;
        }
        self->Receive(next);
      }
    });
  }
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
    co_await cond_.Wait([&] { return closed_ || !queue_.empty(); });
    // Wait comes back without the lock, so it is taken here before the queue is touched.
    std::lock_guard g(mu_);
    // Tests the queue and not `closed_`, so datagrams queued before a Close are still delivered.
    if (queue_.empty()) co_return network::ReadFromResult{0, nullptr, ErrNetClosing};
    Bytes d = std::move(queue_.front());
    queue_.pop_front();
    // A datagram longer than `p` is cut and its rest is lost, as with a UDP socket.
    size_t n = std::min(d.size(), p.size());
    std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), p.begin());
    co_return network::ReadFromResult{n, servers_[0], Error()};
  }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr) override {
    network::PacketConnPtr via;
    network::AddrPtr to;
    {
      std::lock_guard g(mu_);
      if (closed_) co_return network::IOResult{0, ErrNetClosing};
      // Socket and target are picked under the lock, which also protects the generator; the send
      // follows after it is released, so no mutex is held across the co_await.
      via = current_;
      to = servers_[std::uniform_int_distribution<size_t>(0, servers_.size() - 1)(rng_)];
    }
    co_return co_await via->WriteTo(p, to);
  }
  Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    if (previous_) previous_->Close();
    current_->Close();
    // Wakes readers waiting on an empty queue, so that they can return ErrNetClosing.
    cond_.WakeAll();
    return {};
  }
  network::AddrPtr LocalAddr() const override {
    std::lock_guard g(mu_);
    return current_->LocalAddr();
  }
  // Deadlines are accepted but have no effect: a waiting read ends only with a datagram or Close.
  Error SetReadDeadline(network::Time) override { return {}; }
  Error SetWriteDeadline(network::Time) override { return {}; }
  int Hops() {
    std::lock_guard g(mu_);
    return hops_;
  }
 private:
  void Receive(network::PacketConnPtr pc) {
    auto self = weak_.lock();
    rt::Spawn([self, pc]() -> rt::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = co_await pc->ReadFrom(buf);
        if (r.err) co_return;
        std::lock_guard g(self->mu_);
        // Beyond 1024 waiting datagrams new ones are dropped, like a full socket buffer; QUIC
        // sends lost stream data again.
        if (self->queue_.size() < 1024) self->queue_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        self->cond_.WakeAll();
      }
    });
  }

  std::weak_ptr<HopSocket> weak_;
  std::vector<network::AddrPtr> servers_;
  std::chrono::milliseconds interval_;
  std::mt19937 rng_;
  mutable std::mutex mu_;
  rt::Condition cond_{mu_};
  std::deque<Bytes> queue_;
  network::PacketConnPtr current_, previous_;
  bool closed_ = false;
  int hops_ = 0;
};

// The division shifts the pattern by one every 4099 bytes, so it does not simply repeat every 256:
// byte 3 is 137, while byte 4099 is 138. Misplaced blocks are thereby noticed.
uint8_t HopByte(uint64_t i) { return static_cast<uint8_t>(i * 131 + i / 4099); }

TEST(QuicPaths, HoppingClientKeepsOneConnectionFor64MiB) {
  constexpr uint64_t kSize = 64ull << 20;
  auto root = catest::MakeCA("Quic Hop Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  auto client = std::make_shared<ca::TLSConfig>();
  client->ServerName = "example.test";
  client->RootCAs = ca::CertPool::New();
  client->RootCAs->AddCert(root.cert);
  client->NextProtos = {"test"};
  auto server = std::make_shared<ca::ServerTLSConfig>();
  server->Certificates = {leaf.Pair({})};
  server->NextProtos = {"test"};
  std::vector<network::PacketConnPtr> sockets;
  std::vector<network::AddrPtr> addrs;
  for (int i = 0; i < 4; ++i) {
    sockets.push_back(LoopbackUdp());
    addrs.push_back(sockets.back()->LocalAddr());
  }
  auto l = Listener::Listen(sockets, server, {});
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  // Atomic because coroutines on the runtime write them while the test thread reads.
  std::atomic<int> accepted{0};
  std::atomic<uint64_t> migrations{0};
  rt::Spawn([listener, &accepted, &migrations]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      accepted++;
      QuicConnPtr conn = *c;
      rt::Spawn([conn, &migrations]() -> rt::awaitable<void> {
        auto s = co_await conn->AcceptStream(Background());
        if (!s.ok()) co_return;
        std::vector<uint8_t> buf(1 << 16);
        for (uint64_t off = 0; off < kSize;) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kSize - off));
          for (size_t i = 0; i < n; ++i) buf[i] = HopByte(off + i);
          auto w = co_await (*s)->Write(std::span<const uint8_t>(buf.data(), n));
          if (w.err) co_return;
          off += n;
        }
        (*s)->CloseWrite();
        // Until the client's close: its moves are counted then.
        co_await conn->AcceptStream(Background());
        migrations = conn->Core().Stats().Migrations;
      });
    }
  });
  auto hop = std::make_shared<HopSocket>(addrs, std::chrono::milliseconds(100));
  hop->Start(hop);
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    const Config config;
    auto c = co_await Dial(Background(), hop, addrs[0], client, config);
    if (!c.ok()) co_return std::string(c.error().Text());
    auto s = (*c)->OpenStream();
    if (!s.ok()) co_return std::string(s.error().Text());
    // Opening a stream sends nothing by itself; these bytes make it visible to the server's
    // AcceptStream. The server never reads them.
    const uint8_t go[] = {'g', 'o'};
    co_await (*s)->Write(go);
    std::vector<uint8_t> buf(1 << 16);
    uint64_t got = 0;
    for (;;) {
      auto r = co_await (*s)->Read(buf);
      // The bytes are checked before the error, since the last read may carry both.
      for (size_t i = 0; i < r.n; ++i) {
        if (buf[i] != HopByte(got + i)) co_return "byte " + std::to_string(got + i) + " differs";
      }
      got += r.n;
      if (r.err) {
        if (!Is(r.err, ErrEOF)) co_return std::string(r.err.Text());
        break;
      }
    }
    // A stream that ends early passes the byte check, so the total is compared as well.
    if (got != kSize) co_return "got " + std::to_string(got);
    (*c)->CloseWithError(0, "");
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  // Waits up to a second (100 times 10 ms) for the server to see the close and store its count.
  for (int i = 0; i < 100 && migrations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A hop mistaken for a new client would raise this above one.
  EXPECT_EQ(accepted, 1);
  EXPECT_GE(hop->Hops(), 2);
  EXPECT_GE(migrations.load(), 2u) << hop->Hops() << " hops";
  listener->Close();
  for (auto& s : sockets) s->Close();
}

}  // namespace
}  // namespace core::quic
