// Cost of one log call: the line written (plain or coloured) to /dev/null, the event
// handed to the stream with and without subscribers reading it, and a call whose
// line the current level filters out (nobody needs it, a subscriber of every event
// needs it, or a subscriber at the current level like the pipe's does not).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "core/log/line.h"
#include "core/log/log.h"

namespace {

namespace log = core::log;

int DevNull() {
  static int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Subscribers whose readers take every event on a thread of their own.
class Readers {
 public:
  explicit Readers(int n, bool atCurrentLevel = false) {
    for (int i = 0; i < n; ++i) {
      auto sub = atCurrentLevel ? log::SubscribeAtCurrentLevel() : log::Subscribe();
      subs_.push_back(sub);
      boost::asio::co_spawn(
          io_,
          [sub, this]() -> boost::asio::awaitable<void> {
            while (co_await sub->Receive()) taken_.fetch_add(1, std::memory_order_relaxed);
          },
          boost::asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Readers() {
    for (auto& s : subs_) log::UnSubscribe(s);
    thread_.join();
  }
  uint64_t Taken() const { return taken_.load(); }

 private:
  boost::asio::io_context io_;
  std::vector<log::Subscription> subs_;
  std::atomic<uint64_t> taken_{0};
  std::thread thread_;
};

void BM_Line(benchmark::State& state) {
  const bool coloured = state.range(0) != 0;
  const int subscribers = static_cast<int>(state.range(1));
  log::ScopedOutput out(log::Output{DevNull(), coloured});
  Readers readers(subscribers);
  int64_t i = 0;
  for (auto _ : state) {
    log::Infoln("[TCP] 127.0.0.1:%d --> example.com:443 match RuleSet(proxy) using Proxy", i++);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["coloured"] = coloured;
  state.counters["subscribers"] = subscribers;
}
BENCHMARK(BM_Line)->ArgNames({"coloured", "subs"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({0, 2});

void BM_FilteredByLevel(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  log::ScopedOutput out(log::Output{DevNull(), false});
  log::SetLevel(log::LogLevel::Warning);
  Readers readers(subscribers, state.range(1) != 0);
  int64_t i = 0;
  for (auto _ : state) {
    log::Debugln("[DNS] resolve %s took %dms", "example.com", i++);
  }
  log::SetLevel(log::LogLevel::Info);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredByLevel)->ArgNames({"subs", "atlevel"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

// The line alone: formatting with the local zone, no write, no stream.
void BM_FormatLine(benchmark::State& state) {
  const bool coloured = state.range(0) != 0;
  const auto now = core::clock::Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(log::FormatLine("info", "[TCP] 127.0.0.1:50000 --> example.com:443 match RuleSet(proxy)",
                                             now, log::LocalZoneOffset(now), coloured));
  }
}
BENCHMARK(BM_FormatLine)->ArgName("coloured")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
