#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core/common/json/json.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/copy.h"
#include "core/common/runtime/runtime.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/statistic/tracker.h"

namespace core::statistic {
namespace {

using network::testing::Bytes;
using testing::ChainConn;

class FakeRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "ss"; }
  boost::asio::awaitable<constant::RuleMatch> Match(constant::MetadataPtr, const constant::RuleMatchHelper&) override {
    co_return constant::RuleMatch{};
  }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::DomainSuffix; }
};

struct Pair {
  network::ConnPtr near, far;
};
Pair MakePipe() {
  auto [a, b] = deadline::Pipe();
  return {a, b};
}

TEST(Tracker, CountsDirectAndProxyTraffic) {
  struct Case {
    constant::Chain chain;
    bool push;
    int64_t wantUp, wantDown, wantProxyUp, wantProxyDown;
  };
  std::vector<Case> cases = {
      {{"DIRECT"}, true, 5, 3, 0, 0},
      {{"ss", "Proxy"}, true, 5, 3, 5, 3},
      // A chain that names DIRECT only as an outer group is proxy traffic.
      {{"ss", "DIRECT"}, true, 5, 3, 5, 3},
      {{}, true, 5, 3, 5, 3},
      // Not counted in totals: only the tracker's own figures move.
      {{"ss"}, false, 0, 0, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Manager m(1);
    std::shared_ptr<tcpTracker> t;
    runtime::RunSync([&]() -> network::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [near, far] = co_await network::testing::TcpPair(ex);
      auto out = std::make_shared<ChainConn>(near, cases[i].chain);
      t = NewTCPTracker(out, &m, std::make_shared<constant::Metadata>(), nullptr, 0, 0, cases[i].push);
      co_await t->Write(Bytes("hello"));
      std::vector<uint8_t> got(5);
      co_await network::ReadFull(*far, got);
      co_await far->Write(Bytes("abc"));
      std::vector<uint8_t> back(3);
      co_await network::ReadFull(*t, back);
      far->Close();
    });
    EXPECT_EQ(m.Total(), std::make_pair(cases[i].wantUp, cases[i].wantDown)) << i;
    EXPECT_EQ(m.TotalTraffic(true), std::make_pair(cases[i].wantProxyUp, cases[i].wantProxyDown)) << i;
    EXPECT_EQ(t->Info()->UploadTotal.load(), 5) << i;
    EXPECT_EQ(t->Info()->DownloadTotal.load(), 3) << i;
    t->Close();
  }
}

TEST(Tracker, InitialUploadJoinAndClose) {
  Manager m(1);
  std::vector<std::string> seen;
  SetRequestNotifyHook([&](const TrackerPtr& t) {
    // The hook runs before the tracker is stored.
    seen.push_back(m.Get(t->ID()) ? "stored" : "not yet");
  });
  Pair p = MakePipe();
  auto out = std::make_shared<ChainConn>(p.near, constant::Chain{"DIRECT"}, "10.0.0.1");
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  auto t = NewTCPTracker(out, &m, md, std::make_shared<FakeRule>(), 517, 0, true);
  SetRequestNotifyHook(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"not yet"});
  EXPECT_EQ(md->RemoteDst, "10.0.0.1");
  EXPECT_EQ(t->Info()->UploadTotal.load(), 517);
  EXPECT_EQ(m.Total().first, 517);
  EXPECT_EQ(m.TotalTraffic(true).first, 0);
  EXPECT_EQ(t->Info()->Rule, "DomainSuffix");
  EXPECT_EQ(t->Info()->RulePayload, "example.com");
  EXPECT_EQ(m.Get(t->ID()), t);
  EXPECT_EQ(t->Info()->UUID.Version(), 4);

  EXPECT_FALSE(t->Close());
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  EXPECT_EQ(m.Count(), 0u);
  // The wrapped connection is closed too.
  auto r = runtime::RunSync([&]() -> network::awaitable<network::IOResult> {
    std::vector<uint8_t> b(1);
    co_return co_await p.far->Read(b);
  });
  EXPECT_TRUE(r.err);
}

// A tracker filed under its own UUID that leaves the registry on Close, as the
// real ones do, and counts how many are alive.
class CountedTracker final : public Tracker {
 public:
  CountedTracker(Manager* m, utils::UUID id, std::atomic<int>* alive)
      : m_(m), id_(id), alive_(alive), info_(std::make_shared<TrackerInfo>()) {
    info_->UUID = id;
    alive_->fetch_add(1);
  }
  ~CountedTracker() override { alive_->fetch_sub(1); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  Error Close() override {
    TrackerPtr keep;
    if (!closed_.exchange(true)) keep = m_->Leave(*this);
    return Error();
  }
  std::string ID() const override { return id_.String(); }
  utils::UUID Key() const override { return id_; }
  TrackerInfoPtr Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  Manager* m_;
  utils::UUID id_;
  std::atomic<int>* alive_;
  TrackerInfoPtr info_;
  std::atomic<bool> closed_{false};
};

// Joins and closes on several threads while others walk and look up the
// registry: every tracker a reader gets is alive, and once all are closed and
// the readers are done, none is left alive or listed.
TEST(Manager, ConcurrentJoinLeaveAndReaders) {
  Manager m(1);
  std::atomic<int> alive{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> seen{0};
  constexpr int kWriters = 4, kEach = 3000;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        m.Range([&](const TrackerPtr& t) {
          // Touches the tracker: a freed one shows under the sanitizers.
          seen.fetch_add(t->ID().size() == 36 ? 1 : 0);
          if (TrackerPtr again = m.Get(t->ID())) {
            EXPECT_EQ(again->ID(), t->ID());
          }
          return true;
        });
        (void)json::Marshal(m.Snapshot());
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::array<uint8_t, 16> b{};
        b[0] = static_cast<uint8_t>(w);
        b[1] = static_cast<uint8_t>(i);
        b[2] = static_cast<uint8_t>(i >> 8);
        b[6] = 0x40;
        auto t = std::make_shared<CountedTracker>(&m, utils::UUID(b), &alive);
        m.Join(t);
        // Every other one is left to the registry alone before it is closed.
        if (i % 2 == 0) {
          TrackerPtr found = m.Get(t->ID());
          t.reset();
          ASSERT_NE(found, nullptr);
          found->Close();
        } else {
          t->Close();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(m.Count(), 0u);
  EXPECT_EQ(alive.load(), 0);
}

// The registry keeps a tracker alive until it is closed, and lets go of it on
// the closing thread: once the last holder drops it, it is destroyed there and
// then, not later by the reclaimer of the removed record.
TEST(Manager, ClosedTrackerIsReleasedByItsLastHolder) {
  Manager m(1);
  Pair p = MakePipe();
  auto t = NewTCPTracker(std::make_shared<ChainConn>(p.near, constant::Chain{"DIRECT"}), &m,
                         std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  const std::string id = t->ID();
  std::weak_ptr<tcpTracker> weak = t;
  t.reset();
  // Held by the registry alone, it is still listed and can be closed from there.
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(m.Count(), 1u);
  int listed = 0;
  m.Range([&](const TrackerPtr& r) {
    listed += r->ID() == id;
    return true;
  });
  EXPECT_EQ(listed, 1);
  TrackerPtr reader = m.Get(id);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->Close());
  EXPECT_EQ(m.Get(id), nullptr);
  EXPECT_EQ(m.Count(), 0u);
  // A reader that had it keeps a valid tracker; dropping it destroys the tracker.
  EXPECT_EQ(reader->ID(), id);
  EXPECT_FALSE(weak.expired());
  reader.reset();
  EXPECT_TRUE(weak.expired());
  // A second close does not touch the registry.
  auto again = NewTCPTracker(std::make_shared<ChainConn>(MakePipe().near, constant::Chain{"DIRECT"}), &m,
                             std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  EXPECT_FALSE(again->Close());
  again->Close();
  EXPECT_EQ(m.Count(), 0u);
}

// A tracker whose ID is no UUID (any text serves) is filed and found by that
// text; a UUID ID is found by its canonical text only.
class TextIDTracker final : public Tracker {
 public:
  explicit TextIDTracker(std::string id) : id_(std::move(id)) {}
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  Error Close() override { return Error(); }
  std::string ID() const override { return id_; }
  TrackerInfoPtr Info() const override { return nullptr; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::string id_;
};

TEST(Manager, LooksUpByTheExactID) {
  Manager m(1);
  auto a = std::make_shared<TextIDTracker>("t-mine");
  auto b = std::make_shared<TextIDTracker>("t-other");
  m.Join(a);
  m.Join(b);
  EXPECT_EQ(m.Get("t-mine"), a);
  EXPECT_EQ(m.Get("t-other"), b);
  EXPECT_EQ(m.Get("t-none"), nullptr);
  EXPECT_EQ(m.Get(""), nullptr);
  EXPECT_EQ(m.Leave(*a), a);
  EXPECT_EQ(m.Leave(*a), nullptr);
  EXPECT_EQ(m.Get("t-mine"), nullptr);

  auto t = NewTCPTracker(std::make_shared<ChainConn>(MakePipe().near, constant::Chain{"DIRECT"}), &m,
                         std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
  std::string upper = t->ID();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, t->ID());
  EXPECT_EQ(m.Get(t->ID()), t);
  EXPECT_EQ(m.Get(upper), nullptr);
  EXPECT_EQ(m.Get("{" + t->ID() + "}"), nullptr);
  EXPECT_EQ(m.Count(), 2u);
  t->Close();
  EXPECT_EQ(m.Leave(*b), b);
  EXPECT_EQ(m.Count(), 0u);
}

TEST(Tracker, JSONForms) {
  Manager m(1);
  // No connection: "connections" is null, memory 0 before any read.
  EXPECT_EQ(json::Marshal(m.Snapshot()), R"({"downloadTotal":0,"uploadTotal":0,"connections":null,"memory":0})");

  Pair p = MakePipe();
  auto out = std::make_shared<ChainConn>(p.near, constant::Chain{"ss", "Group"});
  auto md = std::make_shared<constant::Metadata>();
  auto t = NewTCPTracker(out, &m, md, nullptr, 7, 0, true);
  t->Info()->Start = clock::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  std::string js = json::Marshal(*t);
  std::string want = R"({"id":")" + t->ID() + R"(","metadata":)" + md->MarshalJSON() +
                     R"(,"upload":7,"download":0,"start":")" +
                     constant::FormatRFC3339Nano(t->Info()->Start) +
                     R"(","chains":["ss","Group"],"providerChains":["",""],"rule":"","rulePayload":""})";
  EXPECT_EQ(js, want);
  EXPECT_EQ(t->ID().size(), 36u);
  std::string snap = json::Marshal(m.Snapshot());
  EXPECT_EQ(snap, R"({"downloadTotal":0,"uploadTotal":7,"connections":[)" + js + R"(],"memory":0})");
  t->Close();
}

TEST(Manager, TickResetAndMemory) {
  Manager m(static_cast<int32_t>(::getpid()));
  m.PushUploaded("ss", 100);
  m.PushDownloaded("DIRECT", 40);
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{100}, int64_t{40}));
  EXPECT_EQ(m.NowTraffic(true), std::make_pair(int64_t{100}, int64_t{0}));
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(m.Total(), std::make_pair(int64_t{100}, int64_t{40}));
  m.PushUploaded("ss", 5);
  m.ResetStatistic();
  m.Tick();
  EXPECT_EQ(m.Now(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(m.Total(), std::make_pair(int64_t{0}, int64_t{0}));

  uint64_t mem = m.Memory();
  EXPECT_GT(mem, 0u);
  EXPECT_EQ(m.Snapshot().Memory, mem);
  // A process that cannot be read keeps the previous figure.
  Manager gone(-5);
  EXPECT_EQ(gone.Memory(), 0u);
}

// The relay bypasses the tracker (splicing the sockets beneath it) and still
// counts every byte through the tracker's counters.
TEST(Tracker, CopyPastTheTrackerCountsEveryByte) {
  Manager m(1);
  runtime::RunSync([&]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [srcNear, srcFar] = co_await network::testing::TcpPair(ex);
    auto [dstNear, dstFar] = co_await network::testing::TcpPair(ex);
    auto up = NewTCPTracker(std::make_shared<ChainConn>(dstNear, constant::Chain{"ss"}), &m,
                            std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
    std::string payload(300000, 'x');
    auto before = network::GetCopyStats();
    co_await network::testing::WriteStr(srcNear, payload);
    srcNear->Close();
    network::CopyResult r = co_await network::Copy(up, srcFar);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 300000);
    EXPECT_GT(network::GetCopyStats().spliced, before.spliced);
    dstNear->Close();
    std::string got = co_await network::testing::ReadAll(dstFar);
    EXPECT_EQ(got.size(), payload.size());

    // And the other way: reading from below the tracker counts download.
    auto [aNear, aFar] = co_await network::testing::TcpPair(ex);
    auto [bNear, bFar] = co_await network::testing::TcpPair(ex);
    auto down = NewTCPTracker(std::make_shared<ChainConn>(aNear, constant::Chain{"DIRECT"}), &m,
                              std::make_shared<constant::Metadata>(), nullptr, 0, 0, true);
    co_await network::testing::WriteStr(aFar, std::string(1234, 'y'));
    aFar->Close();
    network::CopyResult r2 = co_await network::Copy(bNear, down);
    EXPECT_EQ(r2.n, 1234);
    EXPECT_EQ(down->Info()->DownloadTotal.load(), 1234);
    up->Close();
    down->Close();
    bNear->Close();
    bFar->Close();
    srcFar->Close();
  });
  EXPECT_EQ(m.Total(), std::make_pair(int64_t{300000}, int64_t{1234}));
  EXPECT_EQ(m.TotalTraffic(true), std::make_pair(int64_t{300000}, int64_t{0}));
}

}  // namespace
}  // namespace core::statistic
