#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sched.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/runtime/channel.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace core::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RuntimeTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
};

awaitable<int> Add(int a, int b) { co_return a + b; }

awaitable<int> Fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST_F(RuntimeTest, RunSyncReturnsTheResultOrRethrows) {
  EXPECT_EQ(RunSync(Add(40, 2)), 42);
  EXPECT_THROW(RunSync(Fails()), std::runtime_error);
  bool ran = false;
  RunSync([&ran]() -> awaitable<> {
    ran = InRuntimeThread();
    co_return;
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(InRuntimeThread());
  EXPECT_GE(ThreadCount(), 2u);
}

// A process confined to some CPUs (taskset, a cpuset) counts only those.
TEST(ProcessorCountTest, CountsTheCPUsOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const size_t allowed = static_cast<size_t>(CPU_COUNT(&all));
  EXPECT_EQ(ProcessorCount(), std::min<size_t>(allowed, std::thread::hardware_concurrency()));
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  // Confine a thread of its own, so the rest of the binary keeps its CPUs.
  std::vector<size_t> seen;
  std::thread t([&] {
    for (size_t k = 1; k <= cpus.size(); ++k) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen.push_back(ProcessorCount());
    }
  });
  t.join();
  ASSERT_EQ(seen.size(), cpus.size());
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], k + 1);
}

TEST_F(RuntimeTest, SpawnedCallableKeepsItsCapturesAcrossSuspension) {
  auto ch = std::make_shared<Channel<std::string>>(1);
  auto go = std::make_shared<Event>();
  Spawn([text = std::string(100, 'x'), ch, go]() -> awaitable<> {
    co_await go->Wait();  // the lambda object would be gone by now if not kept
    co_await ch->Send(text);
  });
  go->Set();
  EXPECT_EQ(RunSync(ch->Receive()), std::optional<std::string>(std::string(100, 'x')));
}

TEST_F(RuntimeTest, ATaskEndedByAnExceptionLeavesTheProcessRunning) {
  auto started = std::make_shared<Event>();
  Spawn([started]() -> awaitable<> {
    started->Set();
    throw std::logic_error("fault in a task");
    co_return;
  });
  RunSync(started->Wait());
  EXPECT_EQ(RunSync(Add(1, 1)), 2);

  // The spawned task's own report may land at any time; look for ours only.
  testing::internal::CaptureStderr();
  detail::ReportTaskException(std::make_exception_ptr(std::logic_error("direct report")));
  detail::ReportTaskException(
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("runtime: task ended by an exception: direct report\n"), std::string::npos);
  EXPECT_EQ(err.find("cancel"), std::string::npos);  // a cancelled task ends quietly
  EXPECT_EQ(err.find("abort"), std::string::npos);
}

TEST_F(RuntimeTest, BlockingRunsOffThePoolAndResumesOnIt) {
  auto r = RunSync([]() -> awaitable<std::pair<bool, bool>> {
    bool inPool = co_await Blocking([] { return InRuntimeThread(); });
    co_return std::make_pair(inPool, InRuntimeThread());
  });
  EXPECT_FALSE(r.first);  // fn ran on a blocking thread
  EXPECT_TRUE(r.second);  // the task came back to the pool

  auto p = RunSync([]() -> awaitable<std::unique_ptr<int>> {
    co_return co_await Blocking([] { return std::make_unique<int>(7); });  // move-only result
  });
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);

  int side = 0;
  RunSync([&side]() -> awaitable<> { co_await Blocking([&side] { side = 5; }); });
  EXPECT_EQ(side, 5);

  EXPECT_THROW(RunSync([]() -> awaitable<int> {
                 co_return co_await Blocking([]() -> int { throw std::out_of_range("x"); });
               }),
               std::out_of_range);
}

TEST_F(RuntimeTest, BlockingCallsDoNotHoldEachOtherUp) {
  // More waiting blocking calls than pool threads: each waits for a latch the
  // last one opens, which only works when they all run at once.
  constexpr int kN = 8;
  auto latch = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = latch->get_future().share();
  auto wg = std::make_shared<WaitGroup>();
  wg->Add(kN);
  for (int i = 0; i < kN; ++i) {
    Spawn([open, latch, wg, i]() -> awaitable<> {
      // A named callable, not a temporary in the co_await expression: g++ 12
      // destroys such temporaries twice when they have captures to release.
      auto job = [open, latch, i] {
        if (i == kN - 1) latch->set_value();
        open.wait();
      };
      co_await Blocking(std::move(job));
      wg->Done();
    });
  }
  RunSync(wg->Wait());
}

TEST_F(RuntimeTest, SleepWaitsForTheClock) {
  auto f = SpawnFuture(Sleep(seconds(2)));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  fake_.Advance(milliseconds(1999));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fake_.Advance(milliseconds(1));
  f.get();
  EXPECT_EQ(fake_.PendingTimers(), 0u);
  RunSync(Sleep(seconds(0)));  // no wait, no timer
  RunSync(Sleep(-seconds(1)));
}

TEST_F(RuntimeTest, SleepWithContextEndsWhenTheContextDoes) {
  auto [ctx, cancel] = WithCancel(Background());
  auto f = SpawnFuture(Sleep(ctx, seconds(60)));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  cancel();
  EXPECT_TRUE(Is(f.get(), ErrCanceled));
  EXPECT_EQ(fake_.PendingTimers(), 0u);  // the sleep's timer went with it

  auto [tctx, tcancel] = WithTimeout(Background(), seconds(1));
  auto g = SpawnFuture(Sleep(tctx, seconds(60)));
  ASSERT_TRUE(fake_.WaitForTimers(2));
  fake_.Advance(seconds(1));
  EXPECT_TRUE(Is(g.get(), ErrContextDeadline));

  EXPECT_TRUE(RunSync(Sleep(Background(), seconds(0))).IsNil());
  EXPECT_TRUE(Is(RunSync(Sleep(ctx, seconds(0))), ErrCanceled));  // ended already
  tcancel();
}

TEST_F(RuntimeTest, SleepCompletesNormallyWhenTheClockComesFirst) {
  auto [ctx, cancel] = WithCancel(Background());
  auto f = SpawnFuture(Sleep(ctx, seconds(1)));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  fake_.Advance(seconds(1));
  EXPECT_TRUE(f.get().IsNil());
  cancel();
}

TEST_F(RuntimeTest, CancellingTheTaskAbortsItsSleep) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto strand = MakeStrand();
  // The handler reads the exception on the task's thread and hands over only
  // its code: asio's spawn frame keeps a copy of the exception until after the
  // handler, so its last reference may be dropped on either thread.
  std::promise<std::optional<boost::system::error_code>> ended;
  auto onEnd = [&ended](std::exception_ptr e) {
    std::optional<boost::system::error_code> code;
    try {
      if (e) std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      code = se.code();
    } catch (...) {
      code = boost::system::error_code();  // some other exception
    }
    ended.set_value(code);
  };
  asio::co_spawn(strand, Sleep(seconds(60)), asio::bind_cancellation_slot(signal->slot(), onEnd));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  std::optional<boost::system::error_code> code = ended.get_future().get();
  ASSERT_TRUE(code) << "the sleep ended without an exception";
  EXPECT_EQ(*code, asio::error::operation_aborted);
  EXPECT_EQ(fake_.PendingTimers(), 0u);
}

TEST_F(RuntimeTest, StrandRunsItsTasksOneAtATime) {
  auto strand = MakeStrand();
  auto state = std::make_shared<std::pair<int, int>>(0, 0);  // inside, max inside
  auto wg = std::make_shared<WaitGroup>();
  constexpr int kTasks = 50;
  wg->Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Spawn(strand, [state, wg]() -> awaitable<> {
      for (int k = 0; k < 10; ++k) {
        ++state->first;
        state->second = std::max(state->second, state->first);
        --state->first;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      wg->Done();
    });
  }
  RunSync(wg->Wait());
  EXPECT_EQ(state->second, 1);
}

awaitable<std::thread::id> ThreadOf() { co_return std::this_thread::get_id(); }

// Each pool thread runs its own context: a task spawned by a task stays on its
// thread, a strand made beside an executor runs there, and new strands and
// outside spawns go to the threads in turn.
TEST_F(RuntimeTest, WorkStaysOnItsThreadAndNewStrandsSpread) {
  Start();
  ASSERT_GE(ThreadCount(), 2u);
  auto [parent, child, beside] = RunSync([]() -> awaitable<std::tuple<std::thread::id, std::thread::id, std::thread::id>> {
    const std::thread::id here = std::this_thread::get_id();
    auto got = std::make_shared<Channel<std::thread::id>>(2);
    Spawn([got]() -> awaitable<> { co_await got->Send(std::this_thread::get_id()); });
    Executor ex = co_await asio::this_coro::executor;
    Spawn(MakeStrandBeside(ex), [got]() -> awaitable<> { co_await got->Send(std::this_thread::get_id()); });
    auto a = co_await got->Receive();
    auto b = co_await got->Receive();
    co_return std::make_tuple(here, a.value_or(std::thread::id()), b.value_or(std::thread::id()));
  });
  EXPECT_EQ(child, parent);
  EXPECT_EQ(beside, parent);

  // Strands made in a row land on every thread of the pool.
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < ThreadCount(); ++i) threads.insert(SpawnFuture(MakeStrand(), ThreadOf()).get());
  EXPECT_EQ(threads.size(), ThreadCount());
  threads.clear();
  for (size_t i = 0; i < ThreadCount(); ++i) threads.insert(SpawnFuture(NextExecutor(), ThreadOf()).get());
  EXPECT_EQ(threads.size(), ThreadCount());
}

// A task that waits for another one on its own thread is not held up by it:
// waits suspend, they never block the thread.
TEST_F(RuntimeTest, ATaskWaitingForASiblingOnItsThreadIsNotStuck) {
  int v = RunSync([]() -> awaitable<int> {
    auto ch = std::make_shared<Channel<int>>(0);
    Spawn([ch]() -> awaitable<> {
      for (int i = 1; i <= 3; ++i) co_await ch->Send(i);
      ch->Close();
    });
    int sum = 0;
    for (;;) {
      auto got = co_await ch->Receive();
      if (!got) break;
      sum += *got;
    }
    co_return sum;
  });
  EXPECT_EQ(v, 6);
}

TEST(RuntimeDeathTest, RunSyncOnARuntimeThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunSync([]() -> awaitable<> {
                 RunSync(Add(1, 2));
                 co_return;
               }),
               "RunSync called on a runtime thread");
}

// A task still running while Shutdown joins the pool may ask for an executor or a
// strand (a connection closing at exit does): it gets its own stopping pool's, and
// Shutdown returns.
TEST(RuntimeShutdown, ATaskAskingForAnExecutorDuringShutdownDoesNotHangIt) {
  Start(2);
  std::atomic<bool> entered{false};
  std::atomic<bool> asked{false};
  Spawn([&]() -> awaitable<> {
    entered = true;
    while (ThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)GetExecutor();
    (void)MakeStrand();
    (void)NextExecutor();
    asked = true;
    co_return;
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Shutdown();
  EXPECT_TRUE(asked.load());
  EXPECT_EQ(RunSync(Add(1, 1)), 2);  // a fresh pool on demand
}

// Last: the pool stops and a fresh one starts on demand.
TEST(RuntimeShutdown, StopsAndStartsAgain) {
  EXPECT_EQ(RunSync(Add(2, 3)), 5);
  Shutdown();
  EXPECT_EQ(ThreadCount(), 0u);
  Start(3);
  EXPECT_EQ(ThreadCount(), 3u);
  EXPECT_EQ(RunSync(Add(2, 4)), 6);
  Shutdown();
  EXPECT_EQ(RunSync(Add(1, 4)), 5);  // lazily started again
}

}  // namespace
}  // namespace core::runtime
