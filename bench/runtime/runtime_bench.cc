// Costs of the runtime's basic steps: a spawn round trip, an uncontended and a
// contended lock, a channel hand-off, a context with a deadline.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace rt = core::runtime;

// Measures coroutine primitives from an ordinary thread: RunSync starts a coroutine and blocks
// until its result is back, while Spawn starts tasks that run alongside. State used by several
// coroutines sits in shared_ptrs captured by value, so it lives as long as its last user. The
// benchmarks use real time, so time spent waiting counts too.
static void BM_RunSyncRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    int v = rt::RunSync([]() -> rt::awaitable<int> { co_return 1; });
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RunSyncRoundTrip)->UseRealTime();

static void BM_MutexUncontended(benchmark::State& state) {
  auto mu = std::make_shared<rt::Mutex>();
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // One round trip carries all n lock pairs, so its cost is spread over them, 1,000 here.
    rt::RunSync([mu, n]() -> rt::awaitable<> {
      for (int64_t i = 0; i < n; ++i) {
        co_await mu->Lock();
        mu->Unlock();
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MutexUncontended)->Arg(1000)->UseRealTime();

static void BM_MutexContended(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kIters = 200;
  for (auto _ : state) {
    auto mu = std::make_shared<rt::Mutex>();
    auto wg = std::make_shared<rt::WaitGroup>();
    auto counter = std::make_shared<int64_t>(0);
    // The full count is added before any task starts, so early finishers cannot bring it to zero
    // while others are still to be spawned.
    wg->Add(tasks);
    for (int t = 0; t < tasks; ++t) {
      rt::Spawn([mu, wg, counter]() -> rt::awaitable<> {
        for (int i = 0; i < kIters; ++i) {
          co_await mu->Lock();
          // The counter is a plain integer; only the mutex keeps the increments from racing.
          ++*counter;
          mu->Unlock();
        }
        wg->Done();
      });
    }
    // Waiting here keeps one iteration's tasks from running into the next.
    rt::RunSync(wg->Wait());
  }
  state.SetItemsProcessed(state.iterations() * tasks * kIters);
}
BENCHMARK(BM_MutexContended)->Arg(8)->Arg(64)->UseRealTime();

static void BM_ChannelPingPong(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  constexpr int kMessages = 1000;
  for (auto _ : state) {
    // Each iteration needs its own channel, because the sender closes it.
    auto ch = std::make_shared<rt::Channel<int>>(cap);
    rt::Spawn([ch]() -> rt::awaitable<> {
      for (int i = 0; i < kMessages; ++i) co_await ch->Send(i);
      // Closing ends the receiver's loop, which runs until Receive yields no value; the sum is
      // then 0 + 1 + ... + 999 = 499,500.
      ch->Close();
    });
    int64_t sum = rt::RunSync([ch]() -> rt::awaitable<int64_t> {
      int64_t s = 0;
      while (auto v = co_await ch->Receive()) s += *v;
      co_return s;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelPingPong)->Arg(0)->Arg(64)->UseRealTime();

static void BM_ContextWithTimeout(benchmark::State& state) {
  auto [parent, cancelParent] = core::WithCancel(core::Background());
  for (auto _ : state) {
    auto [ctx, cancel] = core::WithTimeout(parent, std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx.Err());
    // Cancelling inside the loop counts the teardown in the cost and ends the context long before
    // its 30 seconds.
    cancel();
  }
  cancelParent();
}
BENCHMARK(BM_ContextWithTimeout)->UseRealTime();

BENCHMARK_MAIN();
