/*
 * Tests contexts against a fake clock: how they end by cancel, deadline or parent, what values and
 * causes they carry, and how code reacts to an end. Time passes when a test calls Advance, so a
 * deadline falls at a known point, and PendingTimers shows whether a timer was left behind.
 * Cancelling runs listeners on the cancelling thread, so the state tests can check results right
 * after the call. The tests of Done, AfterFunc and CancelOnDone involve the runtime's pool, so
 * they wait through RunSync, a future or a promise first.
 */
#include "core/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/runtime/sync.h"

namespace core {
namespace {

namespace rt = core::runtime;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ContextTest : public ::testing::Test {
 protected:
  clock::FakeClock fake_;
  // Must stay below fake_, whose address it takes: members are destroyed in reverse order, so this
  // one goes while the clock still exists.
  clock::ScopedClock use_{&fake_};
};

TEST_F(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_TRUE(bg.Err().IsNil());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_TRUE(Cause(bg).IsNil());
  EXPECT_FALSE(TODO().CanEnd());
}

TEST_F(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  static const ContextKey<int> kKey("k");
  // A value context has no state of its own; its node points at child's. The grandchild therefore
  // attaches directly to child's state and ends with it.
  Context valued = WithValue(child, kKey, 1);
  auto [grandchild, cancelGrand] = WithCancel(valued);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(parent.Err().IsNil());  // a child does not end its parent
  EXPECT_TRUE(sibling.Err().IsNil());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Is(valued.Err(), ErrCanceled));
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));  // through a value context
  EXPECT_EQ(child.Err().Text(), "context canceled");

  // Only sibling is still registered with the parent here, because child removed its link when it
  // was cancelled.
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  cancelGrand();
  cancelSibling();
}

TEST_F(ContextTest, AChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // Attach finds the parent's error already set and runs the linking function at once, so the
  // child has ended before WithCancel returns.
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  // The parent has no deadline, so a timer is still scheduled for the ended child; SetTimer then
  // sees the error and stops it, which is why no timer is pending below.
  auto [timed, cancelTimed] = WithTimeout(parent, seconds(5));
  EXPECT_TRUE(Is(timed.Err(), ErrCanceled));  // the parent's reason, not a deadline
  EXPECT_EQ(fake_.PendingTimers(), 0u);
  cancelChild();
  cancelTimed();
}

TEST_F(ContextTest, TimeoutEndsWithDeadlineExceededAtItsTime) {
  auto [ctx, cancel] = WithTimeout(Background(), seconds(3));
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), fake_.Mono() + seconds(3));
  auto [child, cancelChild] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // inherited
  // One millisecond short of the three seconds, so the next step lands exactly on the deadline.
  fake_.Advance(milliseconds(2999));
  EXPECT_TRUE(ctx.Err().IsNil());
  fake_.Advance(milliseconds(1));
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
  EXPECT_TRUE(Is(child.Err(), ErrContextDeadline));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // after the deadline: keeps the first reason
  EXPECT_TRUE(Is(ctx.Err(), ErrContextDeadline));
  cancelChild();
}

TEST_F(ContextTest, DeadlineTable) {
  struct Case {
    const char* name;
    int parentSec;  // 0: no parent deadline
    int childSec;
    int wantSec;    // the child's deadline
  };
  const Case cases[] = {
      {"no parent deadline", 0, 5, 5},
      {"parent later", 10, 5, 5},
      {"parent earlier wins", 2, 5, 2},
      {"equal", 5, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, since the previous one advanced the clock.
    clock::MonoTime now = fake_.Mono();
    Context parent = Background();
    CancelFunc cancelParent = [] {};
    if (c.parentSec != 0) std::tie(parent, cancelParent) = WithDeadline(parent, now + seconds(c.parentSec));
    // When the parent's deadline is earlier or equal (2 against 5, or 5 against 5), WithDeadline
    // makes a plain cancel child with no timer of its own, which ends through the parent. With 10
    // against 5 the child's own timer ends it.
    auto [child, cancel] = WithDeadline(parent, now + seconds(c.childSec));
    ASSERT_TRUE(child.Deadline());
    EXPECT_EQ(*child.Deadline(), now + seconds(c.wantSec));
    fake_.Advance(seconds(c.wantSec));
    EXPECT_TRUE(Is(child.Err(), ErrContextDeadline));
    cancel();
    cancelParent();
  }
}

TEST_F(ContextTest, TimeoutBeyondTheClocksRangeNeverComes) {
  // now + timeout would overflow: the deadline is the clock's last instant instead.
  for (auto d : {core::clock::Duration::max(), core::clock::Duration::max() - seconds(1)}) {
    // The timeout is clamped when it is at least max minus now. The second value is one second
    // below max, so it needs a clock reading of at least one second; the first round's Advance has
    // moved the clock by a year by then.
    auto [ctx, cancel] = WithTimeout(Background(), d);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_EQ(*ctx.Deadline(), core::clock::MonoTime::max());
    fake_.Advance(hours(24 * 365));
    EXPECT_TRUE(ctx.Err().IsNil());
    cancel();
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
}

TEST_F(ContextTest, PastDeadlineEndsAtOnceAndCancelStopsTheTimer) {
  auto [past, cancelPast] = WithDeadline(Background(), fake_.Mono() - seconds(1));
  EXPECT_TRUE(Is(past.Err(), ErrContextDeadline));
  // A zero timeout gives a deadline equal to now, which counts as passed, so the context is
  // cancelled without scheduling a timer.
  auto [zero, cancelZero] = WithTimeout(Background(), seconds(0));
  EXPECT_TRUE(Is(zero.Err(), ErrContextDeadline));
  EXPECT_EQ(fake_.PendingTimers(), 0u);

  auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
  EXPECT_EQ(fake_.PendingTimers(), 1u);
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(fake_.PendingTimers(), 0u);  // no timer left behind
  cancelPast();
  cancelZero();
}

TEST_F(ContextTest, DroppingAContextUnregistersItFromItsParent) {
  auto [parent, cancel] = WithCancel(Background());
  int calls = 0;
  {
    auto [child, cancelChild] = WithTimeout(parent, seconds(1));
    (void)cancelChild;
    // Dropping the returned subscription does not unregister the function. It stays in the child's
    // state and is destroyed uncalled with it, as the parent and the timer hold only weak
    // references to that state.
    child.OnDone([&calls] { ++calls; });
  }  // child and its cancel function gone: the timer and the link go too
  EXPECT_EQ(fake_.PendingTimers(), 0u);
  cancel();
  EXPECT_EQ(calls, 0);
}

// The cancel function and a subscription made through a value child keep the
// context's state: they work after every handle of the context is gone.
TEST_F(ContextTest, CancelAndSubscriptionOutliveTheContextHandles) {
  static const ContextKey<int> kKey("k");
  CancelFunc cancel;
  ContextSubscription sub;
  int calls = 0;
  {
    auto [ctx, c] = WithTimeout(Background(), seconds(5));
    Context child = WithValue(ctx, kKey, 1);
    // The subscription owns the value node, whose parent link keeps the block with the state and
    // its timer alive.
    sub = child.OnDone([&calls] { ++calls; });
    cancel = c;
  }
  EXPECT_EQ(fake_.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fake_.PendingTimers(), 0u);
  // Cancel took the whole listener map before calling the functions, so the id is no longer found.
  EXPECT_FALSE(sub.Stop());
}

TEST_F(ContextTest, CancelCauseIsReported) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancelChild] = WithCancel(ctx);
  Error why = Error::New("peer went away");
  cancel(why);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_EQ(Cause(ctx), why);
  EXPECT_EQ(Cause(child), why);  // inherited
  cancelChild();

  auto [plain, cancelPlain] = WithCancelCause(Background());
  // A nil cause is replaced by the context's error, so Cause still reports ErrCanceled.
  cancelPlain(Error());
  EXPECT_TRUE(Is(Cause(plain), ErrCanceled));

  auto [timed, cancelTimed] = WithTimeout(Background(), seconds(1));
  fake_.Advance(seconds(1));
  EXPECT_TRUE(Is(Cause(timed), ErrContextDeadline));
  cancelTimed();
}

TEST_F(ContextTest, ValuesByTypedKey) {
  static const ContextKey<std::string> kUser("user");
  static const ContextKey<std::string> kHost("host");  // same type, other key
  static const ContextKey<int> kPort("port");
  Context a = WithValue(Background(), kUser, std::string("alice"));
  Context b = WithValue(a, kPort, 8080);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kUser, std::string("bob"));  // shadows
  // The new node keeps its parent link, which value lookup follows, but takes over neither state
  // nor deadline.
  Context e = WithoutCancel(d);

  ASSERT_NE(c.Value(kUser), nullptr);
  EXPECT_EQ(*c.Value(kUser), "alice");
  EXPECT_EQ(*c.Value(kPort), 8080);
  EXPECT_EQ(c.Value(kHost), nullptr);
  EXPECT_EQ(*d.Value(kUser), "bob");
  EXPECT_EQ(*e.Value(kUser), "bob");
  EXPECT_EQ(*e.Value(kPort), 8080);
  EXPECT_EQ(Background().Value(kUser), nullptr);
  EXPECT_EQ(kUser.Name(), "user");
  cancel();
}

TEST_F(ContextTest, WithoutCancelOutlivesItsParent) {
  auto [ctx, cancel] = WithTimeout(Background(), seconds(1));
  Context detached = WithoutCancel(ctx);
  EXPECT_FALSE(detached.Deadline());
  EXPECT_FALSE(detached.CanEnd());
  cancel();
  EXPECT_TRUE(detached.Err().IsNil());
  // With no ancestor state to attach to, this child gets only its own and ends only by its own
  // cancel.
  auto [child, cancelChild] = WithCancel(detached);
  EXPECT_TRUE(child.Err().IsNil());
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST_F(ContextTest, DoneResumesWaitersWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  auto wg = std::make_shared<rt::WaitGroup>();
  std::atomic<int> woke{0};
  wg->Add(3);
  for (int i = 0; i < 3; ++i) {
    rt::Spawn([ctx = ctx, wg, &woke]() -> rt::awaitable<> {
      co_await ctx.Done();
      // Counted before wg->Done(), so all three increments are visible once Wait returns.
      ++woke;
      wg->Done();
    });
  }
  EXPECT_EQ(woke.load(), 0);
  // A task may not have reached Done yet; it then finds the context ended and resumes at once, so
  // the order does not matter.
  cancel();
  rt::RunSync(wg->Wait());
  EXPECT_EQ(woke.load(), 3);
  rt::RunSync(ctx.Done());  // ended already: at once
}

TEST_F(ContextTest, DoneAwaitableOutlivesTheHandleItCameFrom) {
  CancelFunc cancel;
  rt::awaitable<void> done = [&cancel] {
    auto [ctx, c] = WithCancel(Background());
    cancel = c;
    return ctx.Done();
  }();  // the only Context handle is gone here
  auto f = rt::SpawnFuture(std::move(done));
  cancel();
  f.get();
}

TEST_F(ContextTest, DoneFollowsTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), seconds(2));
  auto f = rt::SpawnFuture(ctx.Done());
  fake_.Advance(seconds(2));
  f.get();
  cancel();
}

TEST_F(ContextTest, AfterFuncRunsOnThePoolOnceTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<bool> ran;
  auto stop = AfterFunc(ctx, [&ran] { ran.set_value(rt::InRuntimeThread()); });
  cancel();
  EXPECT_TRUE(ran.get_future().get());
  // Stop reports whether the listener was still registered, not whether the posted function has
  // finished.
  EXPECT_FALSE(stop());  // too late: it ran

  auto [ctx2, cancel2] = WithCancel(Background());
  bool ran2 = false;
  auto stop2 = AfterFunc(ctx2, [&ran2] { ran2 = true; });
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  cancel2();
  // A round trip through the runtime gives a wrongly posted function a chance to run before the
  // check.
  rt::RunSync([]() -> rt::awaitable<> { co_return; });
  EXPECT_FALSE(ran2);

  // A context that cannot end registers nothing; the stop function is just a flag that yields true
  // once.
  auto stopBg = AfterFunc(Background(), [] {});
  EXPECT_TRUE(stopBg());
  EXPECT_FALSE(stopBg());

  std::promise<void> at;  // an ended context: runs at once
  auto stop3 = AfterFunc(ctx, [&at] { at.set_value(); });
  at.get_future().get();
  EXPECT_FALSE(stop3());
}

TEST_F(ContextTest, CancelOnDoneAbortsAPendingSocketOperation) {
  auto strand = rt::MakeStrand();
  auto [ctx, cancel] = WithCancel(Background());
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
      strand, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto armed = std::make_shared<rt::Event>();
  auto f = rt::SpawnFuture(boost::asio::co_spawn(
      strand,
      [acceptor, ctx = ctx, armed]() -> rt::awaitable<boost::system::error_code> {
        rt::CancelOnDone guard(ctx, acceptor->get_executor());
        // Set before the accept starts, yet not too early: the coroutine holds the strand until it
        // suspends in async_accept, and the guard posts its cancellation to that strand, so the
        // signal finds the accept pending.
        armed->Set();
        try {
          co_await acceptor->async_accept(guard.Token());
        } catch (const boost::system::system_error& e) {
          co_return e.code();
        }
        co_return boost::system::error_code();
      },
      boost::asio::use_awaitable));
  rt::RunSync(armed->Wait());
  cancel();
  EXPECT_EQ(f.get(), boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace core
