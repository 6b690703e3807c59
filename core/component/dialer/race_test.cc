// The dual-stack race and the serial and parallel strategies, over a fake net
// dialer whose attempts the test completes by hand, on the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/clock/clock.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/runtime.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/internal.h"
#include "core/component/dialer/testing.h"

namespace core::dialer {
namespace {

namespace rt = core::runtime;
using std::chrono::milliseconds;
using testing::FakeConn;
using testing::FakeFront;
using testing::IP;

// Each attempt waits until the test completes it.
class ManualNetDialer final : public NetDialer {
 public:
  // The attempt parks on a one-slot channel filed under its address. The slot lets Complete leave
  // a result and return without waiting for this coroutine to pick it up.
  awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto ch = std::make_shared<rt::Channel<Result<network::ConnPtr>>>(1);
    {
      // The lock lives in its own scope so that it is gone before the co_await below: a std::mutex
      // held across a suspension would block Complete and could be released on another thread.
      std::lock_guard<std::mutex> g(mu_);
      pending_[address] = ch;
      order_.push_back(address);
      cv_.notify_all();
    }
    (void)network;
    // There are two layers of failure here. The error of r itself means that the wait ended
    // without a result; the value inside r is what the test sent, which may be a connection or a
    // refusal.
    auto r = co_await ch->Receive(ctx);
    if (!r) co_return r.error();
    co_return std::move(*r);
  }
  // Waits (real time, bounded) until the attempt to `address` has started.
  void Complete(const std::string& address, Result<network::ConnPtr> r) {
    // Waiting for the address itself lets a test complete an attempt that the dial has not reached
    // yet. If it never starts, the ASSERT ends this method and nothing is sent.
    std::unique_lock<std::mutex> g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(10), [&] { return pending_.count(address) > 0; })) << address;
    auto ch = pending_[address];
    // Dropping the entry means that another Complete for this address waits for a new attempt
    // instead of filling the old channel again.
    pending_.erase(address);
    g.unlock();
    ch->TrySend(std::move(r));
  }
  // Counts attempts ever started, not those still open: order_ only grows, and Complete leaves it
  // alone.
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return order_.size() >= n; });
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<rt::Channel<Result<network::ConnPtr>>>> pending_;
  std::vector<std::string> order_;
};

constexpr const char* kV4 = "192.0.2.1:80";
constexpr const char* kV6 = "[2001:db8::1]:80";

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dual.test has one address of each family and so sets up a race; the other two names have a
    // single family and exercise the serial and concurrent dials.
    front_ = std::make_shared<FakeFront>();
    front_->hosts["dual.test"] = {IP("192.0.2.1"), IP("2001:db8::1")};
    front_->hosts["v6only.test"] = {IP("2001:db8::1"), IP("2001:db8::2")};
    front_->hosts["multi4.test"] = {IP("192.0.2.1"), IP("192.0.2.2"), IP("192.0.2.3")};
    SetResolverFront(front_);
  }
  // Both settings outlive the fixture, so they are put back here or the next test would run with
  // them.
  void TearDown() override {
    SetResolverFront(nullptr);
    SetTcpConcurrent(false);
  }
  // Runs the dial as a task of the runtime, which leaves the test's thread free to complete
  // attempts and move the clock. Since nd_ is read at the call, a test that replaces it gets the
  // new one from its next Start on.
  std::future<Result<network::ConnPtr>> Start(std::string host, std::vector<Option> opts) {
    opts.insert(opts.begin(), WithNetDialer(nd_));
    return rt::SpawnFuture(DialContext(Background(), "tcp", host + ":80", std::move(opts)));
  }
  static Result<network::ConnPtr> Get(std::future<Result<network::ConnPtr>>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }
  // Completes the attempt and waits until its result reached the race.
  void CompleteAndWait(const std::string& address, Result<network::ConnPtr> r) {
    // The count must be read before Complete. Read afterwards, it could already include this
    // delivery, and the loop would wait for one that never comes.
    uint64_t before = raceDeliveries.load();
    nd_->Complete(address, std::move(r));
    // Polls up to 10000 times with 1 ms pauses, so at least 10 s of real time pass before it gives
    // up. The fake clock does not move meanwhile.
    for (int i = 0; i < 10000 && raceDeliveries.load() == before; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(raceDeliveries.load(), before) << address;
  }
  // Waits 20 ms of real time, during which the fake clock stands still, so a dial that waits for
  // the tick has no reason to finish.
  static bool NotReady(std::future<Result<network::ConnPtr>>& f) {
    return f.wait_for(milliseconds(20)) == std::future_status::timeout;
  }

  clock::FakeClock fake_;
  // Declared after fake_, so it is destroyed first and never outlasts the clock it points to.
  clock::ScopedClock useFake_{&fake_};
  std::shared_ptr<FakeFront> front_;
  std::shared_ptr<ManualNetDialer> nd_ = std::make_shared<ManualNetDialer>();
};

// The v6 connection arrives at 50 ms and is held. At 200 ms, still short of the 300 ms tick, the
// dial must not have returned; then v4 connects, wins, and the held v6 has to be closed.
TEST_F(RaceTest, PreferredFamilyWinsBeforeTheTickAndTheOtherIsClosed) {
  auto f = Start("dual.test", {WithPreferIPv4()});
  ASSERT_TRUE(nd_->WaitStarted(2));
  // The clock may move only once the race has armed its timer. Advancing 50 ms earlier would start
  // the 300 ms from there and put the tick at 350 ms.
  ASSERT_TRUE(fake_.WaitForTimers(1));
  auto c6 = FakeConn::New("v6");
  auto c4 = FakeConn::New("v4");
  fake_.Advance(milliseconds(50));
  // Waiting for the delivery makes sure that the race holds v6 before v4 completes; otherwise the
  // test could pass without anything having been held.
  CompleteAndWait(kV6, network::ConnPtr(c6));
  fake_.Advance(milliseconds(150));
  EXPECT_TRUE(NotReady(f));
  nd_->Complete(kV4, network::ConnPtr(c4));
  auto r = Get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(), c4.get());
  EXPECT_TRUE(c6->WaitClosed());
  EXPECT_FALSE(c4->Closed());
}

TEST_F(RaceTest, OtherFamilyIsTakenAtTheTick) {
  auto f = Start("dual.test", {WithPreferIPv4()});
  ASSERT_TRUE(nd_->WaitStarted(2));
  ASSERT_TRUE(fake_.WaitForTimers(1));
  auto c6 = FakeConn::New("v6");
  fake_.Advance(milliseconds(50));
  CompleteAndWait(kV6, network::ConnPtr(c6));
  // 50 + 249 = 299 ms, the last millisecond at which v6 must still be held.
  fake_.Advance(milliseconds(249));
  EXPECT_TRUE(NotReady(f));
  fake_.Advance(milliseconds(1));  // 300 ms after the start
  auto r = Get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(), c6.get());
  // The preferred attempt that connects after the return is closed.
  auto c4 = FakeConn::New("v4");
  nd_->Complete(kV4, network::ConnPtr(c4));
  EXPECT_TRUE(c4->WaitClosed());
  EXPECT_FALSE(c6->Closed());
}

TEST_F(RaceTest, PreferredFailureReleasesTheHeldConnectionAtOnce) {
  auto f = Start("dual.test", {WithPreferIPv4()});
  ASSERT_TRUE(nd_->WaitStarted(2));
  auto c6 = FakeConn::New("v6");
  fake_.Advance(milliseconds(50));
  // No wait for the delivery is needed here: whether the race sees the v6 connection or the v4
  // refusal first, v6 is the expected result.
  nd_->Complete(kV6, network::ConnPtr(c6));
  fake_.Advance(milliseconds(50));
  nd_->Complete(kV4, Error::New("refused v4"));
  auto r = Get(f);  // at 100 ms, no tick needed
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(), c6.get());
}

// The clock is never advanced, so a win here cannot come from the tick.
TEST_F(RaceTest, WithoutPreferenceTheFirstConnectionWins) {
  auto f = Start("dual.test", {});
  ASSERT_TRUE(nd_->WaitStarted(2));
  auto c6 = FakeConn::New("v6");
  nd_->Complete(kV6, network::ConnPtr(c6));
  auto r = Get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(), c6.get());
  auto c4 = FakeConn::New("v4");
  nd_->Complete(kV4, network::ConnPtr(c4));
  EXPECT_TRUE(c4->WaitClosed());
}

// With a preference the preferred family's error comes first, whichever attempt failed first.
// Without one the later failure leads: v4 failing first gives v6, then v4.
TEST_F(RaceTest, JoinedErrorsOrder) {
  struct Case {
    const char* name;
    std::vector<Option> opts;
    bool v4First;  // which attempt the test fails first
    const char* want;
  };
  std::vector<Case> cases = {
      {"prefer4, v4 fails last", {WithPreferIPv4()}, false,
       "connect failed: refused 192.0.2.1:80\nconnect failed: refused [2001:db8::1]:80"},
      {"prefer4, v4 fails first", {WithPreferIPv4()}, true,
       "connect failed: refused 192.0.2.1:80\nconnect failed: refused [2001:db8::1]:80"},
      {"prefer6, v6 fails last", {WithPreferIPv6()}, true,
       "connect failed: refused [2001:db8::1]:80\nconnect failed: refused 192.0.2.1:80"},
      {"none: the last failure first", {}, true,
       "connect failed: refused [2001:db8::1]:80\nconnect failed: refused 192.0.2.1:80"},
      {"none: the last failure first (v6 first)", {}, false,
       "connect failed: refused 192.0.2.1:80\nconnect failed: refused [2001:db8::1]:80"},
  };
  for (auto& c : cases) {
    // A new dialer for each case, because the old one's start count is already 2 and
    // WaitStarted(2) would return before this case had dialed.
    nd_ = std::make_shared<ManualNetDialer>();
    auto f = Start("dual.test", c.opts);
    ASSERT_TRUE(nd_->WaitStarted(2)) << c.name;
    const char* first = c.v4First ? kV4 : kV6;
    const char* second = c.v4First ? kV6 : kV4;
    // The first failure has to be delivered before the second is sent, or the cases without a
    // preference would have no fixed order to check.
    CompleteAndWait(first, Errorf("refused %s", first));
    fake_.Advance(milliseconds(400));  // ticks pass with nothing held
    nd_->Complete(second, Errorf("refused %s", second));
    auto r = Get(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
}

TEST_F(RaceTest, SingleFamilyGoesStraightToTheFamilyDial) {
  auto f = Start("v6only.test", {WithPreferIPv4()});
  ASSERT_TRUE(nd_->WaitStarted(1));
  nd_->Complete(kV6, Error::New("refused one"));
  // Serial: the second address only after the first failed.
  nd_->Complete("[2001:db8::2]:80", Error::New("refused two"));
  auto r = Get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "refused one\nrefused two");  // not wrapped
  EXPECT_EQ(fake_.PendingTimers(), 0u);                     // no tick was armed
  EXPECT_THAT(nd_->Order(), ::testing::ElementsAre(kV6, "[2001:db8::2]:80"));
}

TEST_F(RaceTest, ConcurrentDialStartsAllAddressesAndClosesLaterWinners) {
  SetTcpConcurrent(true);
  auto f = Start("multi4.test", {});
  // Three starts with nothing completed show that the addresses are dialed side by side; a serial
  // dial would stop at one.
  ASSERT_TRUE(nd_->WaitStarted(3));
  nd_->Complete("192.0.2.3:80", Error::New("refused three"));
  auto c1 = FakeConn::New("one");
  nd_->Complete("192.0.2.1:80", network::ConnPtr(c1));
  auto r = Get(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get(), c1.get());
  auto c2 = FakeConn::New("two");
  nd_->Complete("192.0.2.2:80", network::ConnPtr(c2));
  EXPECT_TRUE(c2->WaitClosed());
}

// The attempts fail in the order .2, .3, .1, which differs from the address order, so "b, c, a"
// can only come from the arrivals.
TEST_F(RaceTest, ConcurrentDialJoinsErrorsInArrivalOrder) {
  SetTcpConcurrent(true);
  auto f = Start("multi4.test", {});
  ASSERT_TRUE(nd_->WaitStarted(3));
  CompleteAndWait("192.0.2.2:80", Error::New("b"));
  CompleteAndWait("192.0.2.3:80", Error::New("c"));
  // The last failure needs no delivery wait, since Get returns only once the dial has ended.
  nd_->Complete("192.0.2.1:80", Error::New("a"));
  auto r = Get(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "b\nc\na");
}

}  // namespace
}  // namespace core::dialer
