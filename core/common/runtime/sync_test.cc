#include "core/common/runtime/sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace core::runtime {
namespace {

using std::chrono::seconds;

class SyncTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
};

// Runs fn on the strand and waits for it (for steps that must happen in order).
template <class F>
void OnStrand(const Strand& s, F fn) {
  RunSync(asio::co_spawn(
      s, [fn]() -> awaitable<> { fn(); co_return; }, asio::use_awaitable));
}

// A log shared by the tasks of one test, written on one strand.
struct Log {
  std::vector<std::string> lines;
  void Add(std::string s) { lines.push_back(std::move(s)); }
};

TEST_F(SyncTest, MutexHandsTheLockToWaitersInArrivalOrder) {
  auto strand = MakeStrand();
  auto mu = std::make_shared<Mutex>();
  auto log = std::make_shared<Log>();
  auto wg = std::make_shared<WaitGroup>();
  ASSERT_TRUE(mu->TryLock());
  EXPECT_FALSE(mu->TryLock());
  wg->Add(3);
  for (int i = 0; i < 3; ++i) {
    // On one strand each task runs up to its wait before the next starts.
    Spawn(strand, [mu, log, wg, i]() -> awaitable<> {
      co_await mu->Lock();
      log->Add("got " + std::to_string(i));
      mu->Unlock();
      wg->Done();
    });
  }
  OnStrand(strand, [log] { log->Add("queued"); });
  EXPECT_TRUE(mu->IsLocked());
  mu->Unlock();
  RunSync(wg->Wait());
  OnStrand(strand, [] {});
  EXPECT_EQ(log->lines, (std::vector<std::string>{"queued", "got 0", "got 1", "got 2"}));
  EXPECT_FALSE(mu->IsLocked());
}

TEST_F(SyncTest, NewcomerDoesNotOvertakeAWaiter) {
  auto mu = std::make_shared<Mutex>();
  ASSERT_TRUE(mu->TryLock());
  auto waiter = SpawnFuture([mu]() -> awaitable<> { co_await mu->Lock(); });
  // Once the waiter is queued, an unlock hands it the lock: TryLock must fail.
  while (true) {
    RunSync([]() -> awaitable<> { co_return; });
    mu->Unlock();
    if (!mu->TryLock()) break;  // the waiter holds it now
    // The waiter had not queued yet and the lock was free: take it back, retry.
  }
  waiter.get();
  EXPECT_TRUE(mu->IsLocked());
  mu->Unlock();
}

TEST_F(SyncTest, ScopedLockUnlocksAtScopeEnd) {
  Mutex mu;
  RunSync([&mu]() -> awaitable<> {
    {
      MutexGuard g = co_await mu.ScopedLock();
      EXPECT_TRUE(g.OwnsLock());
      EXPECT_FALSE(mu.TryLock());
      MutexGuard moved = std::move(g);
      EXPECT_FALSE(g.OwnsLock());
    }
    EXPECT_TRUE(mu.TryLock());
    mu.Unlock();
  });
}

TEST_F(SyncTest, LockWithContextGivesUpWithoutTakingTheLock) {
  auto mu = std::make_shared<Mutex>();
  ASSERT_TRUE(mu->TryLock());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(5));
  auto f = SpawnFuture([mu, ctx = ctx]() -> awaitable<Error> { co_return co_await mu->Lock(ctx); });
  ASSERT_TRUE(fake_.WaitForTimers(1));
  fake_.Advance(seconds(5));
  EXPECT_TRUE(Is(f.get(), ErrContextDeadline));
  mu->Unlock();  // nobody is waiting any more: the lock is free
  EXPECT_FALSE(mu->IsLocked());
  EXPECT_TRUE(Is(RunSync(mu->Lock(ctx)), ErrContextDeadline));  // ended already
  EXPECT_FALSE(mu->IsLocked());
  EXPECT_TRUE(RunSync(mu->Lock(Background())).IsNil());
  mu->Unlock();
  cancel();
}

TEST_F(SyncTest, CancelledLockLeavesTheQueue) {
  auto strand = MakeStrand();
  auto mu = std::make_shared<Mutex>();
  ASSERT_TRUE(mu->TryLock());
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(strand, mu->Lock(),
                 asio::bind_cancellation_slot(signal->slot(),
                                              [&ended](std::exception_ptr e) { ended.set_value(e); }));
  OnStrand(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get());  // operation_aborted
  mu->Unlock();
  EXPECT_FALSE(mu->IsLocked());
}

// A condition over state behind a plain mutex: a wait that holds already
// returns at once, one that does not returns after the change is announced,
// and a cancelled wait ends with an abort and leaves nothing behind.
TEST_F(SyncTest, ConditionWaitsForTheAnnouncedChange) {
  struct State {
    std::mutex mu;
    Condition cond{mu};
    bool ready = false;
  };
  auto st = std::make_shared<State>();
  auto wait = [st]() -> awaitable<bool> {
    co_await st->cond.Wait([&] { return st->ready; });
    std::lock_guard lk(st->mu);
    co_return st->ready;
  };
  auto waiting = SpawnFuture(wait());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lk(st->mu);
    st->ready = true;
    st->cond.WakeAll();
  }
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(RunSync(wait()));  // holds already

  auto strand = MakeStrand();
  st->ready = false;
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(strand, st->cond.Wait([st] { return st->ready; }),
                 asio::bind_cancellation_slot(signal->slot(), [&ended](std::exception_ptr e) { ended.set_value(e); }));
  OnStrand(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(ended.get_future().get());  // operation_aborted
  std::lock_guard lk(st->mu);
  st->cond.WakeAll();  // nobody left to wake
}

TEST_F(SyncTest, RWMutexReadersShareWritersExclude) {
  RWMutex rw;
  EXPECT_TRUE(rw.TryRLock());
  EXPECT_TRUE(rw.TryRLock());
  EXPECT_FALSE(rw.TryLock());
  rw.RUnlock();
  rw.RUnlock();
  EXPECT_TRUE(rw.TryLock());
  EXPECT_FALSE(rw.TryRLock());
  EXPECT_FALSE(rw.TryLock());
  rw.Unlock();
  EXPECT_TRUE(rw.TryRLock());
  rw.RUnlock();
}

TEST_F(SyncTest, RWMutexAlternatesBetweenWaitingWritersAndReaders) {
  auto strand = MakeStrand();
  auto rw = std::make_shared<RWMutex>();
  auto log = std::make_shared<Log>();
  auto wg = std::make_shared<WaitGroup>();
  ASSERT_TRUE(rw->TryRLock());  // a reader holds it
  wg->Add(4);
  auto writer = [rw, log, wg](std::string name) -> awaitable<> {
    co_await rw->Lock();
    log->Add(name);
    rw->Unlock();
    wg->Done();
  };
  auto reader = [rw, log, wg](std::string name) -> awaitable<> {
    co_await rw->RLock();
    log->Add(name);
    rw->RUnlock();
    wg->Done();
  };
  Spawn(strand, writer("w1"));
  OnStrand(strand, [] {});
  EXPECT_FALSE(rw->TryRLock());  // a waiting writer holds back new readers
  Spawn(strand, reader("r1"));
  Spawn(strand, reader("r2"));
  Spawn(strand, writer("w2"));
  OnStrand(strand, [] {});
  rw->RUnlock();
  RunSync(wg->Wait());
  OnStrand(strand, [] {});
  // w1 first; its unlock lets both readers in before w2.
  ASSERT_EQ(log->lines.size(), 4u);
  EXPECT_EQ(log->lines[0], "w1");
  EXPECT_EQ(log->lines[3], "w2");
}

TEST_F(SyncTest, RWMutexWriterGivingUpLetsReadersIn) {
  auto rw = std::make_shared<RWMutex>();
  ASSERT_TRUE(rw->TryRLock());
  auto [ctx, cancel] = WithCancel(Background());
  auto strand = MakeStrand();
  auto w = SpawnFuture(asio::co_spawn(
      strand, [rw, ctx = ctx]() -> awaitable<Error> { co_return co_await rw->Lock(ctx); },
      asio::use_awaitable));
  OnStrand(strand, [] {});
  auto r = SpawnFuture(asio::co_spawn(
      strand, [rw]() -> awaitable<> { co_await rw->RLock(); }, asio::use_awaitable));
  OnStrand(strand, [] {});
  cancel();  // the writer leaves; the queued reader must not stay stuck
  EXPECT_TRUE(Is(w.get(), ErrCanceled));
  r.get();
  rw->RUnlock();
  rw->RUnlock();
  EXPECT_TRUE(rw->TryLock());
  rw->Unlock();
}

TEST_F(SyncTest, WaitGroupWaitsForAllDone) {
  auto wg = std::make_shared<WaitGroup>();
  RunSync(wg->Wait());  // zero: at once
  wg->Add(2);
  auto f = SpawnFuture(wg->Wait());
  wg->Done();
  EXPECT_EQ(f.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_EQ(wg->Count(), 1);
  wg->Done();
  f.get();
  EXPECT_THROW(wg->Done(), std::logic_error);
  EXPECT_EQ(wg->Count(), 0);
}

TEST_F(SyncTest, WaitGroupWaitWithContext) {
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  auto f = SpawnFuture(wg->Wait(ctx));
  cancel();
  EXPECT_TRUE(Is(f.get(), ErrCanceled));
  wg->Done();
  EXPECT_TRUE(RunSync(wg->Wait(Background())).IsNil());
}

TEST_F(SyncTest, EventReleasesPastAndFutureWaiters) {
  auto ev = std::make_shared<Event>();
  auto a = SpawnFuture(ev->Wait());
  auto b = SpawnFuture(ev->Wait());
  EXPECT_FALSE(ev->IsSet());
  ev->Set();
  a.get();
  b.get();
  RunSync(ev->Wait());
  ev->Reset();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1));
  auto c = SpawnFuture(ev->Wait(ctx));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  fake_.Advance(seconds(1));
  EXPECT_TRUE(Is(c.get(), ErrContextDeadline));
  cancel();
}

}  // namespace
}  // namespace core::runtime

namespace core::runtime {
namespace {

TEST(SyncDeathTest, UnlockingWhatIsNotLockedIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Mutex().Unlock(), "unlock of unlocked mutex");
  EXPECT_DEATH(RWMutex().Unlock(), "Unlock of unlocked RWMutex");
  EXPECT_DEATH(RWMutex().RUnlock(), "RUnlock of unlocked RWMutex");
}

}  // namespace
}  // namespace core::runtime
