// One stream through the SOCKS test server (a separate process relaying with
// the core's relay) and, in the same run, directly on loopback; prints both
// rates and their ratio. Every rate is timed until the sink has read the last
// byte, and the client does the same writes on both paths. BM_RelayVsDirect
// alternates the two paths round by round and reports the median ratio (the
// figure to look at on a loaded machine). Also counts heap allocations per
// chunk on the buffered relay path (splice off), in process. With SMOKE=1 (CI's smoke
// run, bench/lib/smoke.h) the idle-tunnel count is 100 tunnels instead of 1 000.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "bench/lib/alloc_count.h"
#include "bench/lib/smoke.h"
#include "core/common/buf/buffer.h"
#include "core/common/net/relay.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/pool/alloc.h"
#include "core/common/network/testing.h"
#include "tests/tunnel/fixture.h"

namespace {
using benchlib::gAllocs;
namespace asio = boost::asio;

constexpr size_t kChunk = 64 * 1024;

sockaddr_in Loopback(uint16_t port) { return core::network::testing::LoopbackAddress(port); }

// A listening TCP socket on 127.0.0.1 at a free port.
int ListenLoopback(int backlog, uint16_t* port) { return core::network::testing::BindLoopback(SOCK_STREAM, port, backlog); }

// Reads and discards everything on its connections, counting the bytes.
struct Sink {
  int fd;
  uint16_t port;
  std::thread t;
  std::atomic<uint64_t> received{0};
  std::atomic<int> readers{0};
  Sink() {
    fd = ListenLoopback(16, &port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> buf(1 << 20);
          readers.fetch_add(1);
          for (;;) {
            ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  // Waits until the sink has read `total` bytes (the end of a timed stream: the
  // bytes have arrived, not merely been handed to the kernel).
  void WaitFor(uint64_t total) const {
    while (received.load(std::memory_order_relaxed) < total) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  void WaitReaders(int n) const {
    while (readers.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

int Connect(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

bool ReadN(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

int ThroughSocks(uint16_t proxy, uint16_t target) {
  int c = Connect(proxy);
  if (c < 0) return -1;
  uint8_t hello[] = {5, 1, 0};
  uint8_t reply[10];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  if (::write(c, hello, 3) != 3 || !ReadN(c, reply, 2) || ::write(c, req, 10) != 10 || !ReadN(c, reply, 10) ||
      reply[1] != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

bool WriteChunk(int fd, const std::vector<char>& chunk) {
  size_t off = 0;
  while (off < chunk.size()) {
    ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

constexpr int kChunksPerIteration = 256;  // 16 MiB

// Streams 16 MiB per iteration into fd and returns the rate (bytes/s) at which
// the sink received them, timed until the last byte has arrived.
double Stream(benchmark::State& state, int fd, const Sink& sink) {
  std::vector<char> chunk(kChunk, 'x');
  uint64_t start = sink.received.load();
  uint64_t sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration; i++) {
      if (!WriteChunk(fd, chunk)) {
        state.SkipWithError("write failed");
        return 0;
      }
      sent += kChunk;
    }
  }
  sink.WaitFor(start + sent);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  return double(sent) / secs;
}

double directRate = 0, relayRate = 0;

// The SOCKS test server in a child process, on a port the kernel picks. The server
// writes that port to its standard output once it accepts connections; the
// constructor waits for the line (up to 60 s, however loaded the machine) instead of
// assuming the server is up after a fixed time. port stays 0 when it never came up.
struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  Server() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(SOCKS_TEST_SERVER, SOCKS_TEST_SERVER, "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid > 0 && line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0) break;
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[16];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;  // the server ended before it listened
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') != std::string::npos) port = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~Server() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

void BM_DirectLoopback(benchmark::State& state) {
  Sink sink;
  int fd = Connect(sink.port);
  directRate = Stream(state, fd, sink);
  ::close(fd);
}
BENCHMARK(BM_DirectLoopback)->UseRealTime();

void BM_ThroughTestServer(benchmark::State& state) {
  Sink sink;
  Server server;
  if (server.port == 0) {
    state.SkipWithError("the test server did not start");
    return;
  }
  int fd = ThroughSocks(server.port, sink.port);
  if (fd < 0) {
    state.SkipWithError("socks handshake failed");
    return;
  }
  relayRate = Stream(state, fd, sink);
  ::close(fd);
}
BENCHMARK(BM_ThroughTestServer)->UseRealTime();

// One round of the alternating benchmarks: 16 MiB into fd, timed until the
// sink has every byte; 0 when a write failed.
double Round(int fd, const Sink& sink, const std::vector<char>& chunk) {
  uint64_t start = sink.received.load();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kChunksPerIteration; i++) {
    if (!WriteChunk(fd, chunk)) return 0.0;
  }
  sink.WaitFor(start + kChunksPerIteration * kChunk);
  return double(kChunksPerIteration * kChunk) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Both paths in one run, alternating 16 MiB rounds so that a change in the
// machine's load hits both alike; the ratio is the median of the per-round
// ratios. Each round is timed until the sink has every byte.
double pairedRatio = 0, pairedDirect = 0, pairedRelay = 0;

void BM_RelayVsDirect(benchmark::State& state) {
  Sink sink;
  Server server;
  if (server.port == 0) {
    state.SkipWithError("the test server did not start");
    return;
  }
  int direct = Connect(sink.port);
  int relayed = ThroughSocks(server.port, sink.port);
  if (direct < 0 || relayed < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> chunk(kChunk, 'z');
  auto round = [&](int fd) { return Round(fd, sink, chunk); };
  round(direct);  // warm up both paths
  round(relayed);
  std::vector<double> ratios, directs, relays;
  for (auto _ : state) {
    double d = round(direct);
    double r = round(relayed);
    if (d <= 0 || r <= 0) {
      state.SkipWithError("write failed");
      break;
    }
    directs.push_back(d);
    relays.push_back(r);
    ratios.push_back(r / d);
  }
  pairedRatio = median(ratios);
  pairedDirect = median(directs);
  pairedRelay = median(relays);
  state.counters["ratio"] = pairedRatio;
  state.counters["direct_MiBps"] = pairedDirect / 1048576;
  state.counters["relay_MiBps"] = pairedRelay / 1048576;
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * kChunksPerIteration * int64_t(kChunk));
  ::close(direct);
  ::close(relayed);
}
BENCHMARK(BM_RelayVsDirect)->UseRealTime();

// The same alternating rounds through the tunnel: a SOCKS5 acceptor in this
// process hands the stream to the tunnel, which routes it to DIRECT (the
// socket dialer) and relays it through the connection tracker. Compared with
// direct loopback and with the plain relay of the test server, in one run.
double tunnelRatio = 0, tunnelVsRelay = 0, tunnelRate = 0;

void BM_TunnelVsDirect(benchmark::State& state) {
  Sink sink;
  Server server;
  if (server.port == 0) {
    state.SkipWithError("the test server did not start");
    return;
  }
  core::tunnel::testing::SocksTunnel tunnel;
  int direct = Connect(sink.port);
  int relayed = ThroughSocks(server.port, sink.port);
  int tunneled = ThroughSocks(tunnel.port, sink.port);
  if (direct < 0 || relayed < 0 || tunneled < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> chunk(kChunk, 'w');
  auto round = [&](int fd) { return Round(fd, sink, chunk); };
  round(direct);
  round(relayed);
  round(tunneled);
  std::vector<double> vsDirect, vsRelay, rates;
  for (auto _ : state) {
    double d = round(direct);
    double r = round(relayed);
    double t = round(tunneled);
    if (d <= 0 || r <= 0 || t <= 0) {
      state.SkipWithError("write failed");
      break;
    }
    vsDirect.push_back(t / d);
    vsRelay.push_back(t / r);
    rates.push_back(t);
  }
  tunnelRatio = median(vsDirect);
  tunnelVsRelay = median(vsRelay);
  tunnelRate = median(rates);
  state.counters["ratio_to_direct"] = tunnelRatio;
  state.counters["ratio_to_relay"] = tunnelVsRelay;
  state.counters["tunnel_MiBps"] = tunnelRate / 1048576;
  state.SetBytesProcessed(int64_t(state.iterations()) * 3 * kChunksPerIteration * int64_t(kChunk));
  ::close(direct);
  ::close(relayed);
  ::close(tunneled);
}
BENCHMARK(BM_TunnelVsDirect)->UseRealTime();

// In process, splice off: the buffered copy path. Reports heap allocations per chunk.
void BM_BufferedRelayAllocations(benchmark::State& state) {
  core::network::SetSpliceEnabled(false);
  Sink sink;
  constexpr int kIoThreads = 2;
  core::network::testing::IoThreads io(kIoThreads);
  // Each I/O thread sets up its buffer-pool cache once (a cost per thread, not
  // per chunk): make every thread take and return a buffer before counting.
  std::atomic<int> arrived{0};
  for (int i = 0; i < kIoThreads; i++) {
    asio::post(io.io(), [&arrived] {
      core::buf::NewSize(core::buf::kBufferSize).Release();
      arrived.fetch_add(1);
      while (arrived.load() < kIoThreads) std::this_thread::yield();
    });
  }
  while (arrived.load() < kIoThreads) std::this_thread::yield();
  auto l = core::network::TCPListener::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t lport = (*l)->Port();
  auto relayDone = io.Start([](std::shared_ptr<core::network::TCPListener> l, uint16_t target,
                               asio::any_io_executor ex) -> core::network::awaitable<bool> {
    auto in = co_await l->Accept();
    auto out = co_await core::network::DialTCP(ex, {asio::ip::make_address("127.0.0.1"), target});
    co_await core::net::Relay(*in, *out);
    co_return true;
  }(*l, sink.port, io.ex()));
  int fd = Connect(lport);
  std::vector<char> chunk(kChunk, 'y');
  // Warm up the pools until the warm-up bytes have gone all the way through
  // (the sink's reader thread and the relay's buffers exist), then count.
  // The pool keeps a bounded stock of idle blocks per thread and in a shared
  // depot; while the relay's buffers move between threads that stock first
  // fills up. Warm up until a whole round of chunks needs no new pool block.
  uint64_t warm = 0;
  sink.WaitReaders(1);
  for (int round = 0; round < 64; round++) {
    uint64_t freshBefore = core::pool::FreshBlocks();
    for (int i = 0; i < 256; i++) WriteChunk(fd, chunk);
    warm += 256;
    sink.WaitFor(warm * kChunk);
    if (core::pool::FreshBlocks() == freshBefore) break;
  }
  // Counted per iteration, from before its first write until the sink has its
  // last byte, so that the benchmark library's own bookkeeping between
  // iterations is not counted.
  uint64_t allocs = 0;
  uint64_t fresh = 0;  // of which new pool blocks
  uint64_t chunks = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load();
    uint64_t freshBefore = core::pool::FreshBlocks();
    for (int i = 0; i < 64; i++) {
      WriteChunk(fd, chunk);
      chunks++;
    }
    sink.WaitFor((warm + chunks) * kChunk);
    allocs += gAllocs.load() - before;
    fresh += core::pool::FreshBlocks() - freshBefore;
  }
  state.counters["allocs_per_chunk"] = double(allocs) / double(chunks);
  state.counters["new_pool_blocks"] = double(fresh);
  state.SetBytesProcessed(int64_t(chunks) * kChunk);
  ::close(fd);
  relayDone.get();
  (*l)->Close();
  core::network::SetSpliceEnabled(true);
}
BENCHMARK(BM_BufferedRelayAllocations)->UseRealTime();

// Accepts connections and keeps them open without reading: the far end of
// idle tunnels.
struct IdleSink {
  int fd;
  uint16_t port;
  std::thread t;
  std::atomic<int> accepted{0};
  std::vector<int> conns;
  IdleSink() {
    fd = ListenLoopback(1024, &port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        conns.push_back(c);
        accepted.fetch_add(1);
      }
    });
  }
  ~IdleSink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
    for (int c : conns) ::close(c);
  }
};

// Resident memory of a process in KiB (VmRSS).
long RssKiB(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Memory per idle relayed tunnel in the SOCKS test server: opens tunnels to a
// sink that never reads or writes and divides the server's growth in resident
// memory by their number. A first batch warms up the server's threads and
// pools; only the second is counted.
void BM_IdleTunnelMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  IdleSink sink;
  Server server;
  if (server.port == 0) {
    state.SkipWithError("the test server did not start");
    return;
  }
  std::vector<int> clients;
  auto open = [&](int count) {
    for (int i = 0; i < count; i++) {
      int c = ThroughSocks(server.port, sink.port);
      if (c < 0) return false;
      clients.push_back(c);
    }
    while (sink.accepted.load() < static_cast<int>(clients.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The relays start once the target is dialed; let them reach their waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return true;
  };
  double perTunnel = 0;
  for (auto _ : state) {
    if (!open(n)) {
      state.SkipWithError("socks handshake failed");
      break;
    }
    long before = RssKiB(server.pid);
    if (!open(n)) {
      state.SkipWithError("socks handshake failed");
      break;
    }
    long after = RssKiB(server.pid);
    perTunnel = double(after - before) / n;
    for (int c : clients) ::close(c);
    clients.clear();
  }
  state.counters["KiB_per_idle_tunnel"] = perTunnel;
}
BENCHMARK(BM_IdleTunnelMemory)->Arg(benchlib::SmokeOr(100, 1000))->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Idle tunnels need a few descriptors each, here and in the server (which inherits this).
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (directRate > 0 && relayRate > 0) {
    std::printf("separate runs: direct loopback: %.1f MiB/s, through the relay: %.1f MiB/s, ratio %.2f\n",
                directRate / 1048576, relayRate / 1048576, relayRate / directRate);
  }
  if (pairedRatio > 0) {
    std::printf("alternating rounds (median): direct loopback: %.1f MiB/s, through the relay: %.1f MiB/s, ratio %.2f\n",
                pairedDirect / 1048576, pairedRelay / 1048576, pairedRatio);
  }
  if (tunnelRatio > 0) {
    std::printf("through the tunnel (median): %.1f MiB/s, ratio to direct loopback %.2f, to the plain relay %.2f\n",
                tunnelRate / 1048576, tunnelRatio, tunnelVsRelay);
  }
  benchmark::Shutdown();
  return 0;
}
