// UDP through the tunnel: a client sends 1200-byte datagrams to the test UDP
// inbound, the tunnel carries them to DIRECT, a local echo sends each back,
// and the reply returns through the flow's reply loop to the client. Counted:
// round trips per second (each one datagram out and one reply back through
// the tunnel), datagrams per second, and heap allocations per round trip and
// per datagram of the whole road, inbound included.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "bench/lib/alloc_count.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"
#include "core/tunnel/tunnel.h"
#include "tests/tunnel/fixture.h"
#include "tests/tunnel/udp_fixture.h"

// Coroutine frames and handler memory come from asio's aligned allocation,
// which does not go through operator new: counted here too.
extern "C" void* aligned_alloc(size_t align, size_t n) {
  benchlib::gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = nullptr;
  if (posix_memalign(&p, std::max(align, sizeof(void*)), n == 0 ? 1 : n) != 0) return nullptr;
  return p;
}

namespace {

constexpr size_t kDatagram = 1200;
// Datagrams in flight: below the worker queue (64), so none is dropped for
// want of room.
constexpr uint64_t kWindow = 48;
constexpr int kBatch = 16;

// Sends every datagram back to where it came from, in batches.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = core::network::testing::LoopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] { Run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<std::vector<char>> bufs(64, std::vector<char>(2048));
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    std::vector<sockaddr_in> from(64);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (size_t i = 0; i < msgs.size(); ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
      for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
      ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
    }
  }
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Road {
  Echo echo;
  std::shared_ptr<core::tunnel::Tunnel> t = std::make_shared<core::tunnel::Tunnel>();
  std::unique_ptr<core::tunnel::testing::UDPFixture> fx;
  int client = -1;
  Road() {
    t->SetManager(&core::tunnel::testing::KeptManager());
    core::tunnel::ProxyMap proxies;
    core::constant::ProxyAdapterPtr direct = core::outbound::NewDirect();
    proxies["DIRECT"] = std::make_shared<core::tunnel::testing::AsProxy>(direct);
    core::runtime::RunSync(t->UpdateProxies(proxies, {}));
    t->OnRunning();
    fx = std::make_unique<core::tunnel::testing::UDPFixture>(
        t, core::netip::AddrPort(*core::netip::ParseAddr("127.0.0.1"), echo.Port()));
    client = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = core::network::testing::LoopbackAddress(fx->Port());
    ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int size = 4 << 20;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Road() { ::close(client); }
};

// Sends and receives until `total` replies came back (or a reply is overdue:
// the datagrams in flight are then counted as lost). Returns the replies.
uint64_t RoundTrips(int fd, uint64_t total, uint64_t* lost, uint64_t window = kWindow) {
  std::vector<char> out(kDatagram, 'u');
  std::vector<char> in(2048);
  uint64_t sent = 0, got = 0;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  while (got < total) {
    uint64_t inFlight = sent - got;
    int room = static_cast<int>(std::min<uint64_t>(window - inFlight, total - sent));
    if (room > 0) {
      int n = std::min(room, kBatch);
      for (int i = 0; i < n; ++i) {
        iov[i] = {out.data(), out.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int s = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (s > 0) sent += static_cast<uint64_t>(s);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      *lost += sent - got;
      sent = got;
      continue;
    }
    while (::recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) ++got;
    if (got > sent) sent = got;  // late replies of datagrams counted as lost
  }
  return got;
}

void BM_UDPThroughTunnel(benchmark::State& state) {
  Road road;
  uint64_t lost = 0;
  RoundTrips(road.client, 5000, &lost);  // warm: the flow, the pools, the frames
  uint64_t trips = 0;
  uint64_t allocs = 0;
  lost = 0;
  for (auto _ : state) {
    uint64_t before = benchlib::gAllocs.load();
    trips += RoundTrips(road.client, 5000, &lost, static_cast<uint64_t>(state.range(0)));
    allocs += benchlib::gAllocs.load() - before;
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
  state.counters["allocs_per_round_trip"] = double(allocs) / double(trips);
  // Each round trip carries two datagrams through the tunnel (out and back).
  state.counters["datagrams_per_s"] = benchmark::Counter(double(trips) * 2, benchmark::Counter::kIsRate);
  state.counters["allocs_per_datagram"] = double(allocs) / double(trips * 2);
  state.counters["lost"] = double(lost);
  state.SetBytesProcessed(int64_t(trips) * int64_t(kDatagram) * 2);
}
BENCHMARK(BM_UDPThroughTunnel)->Arg(1)->Arg(48)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same echo reached directly, for scale: with one datagram in flight the
// rate is bound by the thread wake-ups of the road, not by its work.
void BM_UDPDirectEcho(benchmark::State& state) {
  Echo echo;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = core::network::testing::LoopbackAddress(echo.Port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint64_t lost = 0, trips = 0;
  for (auto _ : state) trips += RoundTrips(fd, 10000, &lost, static_cast<uint64_t>(state.range(0)));
  state.counters["round_trips_per_s"] = benchmark::Counter(double(trips), benchmark::Counter::kIsRate);
  state.counters["datagrams_per_s"] = benchmark::Counter(double(trips) * 2, benchmark::Counter::kIsRate);
  state.counters["lost"] = double(lost);
  ::close(fd);
}
BENCHMARK(BM_UDPDirectEcho)->Arg(1)->Arg(48)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
