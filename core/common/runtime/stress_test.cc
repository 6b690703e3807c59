// Many tasks on the whole pool at once, for ThreadSanitizer: the primitives
// must keep their invariants and lose no wake-up under real parallelism.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"
#include "core/common/runtime/sync.h"

namespace core::runtime {
namespace {

using std::chrono::milliseconds;

constexpr int kTasks = 32;

// The three ways to take the lock rotate by (i + t) % 3. `inside` catches two holders at once, and
// the plain counter catches a lost update: 32 tasks of 200 rounds must give exactly 6400.
TEST(Stress, MutexExcludesAndLosesNoHandoff) {
  struct State {
    Mutex mu;
    int64_t counter = 0;  // plain: only the lock protects it
    std::atomic<int> inside{0};
    WaitGroup wg;
  };
  auto st = std::make_shared<State>();
  constexpr int kIters = 200;
  st->wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    // Each task owns a share of st: the last Done may still be running inside the WaitGroup when
    // RunSync returns and the test drops its own share.
    Spawn([st, t]() -> awaitable<> {
      for (int i = 0; i < kIters; ++i) {
        if ((i + t) % 3 == 0) {
          auto g = co_await st->mu.ScopedLock();
          EXPECT_EQ(st->inside.fetch_add(1), 0);
          int64_t v = st->counter;
          co_await Yield();  // hold the lock across a suspension
          st->counter = v + 1;
          // Lowered before the guard unlocks at the end of this block; the other way round the
          // next holder could still see 1.
          st->inside.fetch_sub(1);
        } else if ((i + t) % 3 == 1) {
          Error e = co_await st->mu.Lock(Background());
          EXPECT_TRUE(e.IsNil());
          EXPECT_EQ(st->inside.fetch_add(1), 0);
          ++st->counter;
          st->inside.fetch_sub(1);
          st->mu.Unlock();
        } else {
          while (!st->mu.TryLock()) co_await Yield();
          EXPECT_EQ(st->inside.fetch_add(1), 0);
          ++st->counter;
          st->inside.fetch_sub(1);
          st->mu.Unlock();
        }
      }
      st->wg.Done();
    });
  }
  RunSync(st->wg.Wait());
  EXPECT_EQ(st->counter, int64_t{kTasks} * kIters);
  EXPECT_FALSE(st->mu.IsLocked());
}

// A wait here ends by a handoff from Unlock or by a deadline on the fake clock, and the two race.
// A lock handed to a waiter that has already given up would stay locked, which the closing TryLock
// would show.
TEST(Stress, MutexWaitsEndedByContextsRacingWithHandoff) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  struct State {
    Mutex mu;
    int64_t counter = 0;
    std::atomic<int64_t> acquired{0};
    std::atomic<int> inside{0};
    WaitGroup wg;
  };
  auto st = std::make_shared<State>();
  constexpr int kIters = 100;
  st->wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    Spawn([st, t]() -> awaitable<> {
      for (int i = 0; i < kIters; ++i) {
        // Deadlines run from 1 to 5 ms: i = 3, t = 2 gives 1 + 23 % 5 = 4.
        auto [ctx, cancel] = WithTimeout(Background(), milliseconds(1 + (i * 7 + t) % 5));
        Error e = co_await st->mu.Lock(ctx);
        if (e.IsNil()) {
          EXPECT_EQ(st->inside.fetch_add(1), 0);
          ++st->counter;
          st->acquired.fetch_add(1);
          st->inside.fetch_sub(1);
          st->mu.Unlock();
        } else {
          EXPECT_TRUE(Is(e, ErrContextDeadline));
        }
        cancel();
      }
      st->wg.Done();
    });
  }
  // Move time while the tasks run, so deadlines end waits at random points.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) fake.Advance(milliseconds(1));
  });
  RunSync(st->wg.Wait());
  stop = true;
  // The ticker refers to stop and fake, both locals of this test, so it must be joined before they
  // go.
  ticker.join();
  EXPECT_EQ(st->counter, st->acquired.load());
  EXPECT_TRUE(st->mu.TryLock());  // the lock was not lost to a cancelled waiter
  st->mu.Unlock();
}

// Every fourth step writes, the rest read. Each side raises its own counter only while it holds
// the lock and then looks at the other's, so a mix shows up from either side.
TEST(Stress, RWMutexNeverMixesWritersWithReaders) {
  struct State {
    RWMutex rw;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    int64_t value = 0;
    WaitGroup wg;
  };
  auto st = std::make_shared<State>();
  constexpr int kIters = 150;
  st->wg.Add(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    Spawn([st, t]() -> awaitable<> {
      for (int i = 0; i < kIters; ++i) {
        if ((i + t) % 4 == 0) {
          co_await st->rw.Lock();
          EXPECT_EQ(st->writers.fetch_add(1), 0);
          EXPECT_EQ(st->readers.load(), 0);
          ++st->value;
          co_await Yield();
          st->writers.fetch_sub(1);
          st->rw.Unlock();
        } else {
          co_await st->rw.RLock();
          st->readers.fetch_add(1);
          EXPECT_EQ(st->writers.load(), 0);
          (void)st->value;
          co_await Yield();
          st->readers.fetch_sub(1);
          st->rw.RUnlock();
        }
      }
      st->wg.Done();
    });
  }
  RunSync(st->wg.Wait());
  // For each i, 8 of the 32 values of t match, so 150 rounds give 1200 writes.
  int64_t writes = 0;
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kIters; ++i) writes += (i + t) % 4 == 0;
  }
  EXPECT_EQ(st->value, writes);
  // Succeeds only with no writer and no reader left, so a missing unlock on either side would show
  // here.
  EXPECT_TRUE(st->rw.TryLock());
  st->rw.Unlock();
}

class ChannelStress : public ::testing::TestWithParam<size_t> {};

TEST_P(ChannelStress, EveryValueArrivesOnce) {
  auto ch = std::make_shared<Channel<int64_t>>(GetParam());
  constexpr int kProducers = 8;
  constexpr int kConsumers = 8;
  constexpr int kPer = 500;
  auto producers = std::make_shared<WaitGroup>();
  auto consumers = std::make_shared<WaitGroup>();
  auto sum = std::make_shared<std::atomic<int64_t>>(0);
  auto count = std::make_shared<std::atomic<int64_t>>(0);
  producers->Add(kProducers);
  consumers->Add(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    Spawn([ch, producers, p]() -> awaitable<> {
      for (int i = 1; i <= kPer; ++i) {
        // Producer p sends p * 500 + 1 to p * 500 + 500, so the eight ranges do not overlap and
        // together cover 1 to 4000.
        int64_t v = int64_t{p} * kPer + i;
        if (i % 5 == 0) {
          while (!ch->TrySend(int64_t{v})) co_await Yield();
        } else {
          EXPECT_TRUE(co_await ch->Send(v));
        }
      }
      producers->Done();
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    Spawn([ch, consumers, sum, count, c]() -> awaitable<> {
      for (;;) {
        std::optional<int64_t> v;
        if (c % 2 == 0) {
          v = co_await ch->Receive();
        } else {
          Result<int64_t> r = co_await ch->Receive(Background());
          if (r.ok()) v = *r;
        }
        if (!v) break;
        sum->fetch_add(*v);
        count->fetch_add(1);
      }
      consumers->Done();
    });
  }
  RunSync(producers->Wait());
  // Closed only once the producers are done. Values still buffered at this point must reach the
  // consumers all the same, or the count falls short.
  ch->Close();
  RunSync(consumers->Wait());
  const int64_t n = int64_t{kProducers} * kPer;
  EXPECT_EQ(count->load(), n);
  // The count alone would miss one value lost and another delivered twice; the sum, 4000 * 4001 /
  // 2 = 8002000, gives that away.
  EXPECT_EQ(sum->load(), n * (n + 1) / 2);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChannelStress, ::testing::Values(0, 1, 16));

// Sender and receivers both give up on short deadlines, so a timeout can hit just as a value
// changes hands. A failed Send is not retried and its value is not added to `sent`, hence the two
// sums are compared instead of expecting all 2000 values.
TEST(Stress, ChannelReceiversGivingUpLoseNoValue) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  auto ch = std::make_shared<Channel<int64_t>>(0);
  constexpr int kValues = 2000;
  auto done = std::make_shared<WaitGroup>();
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  auto sent = std::make_shared<std::atomic<int64_t>>(0);
  done->Add(kTasks + 1);
  for (int c = 0; c < kTasks; ++c) {
    Spawn([ch, done, received, c]() -> awaitable<> {
      for (int i = 0;; ++i) {
        auto [ctx, cancel] = WithTimeout(Background(), milliseconds(1 + (c + i) % 3));
        Result<int64_t> r = co_await ch->Receive(ctx);
        cancel();
        if (r.ok()) {
          received->fetch_add(*r);
        } else if (Is(r.error(), ErrChannelClosed)) {
          break;
        }
      }
      done->Done();
    });
  }
  Spawn([ch, done, sent]() -> awaitable<> {
    for (int64_t v = 1; v <= kValues; ++v) {
      auto [ctx, cancel] = WithTimeout(Background(), milliseconds(2));
      Error e = co_await ch->Send(ctx, v);
      cancel();
      if (e.IsNil()) sent->fetch_add(v);
    }
    ch->Close();
    done->Done();
  });
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) fake.Advance(milliseconds(1));
  });
  RunSync(done->Wait());
  stop = true;
  ticker.join();
  EXPECT_EQ(received->load(), sent->load());  // a value is either received or reported unsent
  // Without this the test would pass if every Send timed out, as 0 equals 0.
  EXPECT_GT(sent->load(), 0);
}

TEST(Stress, WaitGroupRounds) {
  for (int round = 0; round < 50; ++round) {
    auto wg = std::make_shared<WaitGroup>();
    auto hits = std::make_shared<std::atomic<int>>(0);
    // Raised before the waiters start: with a count of zero they would go through at once and see
    // too few hits.
    wg->Add(kTasks);
    auto waiters = std::make_shared<WaitGroup>();
    waiters->Add(4);
    for (int w = 0; w < 4; ++w) {
      Spawn([wg, waiters, hits]() -> awaitable<> {
        co_await wg->Wait();
        EXPECT_EQ(hits->load(), kTasks);
        waiters->Done();
      });
    }
    for (int t = 0; t < kTasks; ++t) {
      Spawn([wg, hits]() -> awaitable<> {
        hits->fetch_add(1);
        wg->Done();
        co_return;
      });
    }
    // Waits for the waiters, not for wg, so a round ends only when all four have resumed.
    RunSync(waiters->Wait());
  }
}

TEST(Stress, ContextTreesCancelledFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRootFn] = WithCancel(Background());
    CancelFunc cancelRoot = cancelRootFn;
    std::vector<std::pair<Context, CancelFunc>> kids;
    for (int i = 0; i < kTasks; ++i) kids.push_back(WithCancel(root));
    auto woke = std::make_shared<WaitGroup>();
    woke->Add(kTasks);
    auto afterRan = std::make_shared<std::atomic<int>>(0);
    std::vector<std::function<bool()>> stops;
    for (int i = 0; i < kTasks; ++i) {
      Spawn([ctx = kids[i].first, woke]() -> awaitable<> {
        co_await ctx.Done();
        woke->Done();
      });
      stops.push_back(AfterFunc(kids[i].first, [afterRan] { afterRan->fetch_add(1); }));
    }
    std::atomic<int> stopped{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; ++th) {
      threads.emplace_back([&, th] {
        // Each child belongs to one thread, so its cancel and stop are called here at most once.
        // Steps of 4 keep the parity: threads 0 and 2 cancel the even children, while the odd ones
        // end only through the root.
        for (int i = th; i < kTasks; i += 4) {
          if (i % 2 == 0) kids[i].second();
          // For i = 6 the cancel just above may already have started the callback; for i = 3 the
          // stop races with thread 0 cancelling the root.
          if (i % 3 == 0 && stops[i]()) stopped.fetch_add(1);
        }
        if (th == 0) cancelRoot();
      });
    }
    for (auto& t : threads) t.join();
    RunSync(woke->Wait());
    for (auto& [ctx, cancel] : kids) EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    // Every AfterFunc either ran or was stopped, never both: drain the pool.
    while (afterRan->load() + stopped.load() < kTasks) RunSync(Yield());
    // The loop above ends at 32 or more; a callback both run and counted as stopped would push the
    // sum past that.
    EXPECT_EQ(afterRan->load() + stopped.load(), kTasks);
  }
}

TEST(Stress, SleepersOnAFakeClockAllWake) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  auto wg = std::make_shared<WaitGroup>();
  constexpr int kSleepers = 200;
  wg->Add(kSleepers);
  for (int i = 0; i < kSleepers; ++i) {
    Spawn([wg, i]() -> awaitable<> {
      // The second sleep is registered while the ticker keeps advancing. For i = 19 the two last
      // 10 ms and 6 ms.
      co_await Sleep(milliseconds(1 + i % 10));
      co_await Sleep(milliseconds(1 + i % 7));
      wg->Done();
    });
  }
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) fake.Advance(milliseconds(1));
  });
  RunSync(wg->Wait());
  // Must come after the wait: with the clock standing still, the remaining sleepers would never
  // wake.
  stop = true;
  ticker.join();
}

// Coroutine frames made on one thread and ended on another (the frame pool
// keeps a freed frame on the thread that frees it), in two size classes.
awaitable<int64_t> SmallFrame(int64_t n) {
  co_await Yield();
  co_return n;
}

awaitable<int64_t> BigFrame(int64_t n) {
  // Read again after the Yield, so these 320 bytes have to live in the coroutine frame, which
  // makes it larger than SmallFrame's. For n = 85 the slot is 85 % 40 = 5.
  std::array<int64_t, 40> pad{};
  pad[static_cast<size_t>(n) % pad.size()] = n;
  co_await Yield();
  co_return pad[static_cast<size_t>(n) % pad.size()];
}

struct FrameHops {
  std::atomic<int64_t> sum{0};
  WaitGroup wg;
};

// `child` is taken by value and so belongs to this frame: it runs and ends where this coroutine
// runs, not where it was made.
awaitable<> FinishElsewhere(awaitable<int64_t> child, std::shared_ptr<FrameHops> st) {
  int64_t v = co_await std::move(child);
  st->sum.fetch_add(v);
  st->wg.Done();
}

TEST(Stress, FramesMadeOnOneThreadEndOnAnother) {
  auto st = std::make_shared<FrameHops>();
  constexpr int kIters = 300;
  st->wg.Add(kTasks * kIters);
  for (int t = 0; t < kTasks; ++t) {
    Spawn([st, t]() -> awaitable<> {
      for (int i = 0; i < kIters; ++i) {
        // Unique from 1 to 9600: t = 2, i = 5 gives 606, which is even and so takes a BigFrame.
        const int64_t n = int64_t{t} * kIters + i + 1;
        awaitable<int64_t> child = (n % 2 == 0) ? BigFrame(n) : SmallFrame(n);
        // Both frames are made here and end on the executor taken in turn.
        Spawn(NextExecutor(), FinishElsewhere(std::move(child), st));
        if (i % 16 == 0) co_await Yield();
      }
    });
  }
  RunSync(st->wg.Wait());
  const int64_t total = int64_t{kTasks} * kIters;
  EXPECT_EQ(st->sum.load(), total * (total + 1) / 2);
}

}  // namespace
}  // namespace core::runtime
