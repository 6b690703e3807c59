// Congestion controllers replaced during a transfer: while our client uploads to our
// server over loopback and the server echoes it, another thread keeps swapping each
// side's controller (NewReno, and a fixed window one that takes the per-ACK calls), as
// an application may at any time; the bytes come back whole. Built under TSan with the
// other stress tests.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

// A window of 64 packets, paced by nothing, that reads the RTT statistics it is given.
class FixedWindow : public CongestionControl {
 public:
  // The pointer is borrowed and stays null until this is called, so OnCongestionEventEx checks it
  // before use.
  void SetRTTStatsProvider(const RTTStats* stats) override { rtt_ = stats; }
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  bool HasPacingBudget(MonoTime) override { return true; }
  void OnPacketSent(MonoTime, ByteCount, PacketNumber, ByteCount, bool) override { sent_++; }
  // With the default 1200-byte datagram the window is 64 * 1200 = 76800 bytes; 76799 in flight
  // still allows a send, 76800 does not.
  bool CanSend(ByteCount inFlight) override { return inFlight < GetCongestionWindow(); }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override { mds_ = size; }
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }
  ByteCount GetCongestionWindow() override { return 64 * mds_; }
  // Acknowledgements and losses arrive through OnCongestionEventEx, which lets OnPacketAcked and
  // OnCongestionEvent stay empty.
  bool SupportsEx() const override { return true; }
  void OnCongestionEventEx(ByteCount, MonoTime, const std::vector<AckedPacketInfo>& acked,
                           const std::vector<LostPacketInfo>&) override {
    acked_ += acked.size();
    // Reading the shared RTT statistics here lets TSan see an access that races with their update;
    // HasSample keeps out a value from before the first measurement.
    if (rtt_ && rtt_->HasSample()) lastRtt_ = rtt_->SmoothedRTT();
  }

 private:
  const RTTStats* rtt_ = nullptr;
  ByteCount mds_ = 1200;
  int64_t sent_ = 0, acked_ = 0;
  Duration lastRtt_ = 0;
};

network::PacketConnPtr Udp() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(pc.ok());
  return *pc;
}

TEST(QuicStress, CongestionControllerSwappedDuringATransfer) {
  auto root = catest::MakeCA("Quic Stress Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  auto server = std::make_shared<ca::ServerTLSConfig>();
  server->Certificates = {leaf.Pair({})};
  server->NextProtos = {"test"};
  auto client = std::make_shared<ca::TLSConfig>();
  client->ServerName = "example.test";
  client->RootCAs = ca::CertPool::New();
  client->RootCAs->AddCert(root.cert);
  client->NextProtos = {"test"};
  auto l = Listener::Listen({Udp()}, server, {});
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  constexpr size_t kSize = 8 << 20;
  Bytes payload(kSize);
  // The pattern starts 17, 148, 23 and repeats every 256 bytes, so echoed data shifted by anything
  // but a multiple of 256 fails the comparison.
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<uint8_t>(i * 131 + 17);

  // Guards conns, which the server and client coroutines append to while the swapper thread copies
  // it.
  std::mutex mu;
  std::vector<QuicConnPtr> conns;
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      std::vector<QuicConnPtr> now;
      {
        std::lock_guard g(mu);
        // Copying under the lock lets the swaps run without it, so they never hold up a coroutine
        // adding its connection; the copied pointers keep each connection alive meanwhile.
        now = conns;
      }
      for (const QuicConnPtr& c : now) {
        // Round 0 installs NewReno, round 1 the fixed window, and so on; each connection gets an
        // instance of its own.
        if (i % 2) {
          c->SetCongestionController(std::make_unique<FixedWindow>());
        } else {
          c->SetCongestionController(NewNewReno(1200, 32 * 1200, 16 << 20));
        }
        swaps++;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  rt::Spawn([listener, &mu, &conns]() -> rt::awaitable<void> {
    auto c = co_await listener->Accept(Background());
    if (!c.ok()) co_return;
    QuicConnPtr conn = *c;
    {
      std::lock_guard g(mu);
      conns.push_back(conn);
    }
    auto s = co_await conn->AcceptStream(Background());
    if (!s.ok()) co_return;
    StreamPtr st = *s;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await st->Read(buf);
      // A read may return bytes together with its error, so they are echoed before the error ends
      // the loop.
      if (r.n) co_await st->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (r.err) break;
    }
    // Ends the echo direction, which the client's read loop sees as ErrEOF.
    st->CloseWrite();
  });

  std::string err;
  Bytes got = rt::RunSync([&]() -> rt::awaitable<Bytes> {
    const Config config;
    auto c = co_await Dial(Background(), Udp(), listener->Addr(), client, config);
    Bytes out;
    if (!c.ok()) {
      err = std::string(c.error().Text());
      co_return out;
    }
    QuicConnPtr conn = *c;
    {
      std::lock_guard g(mu);
      conns.push_back(conn);
    }
    auto s = conn->OpenStream();
    if (!s.ok()) {
      err = std::string(s.error().Text());
      co_return out;
    }
    StreamPtr st = *s;
    // The upload runs beside the read loop: the server stops reading while its echo is blocked, so
    // writing all 8 MiB before reading any could stall both directions on flow control.
    rt::Spawn([st, &payload]() -> rt::awaitable<void> {
      co_await st->Write(payload);
      st->CloseWrite();
    });
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await st->Read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) {
        if (!Is(r.err, ErrEOF)) err = std::string(r.err.Text());
        break;
      }
    }
    conn->CloseWithError(0, "");
    co_return out;
  }());
  // The early returns of the client coroutine also lead here. The swapper must be joined before mu
  // and conns go out of scope, and destroying a joinable std::thread terminates the process, so no
  // ASSERT may return between its start and this join.
  done = true;
  swapper.join();
  listener->Close();
  EXPECT_EQ(err, "");
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
  // Shows that the transfer really overlapped with swapping: with both connections listed a round
  // adds two, so five rounds (10) are too few and six (12) pass.
  EXPECT_GT(swaps.load(), 10);
}

}  // namespace
}  // namespace core::quic
