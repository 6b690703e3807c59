/*
 * Drives dhcpClient with a fake clock, a fake interface list and a fake discovery, so that hours
 * pass at once and no DHCP server is needed. The tests change the interface or the prepared
 * answer, advance the clock past an examination or learning limit, and then resolve. The number of
 * discovery runs shows whether the client learned again or used what it had.
 */
#include "core/dns/dhcp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/component/dhcp/dhcp.h"
#include "core/component/iface/iface.h"
#include "tests/support/wait.h"

namespace core::dns::dhcp_test {

namespace rt = core::runtime;

iface::RawAddress V4(std::array<uint8_t, 4> ip, std::array<uint8_t, 4> mask) {
  iface::RawAddress a;
  a.ip.assign(ip.begin(), ip.end());
  a.mask = std::vector<uint8_t>(mask.begin(), mask.end());
  return a;
}

// An interface list with at most the one interface "veth-t". mu guards list, since List may be
// called from a discovery or query on another thread.
class FakeSource final : public iface::Source {
 public:
  std::mutex mu;
  std::vector<iface::RawInterface> list;
  Result<std::vector<iface::RawInterface>> List() override {
    std::lock_guard lk(mu);
    return list;
  }
  void SetAddr(std::array<uint8_t, 4> ip) {
    {
      std::lock_guard lk(mu);
      list = {iface::RawInterface{7, 1500, "veth-t", {2, 0, 0, 0, 0, 7}, iface::FlagUp,
                                  std::vector<iface::RawAddress>{V4(ip, {255, 255, 255, 0})}}};
    }
    // Drops what was cached from the earlier list; otherwise a look-up could still see the old
    // address.
    iface::FlushCache();
  }
};

// A discovery that counts its runs, may be held at a gate, and answers what it is told.
struct FakeDiscovery {
  std::atomic<int> runs{0};
  std::shared_ptr<rt::Event> gate = std::make_shared<rt::Event>();
  std::mutex mu;
  Result<std::vector<netip::Addr>> answer = std::vector<netip::Addr>{};
  bool waitForContext = false;

  // The returned function holds a plain pointer to this object, so the object must outlive every
  // discovery started with it.
  DHCPDiscover Fn() {
    return [this](Context ctx, std::string name) -> rt::awaitable<Result<std::vector<netip::Addr>>> {
      EXPECT_EQ(name, "veth-t");
      runs++;
      if (waitForContext) {
        // Stands for a server that stays silent: only the end of the discovery's own context gets
        // it past this line.
        co_await ctx.Done();
        co_return dhcp::ErrNotResponding;
      }
      // Once set, the gate stays open, so a test that sets it at the start lets later runs
      // straight through.
      co_await gate->Wait();
      std::lock_guard lk(mu);
      co_return answer;
    };
  }
};

// Installs the fake interface source for each test and removes it afterwards, as it is shared by
// the whole process. use_ is declared after fake_ and so is destroyed first, while the clock it
// points to still exists.
class DhcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_->SetAddr({10, 77, 0, 2});
    iface::SetSource(src_);
  }
  void TearDown() override { iface::SetSource(nullptr); }

  // Blocks until the client has an answer. The background context never ends, so a closed gate
  // would hang the test here.
  Result<std::vector<ClientPtr>> Resolve(const std::shared_ptr<dhcpClient>& c) {
    return rt::RunSync([c]() { return c->resolve(Background()); });
  }

  clock::FakeClock fake_;
  clock::ScopedClock use_{&fake_};
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  FakeDiscovery disc_;
};

std::vector<netip::Addr> Ips(std::initializer_list<const char*> ips) {
  std::vector<netip::Addr> out;
  for (const char* s : ips) out.push_back(*netip::ParseAddr(s));
  return out;
}

// Two queries arrive while the gate is closed. The first creates done_ and starts the discovery;
// the second finds the examination still fresh and waits on the same event.
TEST_F(DhcpClientTest, ConcurrentQueriesShareOneDiscovery) {
  disc_.answer = Ips({"10.77.0.1", "10.77.0.9"});
  auto c = std::make_shared<dhcpClient>("veth-t", disc_.Fn());
  EXPECT_EQ(c->Address(), "");
  auto f1 = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  auto f2 = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  while (disc_.runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the second query reach its wait
  disc_.gate->Set();
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  ASSERT_TRUE(r2.ok()) << r2.error().Text();
  EXPECT_EQ(disc_.runs.load(), 1);
  ASSERT_EQ(r1->size(), 2u);
  // Compares pointers: both queries got the very same client objects, not equal copies.
  EXPECT_EQ((*r1)[0], (*r2)[0]);
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53,udp://10.77.0.9:53");
}

// Follows both limits on one time line: learned at second 0, not examined at 19, found moved at
// 21, and learned again after a further hour.
TEST_F(DhcpClientTest, RelearnsOnPrefixChangeOrAfterAnHourOnly) {
  disc_.gate->Set();
  disc_.answer = Ips({"10.77.0.1"});
  auto c = std::make_shared<dhcpClient>("veth-t", disc_.Fn());
  ASSERT_TRUE(Resolve(c).ok());
  EXPECT_EQ(disc_.runs.load(), 1);
  // The interface moves, but it is not examined again within 20 s.
  src_->SetAddr({10, 77, 1, 2});
  // At second 19 the examination of second 0 still holds, so invalidate returns before it looks at
  // the new address.
  fake_.Advance(std::chrono::seconds(19));
  ASSERT_TRUE(Resolve(c).ok());
  EXPECT_EQ(disc_.runs.load(), 1);
  // Second 21 is past the 20 s limit, and the prefix now differs from the remembered one, so a
  // discovery is due long before the hour is up.
  fake_.Advance(std::chrono::seconds(2));
  disc_.answer = Ips({"10.77.1.1"});
  ASSERT_TRUE(Resolve(c).ok());
  EXPECT_EQ(disc_.runs.load(), 2);
  // The query was answered by the old servers while the relearning runs.
  ::core::testsupport::WaitUntil([&]() -> bool { return c->Address() == "udp://10.77.1.1:53"; },
                                 std::chrono::milliseconds(2000), std::chrono::milliseconds(2));
  EXPECT_EQ(c->Address(), "udp://10.77.1.1:53");
  // Unchanged prefix: examinations every 20 s find nothing to do within the hour.
  for (int i = 0; i < 170; ++i) {
    // Each step exceeds 20 s, so each resolve examines the interface. 170 steps of 21 s make 3570
    // s, just short of the 3600 s after which the servers are learned again.
    fake_.Advance(std::chrono::seconds(21));
    ASSERT_TRUE(Resolve(c).ok());
  }
  EXPECT_EQ(disc_.runs.load(), 2);
  // 3570 + 300 = 3870 s since the last learning, so the hour is over and the unchanged prefix no
  // longer prevents a discovery.
  fake_.Advance(std::chrono::seconds(300));
  ASSERT_TRUE(Resolve(c).ok());
  EXPECT_EQ(disc_.runs.load(), 3);
}

// Takes one client through both kinds of error: a failed discovery, whose error stays until
// another discovery ends, and a failed examination, whose error goes as soon as the interface is
// back.
TEST_F(DhcpClientTest, FailuresAreReturnedUntilALaterDiscoverySucceeds) {
  disc_.gate->Set();
  disc_.answer = dhcp::ErrNotFound;
  auto c = std::make_shared<dhcpClient>("veth-t", disc_.Fn());
  auto r = Resolve(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DNS option not found");
  EXPECT_EQ(Resolve(c).error().Text(), "DNS option not found");  // no new discovery within the hour
  EXPECT_EQ(disc_.runs.load(), 1);
  dnsmsg::Msg q_;
  q_.SetQuestion("a.test.", dnsmsg::TypeA);
  // The error comes from resolve, before any upstream client is asked.
  auto ex = rt::RunSync(c->ExchangeContext(Background(), q_));
  EXPECT_EQ(ex.error().Text(), "DNS option not found");

  // A vanished interface is the client's error, even with servers learned.
  disc_.answer = Ips({"10.77.0.1"});
  // A different prefix makes the next discovery due after 21 s instead of an hour.
  src_->SetAddr({10, 77, 2, 2});
  fake_.Advance(std::chrono::seconds(21));
  ASSERT_TRUE(Resolve(c).ok());
  {
    std::lock_guard lk(src_->mu);
    src_->list.clear();
  }
  iface::FlushCache();
  fake_.Advance(std::chrono::seconds(21));
  r = Resolve(c);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), iface::ErrIfaceNotFound)) << r.error().Text();
  EXPECT_EQ(Resolve(c).error().Text(), r.error().Text());  // until the next examination

  // Back with the same prefix within the hour: the learned servers answer again,
  // without a new discovery.
  src_->SetAddr({10, 77, 2, 2});
  // The servers were learned at second 21, so they hold until 3621. This is second 63 with the
  // same prefix, so invalidate asks for no discovery and resolve just clears the examination's
  // error.
  fake_.Advance(std::chrono::seconds(21));
  int runs = disc_.runs.load();
  r = Resolve(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(disc_.runs.load(), runs);
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53");
}

// The discovery never answers by itself, so the waiting query is released only by the 60 s limit.
TEST_F(DhcpClientTest, DiscoveryEndsAfterSixtySeconds) {
  disc_.waitForContext = true;
  auto c = std::make_shared<dhcpClient>("veth-t", disc_.Fn());
  auto f = rt::SpawnFuture([c]() { return c->resolve(Background()); });
  // Waits until the limit's timer exists. If the clock moved earlier, the 60 s would be counted
  // from a later start and the sums below would fail.
  ASSERT_TRUE(fake_.WaitForTimers(1));
  fake_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // 59 + 1 = 60 s: the discovery's context ends, the fake returns its error, and the query gets
  // it.
  fake_.Advance(std::chrono::seconds(1));
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DHCP not responding");
}

TEST_F(DhcpClientTest, AWaitingQueryEndsWithItsContext) {
  auto c = std::make_shared<dhcpClient>("veth-t", disc_.Fn());
  auto [ctx, cancel] = WithCancel(Background());
  auto f = rt::SpawnFuture([c, ctx = ctx]() { return c->resolve(ctx); });
  while (disc_.runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Ends only the query's wait. The discovery has its own context and still stands at the gate.
  cancel();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
  disc_.gate->Set();
  (void)Resolve(c);  // the discovery has ended before the fixture goes
}

}  // namespace core::dns::dhcp_test
