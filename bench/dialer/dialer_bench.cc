// Connections per second and connect-time percentiles of the socket dialer
// against a loopback acceptor, beside plain blocking connect(2) to the same
// acceptor in the same run; and heap allocations per dial.
//
// Each connection is closed with a zero linger (a reset), so that a long run
// does not fill the ephemeral ports with TIME_WAIT entries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "bench/lib/alloc_count.h"
#include "core/component/dialer/dialer.h"

namespace {

using benchlib::gAllocs;

namespace rt = core::runtime;
using Clock = std::chrono::steady_clock;

// Accepts and closes on a plain thread, the same for both clients.
class Acceptor {
 public:
  Acceptor() {
    fd_ = core::network::testing::BindLoopback(SOCK_STREAM, &port_, 4096);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        ::close(c);
      }
    });
  }
  ~Acceptor() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Acceptor& TheAcceptor() {
  static auto* a = new Acceptor();
  return *a;
}

void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["conn_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

constexpr int kBatch = 64;

// Dials from one task, the way an outbound does, timing each dial. A batch
// runs in one task so that the bridge from this thread into the runtime is
// paid once per batch, not once per dial.
rt::awaitable<core::Error> DialBatch(std::string addr, std::vector<double>* micros, uint64_t* allocs) {
  for (int i = 0; i < kBatch; i++) {
    auto t0 = Clock::now();
    uint64_t a0 = gAllocs.load(std::memory_order_relaxed);
    auto r = co_await core::dialer::DialContext(core::Background(), "tcp", addr);
    *allocs += gAllocs.load(std::memory_order_relaxed) - a0;
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r.ok()) co_return r.error();
    if (auto* tcp = dynamic_cast<core::network::TCPConn*>(r->get())) tcp->WithFd(ResetClose);
    (void)(*r)->Close();
  }
  co_return core::Error();
}

void BM_DialerConnect(benchmark::State& state) {
  const std::string addr = "127.0.0.1:" + std::to_string(TheAcceptor().port());
  std::vector<double> micros;
  uint64_t allocs = 0;
  for (auto _ : state) {
    core::Error err = rt::RunSync(DialBatch(addr, &micros, &allocs));
    if (err) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  state.counters["allocs_per_dial"] =
      micros.empty() ? 0 : static_cast<double>(allocs) / static_cast<double>(micros.size());
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
  Report(state, micros);
}
BENCHMARK(BM_DialerConnect)->UseRealTime();

// The same connections with blocking connect(2), no runtime involved.
void BM_PlainConnect(benchmark::State& state) {
  sockaddr_in a = core::network::testing::LoopbackAddress(TheAcceptor().port());
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (rc != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    ResetClose(fd);
    ::close(fd);
  }
  Report(state, micros);
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
