// One stream through the SOCKS test server (a separate process relaying with
// the core's relay) and, in the same run, directly on loopback; prints both
// rates and their ratio. Also counts heap allocations per chunk on the
// buffered relay path (splice off), in process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "core/common/net/relay.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"

static std::atomic<uint64_t> allocations{0};
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {
namespace asio = boost::asio;

constexpr size_t kChunk = 64 * 1024;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Reads and discards everything on its connections.
struct Sink {
  int fd;
  uint16_t port;
  std::thread t;
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(1 << 20);
          while (::read(c, buf.data(), buf.size()) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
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

void Stream(benchmark::State& state, int fd) {
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    for (int i = 0; i < 256; i++) {  // 16 MiB per iteration
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n <= 0) {
          state.SkipWithError("write failed");
          return;
        }
        off += n;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 256 * kChunk);
}

double directRate = 0, relayRate = 0;

struct Server {
  pid_t pid = -1;
  uint16_t port = 0;
  Server() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(probe);
    pid = ::fork();
    if (pid == 0) {
      std::string p = std::to_string(port);
      ::execl(SOCKS_TEST_SERVER, SOCKS_TEST_SERVER, p.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500; i++) {
      int c = Connect(port);
      if (c >= 0) {
        ::close(c);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

void BM_DirectLoopback(benchmark::State& state) {
  Sink sink;
  int fd = Connect(sink.port);
  auto start = std::chrono::steady_clock::now();
  Stream(state, fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  directRate = double(state.iterations()) * 256 * kChunk / secs;
  ::close(fd);
}
BENCHMARK(BM_DirectLoopback)->UseRealTime();

void BM_ThroughTestServer(benchmark::State& state) {
  Sink sink;
  Server server;
  int fd = ThroughSocks(server.port, sink.port);
  if (fd < 0) {
    state.SkipWithError("socks handshake failed");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  Stream(state, fd);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  relayRate = double(state.iterations()) * 256 * kChunk / secs;
  ::close(fd);
}
BENCHMARK(BM_ThroughTestServer)->UseRealTime();

// In process, splice off: the buffered copy path. Reports heap allocations per chunk.
void BM_BufferedRelayAllocations(benchmark::State& state) {
  core::network::SetSpliceEnabled(false);
  Sink sink;
  core::network::testing::IoThreads io(2);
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
  // Warm up the pools, then count.
  for (int i = 0; i < 64; i++) (void)::write(fd, chunk.data(), chunk.size());
  uint64_t before = allocations.load();
  uint64_t chunks = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) {
      size_t off = 0;
      while (off < chunk.size()) off += ::write(fd, chunk.data() + off, chunk.size() - off);
      chunks++;
    }
  }
  uint64_t allocs = allocations.load() - before;
  state.counters["allocs_per_chunk"] = double(allocs) / double(chunks);
  state.SetBytesProcessed(int64_t(chunks) * kChunk);
  ::close(fd);
  relayDone.get();
  (*l)->Close();
  core::network::SetSpliceEnabled(true);
}
BENCHMARK(BM_BufferedRelayAllocations)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (directRate > 0 && relayRate > 0) {
    std::printf("direct loopback: %.1f MiB/s, through the relay: %.1f MiB/s, ratio %.2f\n", directRate / 1048576,
                relayRate / 1048576, relayRate / directRate);
  }
  benchmark::Shutdown();
  return 0;
}
