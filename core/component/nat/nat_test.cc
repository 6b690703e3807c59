/*
 * Exercises the NAT table and the write-back proxy with loopback sockets and stub senders. Threads
 * race on one key to show that a single maker runs; further tests make the local-socket calls
 * first without a flow and then with one, covering storing, visiting and deleting. The last test
 * replaces a proxy's target between two writes. Each table test builds its own table, while the
 * sockets share the runtime's io_context.
 */
#include "core/component/nat/nat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>
#include <vector>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"

namespace core::nat {
namespace {

// The tests only compare sender pointers, so the methods need no behaviour.
class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  network::awaitable<Error> DoSniff(constant::MetadataPtr) override { co_return Error{}; }
  network::awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& a) const override { return a; }
  network::awaitable<void> Send(constant::PacketAdapterPtr) override { co_return; }
};

// Sockets live on the runtime's io_context, which outlives every test: a map frees
// deleted values a little later, on its reclaimer, not when the test's scope ends.
network::PacketConnPtr Socket(boost::asio::io_context& io) {
  // Port 0 lets the system pick a free port, so several sockets can be open at once.
  return network::UDPConn::Listen(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
}

TEST(NatTable, OneMakerPerKeyUnderContention) {
  auto table = New();
  std::atomic<int> makers{0}, created{0};
  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<PacketSenderPtr> seen(8);
  std::vector<std::thread> threads;
  // 8 threads with 200 rounds make 1600 calls, of which exactly one may create the entry.
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 200; ++round) {
        auto [sender, loaded] = table->GetOrCreate("10.0.0.1:5000", [&] {
          makers.fetch_add(1);
          return std::make_shared<NullSender>();
        });
        if (!loaded) created.fetch_add(1);
        if (round == 0) seen[i] = sender;
      }
    });
  }
  // The joins also make the threads' writes to seen visible here, so it can be read plainly
  // afterwards.
  for (auto& t : threads) t.join();
  EXPECT_EQ(makers.load(), 1);
  EXPECT_EQ(created.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);

  table->Delete("10.0.0.1:5000");
  auto [again, loaded] = table->GetOrCreate("10.0.0.1:5000", [] { return std::make_shared<NullSender>(); });
  EXPECT_FALSE(loaded);
  // seen still owns the first sender, so its address cannot be reused and a new sender must
  // compare unequal.
  EXPECT_NE(again, seen[0]);
  auto [other, otherLoaded] = table->GetOrCreate("10.0.0.2:5000", [] { return std::make_shared<NullSender>(); });
  EXPECT_FALSE(otherLoaded);
  EXPECT_NE(other, again);
}

// None of these calls may create the flow as a side effect: each later one still finds it missing.
TEST(NatTable, LocalSocketsNeedTheFlow) {
  boost::asio::io_context& io = runtime::IoContext();
  auto table = New();
  auto sock = Socket(io);
  EXPECT_FALSE(table->AddForLocalConn("missing", "1.1.1.1:53", sock));
  EXPECT_EQ(table->GetForLocalConn("missing", "1.1.1.1:53"), nullptr);
  auto [lock, lockLoaded] = table->GetOrCreateLockForLocalConn("missing", "1.1.1.1:53");
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(lockLoaded);
  int visits = 0;
  // The comma expression counts the visit and then returns true, which would let the range go on.
  table->RangeForLocalConn("missing", [&](const std::string&, const network::PacketConnPtr&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  table->DeleteForLocalConn("missing", "x");  // no effect, no failure
  table->DeleteLockForLocalConn("missing", "x");
}

TEST(NatTable, LocalSocketsAndLocks) {
  boost::asio::io_context& io = runtime::IoContext();
  auto table = New();
  (void)table->GetOrCreate("k", [] { return std::make_shared<NullSender>(); });
  // Distinct sockets, so comparing pointers shows which one a key returned.
  auto a = Socket(io), b = Socket(io), c = Socket(io);
  EXPECT_TRUE(table->AddForLocalConn("k", "1.1.1.1:53", a));
  EXPECT_TRUE(table->AddForLocalConn("k", "8.8.8.8:53", b));
  EXPECT_TRUE(table->AddForLocalConn("k", "9.9.9.9:53", c));
  EXPECT_EQ(table->GetForLocalConn("k", "8.8.8.8:53"), b);
  EXPECT_EQ(table->GetForLocalConn("k", "4.4.4.4:53"), nullptr);
  std::map<std::string, network::PacketConnPtr> all;
  table->RangeForLocalConn("k", [&](const std::string& r, const network::PacketConnPtr& s) {
    all[r] = s;
    return true;
  });
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all["1.1.1.1:53"], a);
  int visits = 0;
  // The first visit tests 1 < 2 and goes on; the second tests 2 < 2 and stops, leaving the third
  // socket unvisited.
  table->RangeForLocalConn("k", [&](const std::string&, const network::PacketConnPtr&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);  // stopped when the visitor said so
  table->DeleteForLocalConn("k", "8.8.8.8:53");
  EXPECT_EQ(table->GetForLocalConn("k", "8.8.8.8:53"), nullptr);

  // The first call creates the lock and reports false; the second finds it and reports true with
  // the same pointer.
  auto [l1, loaded1] = table->GetOrCreateLockForLocalConn("k", "1.1.1.1:53");
  auto [l2, loaded2] = table->GetOrCreateLockForLocalConn("k", "1.1.1.1:53");
  ASSERT_NE(l1, nullptr);
  EXPECT_FALSE(loaded1);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(l1, l2);
  table->DeleteLockForLocalConn("k", "1.1.1.1:53");
  auto [l3, loaded3] = table->GetOrCreateLockForLocalConn("k", "1.1.1.1:53");
  EXPECT_FALSE(loaded3);
  // l1 still holds the deleted lock, so l3 cannot have been given the same address.
  EXPECT_NE(l3, l1);

  // The entry goes with its sockets.
  table->Delete("k");
  // a still owns this socket, so null means that the table no longer finds it, not that it was
  // destroyed.
  EXPECT_EQ(table->GetForLocalConn("k", "1.1.1.1:53"), nullptr);
  // Table::Delete drops references without calling Close, so the sockets are closed through the
  // test's own ones.
  for (auto& s : {a, b, c}) (void)s->Close();
}

class RecordingWriteBack final : public constant::WriteBack {
 public:
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr) override {
    // The span only borrows the caller's bytes, so they are copied for the later checks.
    writes.emplace_back(b.begin(), b.end());
    co_return network::IOResult{b.size(), {}};
  }
  std::vector<std::vector<uint8_t>> writes;
};

TEST(WriteBackProxy, WritesGoToTheLatestTarget) {
  auto first = std::make_shared<RecordingWriteBack>();
  auto second = std::make_shared<RecordingWriteBack>();
  auto proxy = NewWriteBackProxy(first);
  // The lengths differ, so the returned counts 1 and 2 also tell the two writes apart.
  const std::vector<uint8_t> one{1}, two{2, 2};
  // A null address will do, since the recording target ignores it.
  auto r = runtime::RunSync(proxy->WriteBack(one, nullptr));
  EXPECT_EQ(r.n, 1u);
  proxy->UpdateWriteBack(second);
  r = runtime::RunSync(proxy->WriteBack(two, nullptr));
  EXPECT_EQ(r.n, 2u);
  // Still one after the second write, so the replaced target received nothing more.
  ASSERT_EQ(first->writes.size(), 1u);
  ASSERT_EQ(second->writes.size(), 1u);
  EXPECT_EQ(second->writes[0], two);
}

}  // namespace
}  // namespace core::nat
