#include "core/common/runtime/channel.h"
#include "core/common/runtime/spread.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <future>

#include <memory>
#include <string>
#include <vector>

namespace core::runtime {
namespace {

using std::chrono::seconds;

class ChannelTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
};

void Settle(const Strand& s) {
  RunSync(asio::co_spawn(s, []() -> awaitable<> { co_return; }, asio::use_awaitable));
}

TEST_F(ChannelTest, BufferedKeepsOrderAndCapacity) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST_F(ChannelTest, TrySendMovesOnlyOnSuccess) {
  Channel<std::unique_ptr<int>> ch(1);
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(2);
  EXPECT_TRUE(ch.TrySend(std::move(a)));
  EXPECT_FALSE(ch.TrySend(std::move(b)));
  ASSERT_TRUE(b);  // still ours
  EXPECT_EQ(*b, 2);
  auto got = ch.TryReceive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 1);
}

TEST_F(ChannelTest, UnbufferedSendWaitsForAReceiver) {
  auto ch = std::make_shared<Channel<std::string>>(0);
  EXPECT_FALSE(ch->TrySend(std::string("x")));  // nobody receiving
  auto sent = SpawnFuture(ch->Send("hello"));
  EXPECT_EQ(sent.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_EQ(RunSync(ch->Receive()), std::optional<std::string>("hello"));
  EXPECT_TRUE(sent.get());

  auto got = SpawnFuture(ch->Receive());
  // A waiting receiver takes a TrySend at once; poll until it is queued.
  while (!ch->TrySend(std::string("direct"))) RunSync([]() -> awaitable<> { co_return; });
  EXPECT_EQ(got.get(), std::optional<std::string>("direct"));
}

TEST_F(ChannelTest, BlockedSendersRefillTheBufferInOrder) {
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<int>>(1);
  EXPECT_TRUE(ch->TrySend(0));
  for (int i = 1; i <= 3; ++i) Spawn(strand, [ch, i]() -> awaitable<> { co_await ch->Send(i); });
  Settle(strand);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*RunSync(ch->Receive()));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ChannelTest, CloseDrainsThenReportsClosed) {
  auto ch = std::make_shared<Channel<int>>(4);
  EXPECT_TRUE(RunSync(ch->Send(1)));
  EXPECT_TRUE(RunSync(ch->Send(2)));
  ch->Close();
  ch->Close();  // harmless
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_FALSE(RunSync(ch->Send(3)));
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_TRUE(Is(RunSync(ch->Send(Background(), 3)), ErrChannelClosed));
  EXPECT_EQ(RunSync(ch->Receive()), 1);
  auto r = RunSync(ch->Receive(Background()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(RunSync(ch->Receive()), std::nullopt);
  EXPECT_TRUE(Is(RunSync(ch->Receive(Background())).error(), ErrChannelClosed));
  EXPECT_EQ(ErrChannelClosed.Text(), "channel closed");
}

TEST_F(ChannelTest, CloseWakesWaitingReceiversAndSenders) {
  auto strand = MakeStrand();
  auto rx = std::make_shared<Channel<int>>(0);
  auto r1 = SpawnFuture(strand, rx->Receive());
  auto r2 = SpawnFuture(strand, rx->Receive(Background()));
  auto tx = std::make_shared<Channel<int>>(0);
  auto s1 = SpawnFuture(strand, tx->Send(5));
  auto s2 = SpawnFuture(strand, tx->Send(Background(), 6));
  Settle(strand);
  rx->Close();
  tx->Close();
  EXPECT_EQ(r1.get(), std::nullopt);
  EXPECT_TRUE(Is(r2.get().error(), ErrChannelClosed));
  EXPECT_FALSE(s1.get());
  EXPECT_TRUE(Is(s2.get(), ErrChannelClosed));
  EXPECT_EQ(tx->TryReceive(), std::nullopt);  // the failed values are gone
}

TEST_F(ChannelTest, ReceiveWithTimeoutLosesNoValue) {
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<int>>(0);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(2));
  auto timedOut = SpawnFuture(strand, ch->Receive(ctx));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  Settle(strand);
  fake_.Advance(seconds(2));
  EXPECT_TRUE(Is(timedOut.get().error(), ErrContextDeadline));
  // The abandoned receive is gone: a new value goes to the next receiver.
  auto next = SpawnFuture(strand, ch->Receive());
  Settle(strand);
  EXPECT_TRUE(RunSync(ch->Send(9)));
  EXPECT_EQ(next.get(), 9);
  cancel();
}

TEST_F(ChannelTest, SendWithCancelledContextDeliversNothing) {
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<int>>(0);
  auto [ctx, cancel] = WithCancel(Background());
  auto s = SpawnFuture(strand, ch->Send(ctx, 1));
  Settle(strand);
  cancel();
  EXPECT_TRUE(Is(s.get(), ErrCanceled));
  EXPECT_EQ(ch->TryReceive(), std::nullopt);
  EXPECT_TRUE(Is(RunSync(ch->Send(ctx, 2)), ErrCanceled));  // ended before: no send at all
  EXPECT_EQ(ch->Size(), 0u);
}

TEST_F(ChannelTest, MoveOnlyValuesThroughWaitingPaths) {
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<std::unique_ptr<std::string>>>(0);
  auto rx = SpawnFuture(strand, ch->Receive());
  Settle(strand);
  EXPECT_TRUE(RunSync(ch->Send(std::make_unique<std::string>("moved"))));
  auto v = rx.get();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, "moved");
}

// The error code the task threw (success when it returned). Called in the
// completion handler, on the thread that ran the task: the test thread gets only
// the code, never the exception object, whose last reference may be dropped on
// either thread (asio's spawn frame keeps a copy until after the handler).
boost::system::error_code Outcome(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code();
  }
}

TEST_F(ChannelTest, CancelledWaitersLeaveTheQueueAndLoseNothing) {
  // A receiver on an empty channel and a sender on a full one, both cancelled
  // through their task's cancellation slot.
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<int>>(1);
  auto rxSignal = std::make_shared<asio::cancellation_signal>();
  std::promise<boost::system::error_code> rxEnd;
  asio::co_spawn(strand, ch->Receive(),
                 asio::bind_cancellation_slot(rxSignal->slot(), [&rxEnd](std::exception_ptr e, std::optional<int>) {
                   rxEnd.set_value(Outcome(std::move(e)));
                 }));
  Settle(strand);
  asio::post(strand, [rxSignal] { rxSignal->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(rxEnd.get_future().get(), asio::error::operation_aborted);
  // A second signal after the wait ended reaches nothing of it.
  RunSync(asio::co_spawn(
      strand, [rxSignal]() -> awaitable<> { rxSignal->emit(asio::cancellation_type::terminal); co_return; },
      asio::use_awaitable));

  EXPECT_TRUE(ch->TrySend(1));  // buffered: the cancelled receiver took nothing
  auto txSignal = std::make_shared<asio::cancellation_signal>();
  std::promise<boost::system::error_code> txEnd;
  asio::co_spawn(strand, ch->Send(2),
                 asio::bind_cancellation_slot(txSignal->slot(), [&txEnd](std::exception_ptr e, bool) {
                   txEnd.set_value(Outcome(std::move(e)));
                 }));
  Settle(strand);
  asio::post(strand, [txSignal] { txSignal->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(txEnd.get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(ch->TryReceive(), 1);
  EXPECT_EQ(ch->TryReceive(), std::nullopt);  // the cancelled send delivered nothing
  EXPECT_TRUE(RunSync(ch->Send(3)));
  EXPECT_EQ(ch->TryReceive(), 3);
}

TEST_F(ChannelTest, AWaiterLeavingFromTheMiddleKeepsTheOthersInOrder) {
  auto strand = MakeStrand();
  auto ch = std::make_shared<Channel<int>>(0);
  auto [c1, cancel1] = WithCancel(Background());
  auto [c2, cancel2] = WithCancel(Background());
  auto [c3, cancel3] = WithCancel(Background());
  auto [c4, cancel4] = WithCancel(Background());
  auto r1 = SpawnFuture(strand, ch->Receive(c1));
  Settle(strand);
  auto r2 = SpawnFuture(strand, ch->Receive(c2));
  Settle(strand);
  auto r3 = SpawnFuture(strand, ch->Receive(c3));
  Settle(strand);
  auto r4 = SpawnFuture(strand, ch->Receive(c4));
  Settle(strand);
  cancel2();  // the middle of the queue
  EXPECT_TRUE(Is(r2.get().error(), ErrCanceled));
  cancel4();  // its tail
  EXPECT_TRUE(Is(r4.get().error(), ErrCanceled));
  EXPECT_TRUE(RunSync(ch->Send(10)));
  EXPECT_TRUE(RunSync(ch->Send(11)));
  EXPECT_EQ(*r1.get(), 10);
  EXPECT_EQ(*r3.get(), 11);
  // The queue is empty again: a new receiver is served first.
  auto r5 = SpawnFuture(strand, ch->Receive());
  Settle(strand);
  EXPECT_TRUE(RunSync(ch->Send(12)));
  EXPECT_EQ(r5.get(), 12);
  cancel1();
  cancel3();
}

TEST_F(ChannelTest, TheBufferKeepsOrderWhileItWrapsAndGrows) {
  // The buffer starts small and grows on demand: fill it while its first
  // value sits past the start of the storage, in several rounds.
  Channel<std::string> ch(10);
  int next = 0, want = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.TrySend(std::to_string(next++)));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ch.TryReceive(), std::to_string(want++));
    while (ch.TrySend(std::to_string(next))) ++next;  // up to the capacity
    EXPECT_EQ(ch.Size(), 10u);
    while (auto v = ch.TryReceive()) ASSERT_EQ(*v, std::to_string(want++));
  }
  EXPECT_EQ(want, next);
}

TEST_F(ChannelTest, AWaiterWokenFromAnotherThreadResumesOnItsOwnContext) {
  // The receiver waits on one runtime context; values come from a thread of
  // another. Each wake must bring it back to its own thread.
  auto ch = std::make_shared<Channel<int>>(0);
  Executor home = NextExecutor();
  Executor other = NextExecutor();
  ASSERT_NE(home, other);
  const auto* io = home.target<asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  auto receiver = [](std::shared_ptr<Channel<int>> ch, asio::io_context::executor_type io) -> awaitable<int> {
    int sum = 0;
    for (;;) {
      std::optional<int> v = co_await ch->Receive();
      if (!v) break;
      if (!io.running_in_this_thread()) co_return -1;
      sum += *v;
    }
    co_return sum;
  };
  auto got = SpawnFuture(home, receiver(ch, *io));
  auto sender = [](std::shared_ptr<Channel<int>> ch) -> awaitable<> {
    for (int i = 1; i <= 200; ++i) co_await ch->Send(i);
    ch->Close();
  };
  auto sent = SpawnFuture(other, sender(ch));
  sent.get();
  EXPECT_EQ(got.get(), 200 * 201 / 2);
}

}  // namespace
}  // namespace core::runtime
