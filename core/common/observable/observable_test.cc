/*
 * Tests the stream's delivery rules, mostly on one thread: the forwarding task is posted to an
 * io_context that the test polls by hand, so items stay in the backlog until the test lets the
 * task run. The usual path is Subscribe, Publish, Pump, then a drain of the subscriber's queue
 * compared with the expected items. Two tests swap or withhold the executor to check that the
 * stream picks up again, and the last one runs publishers and readers on real threads.
 */
#include "core/common/observable/observable.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace core::observable {
namespace {

// A stream whose forwarding task runs only when the test polls.
struct Fixture {
  // Declared before obs, so destroyed after it: a forwarding job still queued here then finds its
  // weak pointer expired and touches nothing.
  boost::asio::io_context io;
  std::shared_ptr<Observable<int>> obs;
  explicit Fixture(size_t backlog = kDefaultBacklog, size_t capacity = kSubscriberCapacity)
      : obs(NewObservable<int>([this] { return std::optional<boost::asio::any_io_executor>(io.get_executor()); },
                               backlog, capacity)) {}
  void Pump() {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing
    // until it is restarted.
    io.restart();
    io.poll();
  }
};

// Takes what is queued now. A take may schedule the forwarding task, but that runs only at the
// next Pump, so the loop ends on an empty queue even if the backlog still has items.
std::vector<int> Drain(const Subscription<int>& s) {
  std::vector<int> out;
  while (auto v = s->TryReceive()) out.push_back(*v);
  return out;
}

TEST(ObservableTest, FullQueuePausesTheStreamUntilTheReaderTakes) {
  Fixture f(kDefaultBacklog, 3);
  auto slow = f.obs->Subscribe().value();
  auto fast = f.obs->Subscribe().value();
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(f.obs->Publish(i));  // never waits
  // Items 0, 1 and 2 fill both queues; item 3 finds one full, and the task stops with it as the
  // current item.
  f.Pump();
  EXPECT_EQ(slow->Size(), 3u);
  std::vector<int> gotFast = Drain(fast);
  std::vector<int> gotSlow;
  // Each take from the slow reader lets the stream go on; nothing is dropped.
  while (gotSlow.size() < 7) {
    auto v = slow->TryReceive();
    ASSERT_TRUE(v.has_value()) << "stalled after " << gotSlow.size();
    gotSlow.push_back(*v);
    f.Pump();
    for (int x : Drain(fast)) gotFast.push_back(x);
  }
  const std::vector<int> want = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(gotSlow, want);
  EXPECT_EQ(gotFast, want);
}

TEST(ObservableTest, UnSubscribeOfAStuckReaderReleasesTheStream) {
  Fixture f(kDefaultBacklog, 2);
  auto stuck = f.obs->Subscribe().value();
  auto live = f.obs->Subscribe().value();
  for (int i = 0; i < 5; ++i) f.obs->Publish(i);
  f.Pump();
  // Capacity 2 means both readers hold 0 and 1 when item 2 stops the stream.
  EXPECT_LE(Drain(live).size(), 3u);
  f.obs->UnSubscribe(stuck);
  // The stuck reader may still be listed for item 2; its closed queue refuses the item, which
  // counts as handled, so the stream moves on.
  f.Pump();
  EXPECT_TRUE(stuck->Closed());
  EXPECT_EQ(Drain(stuck), (std::vector<int>{0, 1}));  // what it had, then the end
  f.obs->UnSubscribe(stuck);                           // not entered: ignored
}

TEST(ObservableTest, SubscriberGetsOnlyItemsPublishedAfterItSubscribed) {
  Fixture f;
  auto early = f.obs->Subscribe().value();
  f.obs->Publish(1);  // still in the backlog: the task has not run
  // Item 1 has sequence number 0 and this subscriber starts from 1, so the task skips it for item
  // 1 although both are present when it runs.
  auto late = f.obs->Subscribe().value();
  f.obs->Publish(2);
  f.Pump();
  EXPECT_EQ(Drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(Drain(late), (std::vector<int>{2}));
}

TEST(ObservableTest, BacklogBoundDropsInsteadOfGrowing) {
  Fixture f(/*backlog=*/4, /*capacity=*/1);
  auto stuck = f.obs->Subscribe().value();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += f.obs->Publish(i) ? 1 : 0;
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(f.obs->Dropped(), 6u);
  // Item 0 goes into the one-slot queue and item 1 becomes the current item, waiting for room. The
  // take below schedules the task that delivers it.
  f.Pump();
  EXPECT_EQ(*stuck->TryReceive(), 0);
  f.Pump();
  EXPECT_EQ(*stuck->TryReceive(), 1);
}

TEST(ObservableTest, CloseDeliversTheRestThenEndsEverySubscriber) {
  Fixture f;
  auto s = f.obs->Subscribe().value();
  f.obs->Publish(1);
  f.obs->Publish(2);
  f.obs->Close();
  // Publishing is refused as soon as Close returns, but Subscribe fails only once the task has
  // emptied the backlog, hence the Pump before the late Subscribe.
  EXPECT_FALSE(f.obs->Publish(3));
  f.Pump();
  EXPECT_EQ(Drain(s), (std::vector<int>{1, 2}));
  EXPECT_TRUE(s->Closed());
  auto late = f.obs->Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "observable is closed");
}

TEST(ObservableTest, ReceiveWaitsForItemsAndSeesTheEnd) {
  Fixture f;
  auto s = f.obs->Subscribe().value();
  std::vector<int> got;
  bool ended = false;
  boost::asio::co_spawn(
      f.io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto v = co_await s->Receive()) got.push_back(*v);
        ended = true;
      },
      boost::asio::detached);
  // Starts the coroutine, which finds the queue empty and parks in Receive.
  f.Pump();
  EXPECT_TRUE(got.empty());
  f.obs->Publish(5);
  f.Pump();
  EXPECT_EQ(got, (std::vector<int>{5}));
  f.obs->UnSubscribe(s);
  f.Pump();
  EXPECT_TRUE(ended);
}

TEST(ObservableTest, ExecutorShutDownBeforeTheTaskRanDoesNotStallTheStream) {
  auto io = std::make_unique<boost::asio::io_context>();
  boost::asio::io_context* cur = io.get();
  auto obs = NewObservable<int>([&] { return std::optional<boost::asio::any_io_executor>(cur->get_executor()); });
  auto s = obs->Subscribe().value();
  obs->Publish(1);  // scheduled on the first executor, which never runs it
  // Destroying the context destroys the unrun job, whose destructor marks the stream idle. Without
  // that, the next Publish would take the task as already scheduled and post nothing.
  io.reset();
  boost::asio::io_context fresh;
  cur = &fresh;
  obs->Publish(2);
  fresh.poll();
  EXPECT_EQ(Drain(s), (std::vector<int>{1, 2}));
}

TEST(ObservableTest, ItemsWaitWhileThereIsNoExecutor) {
  boost::asio::io_context io;
  bool running = false;
  auto obs = NewObservable<int>([&]() -> std::optional<boost::asio::any_io_executor> {
    if (!running) return std::nullopt;
    return io.get_executor();
  });
  auto s = obs->Subscribe().value();
  EXPECT_TRUE(obs->Publish(1));
  io.poll();
  EXPECT_EQ(obs->Backlog(), 1u);
  // Changing the flag schedules nothing by itself; the next Publish asks for the executor again
  // and the task then delivers both items.
  running = true;
  obs->Publish(2);
  io.restart();
  io.poll();
  EXPECT_EQ(Drain(s), (std::vector<int>{1, 2}));
}

// Many publishers and readers on real threads (ThreadSanitizer in CI).
TEST(ObservableStress, ConcurrentPublishersAndReaders) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto obs = NewObservable<int>([&] { return std::optional<boost::asio::any_io_executor>(io.get_executor()); });
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  // 8000 items in total, below the default backlog, so none can be dropped, while queues of 200
  // can still fill and pause the stream.
  constexpr int kPublishers = 4, kEach = 2000;
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(obs->Subscribe().value());
  std::vector<std::vector<int>> got(subs.size());
  std::atomic<int> finished{0};
  for (size_t r = 0; r < subs.size(); ++r) {
    boost::asio::co_spawn(
        io,
        [&, r]() -> boost::asio::awaitable<void> {
          // The stream is never closed here, so each reader stops by count. Each writes only its
          // own vector.
          while (got[r].size() < size_t{kPublishers * kEach}) {
            auto v = co_await subs[r]->Receive();
            if (!v) break;
            got[r].push_back(*v);
          }
          finished++;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&, p] {
      // Values encode their origin: 4321 is item 321 of publisher 2.
      for (int i = 0; i < kEach; ++i) obs->Publish(p * kEach + i);
    });
  }
  for (auto& t : pubs) t.join();
  while (finished.load() < static_cast<int>(subs.size())) std::this_thread::yield();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  // A single task forwards one item at a time, so every reader sees the same interleaving of
  // publishers.
  for (size_t r = 1; r < subs.size(); ++r) EXPECT_EQ(got[r], got[0]);
  ASSERT_EQ(got[0].size(), size_t{kPublishers * kEach});
  std::vector<int> next(kPublishers, 0);
  for (int v : got[0]) {
    const int p = v / kEach;
    // Within that interleaving, each publisher's items must appear in order without gaps.
    EXPECT_EQ(v % kEach, next[p]++);
  }
}

}  // namespace
}  // namespace core::observable
