#include "core/component/process/process.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/log/log.h"

namespace core::process {
namespace {

netip::Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return netip::Addr::From4({a, b, c, d}); }
netip::Addr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return netip::Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
}

TEST(FindProcessModeTest, TextForms) {
  FindProcessMode m;
  EXPECT_TRUE(m.Set("ALWAYS").IsNil());
  EXPECT_EQ(m, FindProcessAlways);
  EXPECT_TRUE(m.UnmarshalText("Off").IsNil());
  EXPECT_EQ(m, FindProcessOff);
  EXPECT_EQ(m.Set("never").Text(), "invalid find process mode");
  EXPECT_EQ(m, FindProcessOff);  // unchanged
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
  EXPECT_EQ(FindProcessMode(1).MarshalText(), "always");
  EXPECT_EQ(Sprintf("%v", FindProcessStrict), "strict");
}

TEST(SearchRowsTest, PicksTheConnectionsRow) {
  const std::vector<SocketRow> rows = {
      {V4(127, 0, 0, 1), 4000, 2, 1, 10},          // TCP still in SYN_SENT
      {V4(10, 0, 0, 1), 5000, 7, 1, 11},           // UDP bound to another address
      {V4(0, 0, 0, 0), 5000, 7, 2, 12},            // UDP bound to the unspecified address
      {V4(127, 0, 0, 1), 6000, kTCPEstablished, 3, 13},
      {netip::Addr::IPv6Unspecified(), 7000, 7, 4, 14},
  };
  struct Case {
    bool udp;
    netip::Addr src;
    uint16_t port;
    uint64_t want;  // inode, 0 for none
  };
  const Case cases[] = {
      {false, V4(127, 0, 0, 1), 4000, 0},   // not established
      {true, V4(192, 168, 1, 9), 5000, 12}, // the unspecified row, whatever the source
      {true, V4(10, 0, 0, 1), 5000, 11},
      {false, V4(127, 0, 0, 1), 6000, 13},
      {false, Mapped(127, 0, 0, 1), 6000, 13},
      {false, V4(127, 0, 0, 2), 6000, 0},   // TCP needs the same address
      {false, V4(0, 0, 0, 0), 5000, 0},     // and an established row
      {true, netip::Addr::IPv6Loopback(), 7000, 14},
      {true, V4(127, 0, 0, 1), 7001, 0},
  };
  for (const auto& c : cases) {
    const SocketRow* row = SearchRows(rows, c.udp, c.src, c.port);
    EXPECT_EQ(row ? row->inode : 0, c.want) << (c.udp ? "udp " : "tcp ") << c.src.String() << ":" << c.port;
  }
}

class FakeSystem : public System {
 public:
  Error initErr;
  int inits = 0;
  std::vector<std::pair<bool, bool>> asked;  // (udp, ipv6)
  std::vector<SocketRow> rows;
  Result<int32_t> pid = 4242;

  Error Init() override {
    ++inits;
    return initErr;
  }
  std::vector<uint16_t> ports;
  Result<std::vector<SocketRow>> Sockets(bool udp, bool ipv6, uint16_t port) override {
    asked.emplace_back(udp, ipv6);
    ports.push_back(port);
    return rows;
  }
  std::vector<std::pair<netip::AddrPort, netip::AddrPort>> tuples;
  std::vector<SocketRow> tupleRows;
  Result<std::vector<SocketRow>> TCPConnection(const netip::AddrPort& local, const netip::AddrPort& remote) override {
    tuples.emplace_back(local, remote);
    return tupleRows;
  }
  Result<int32_t> FindPid(uint64_t inode) override {
    if (inode != 99 && inode != 98) return ErrNotFound;
    return pid;
  }
  Result<std::string> ExecPath(int32_t p) override {
    if (p == noExec) return Error::New("readlink /proc/" + std::to_string(p) + "/exe: no such file or directory");
    return "/opt/bin/app-" + std::to_string(p);
  }
  int32_t noExec = -1;
  // The quick forms: unset, they do not answer.
  std::optional<Result<std::vector<SocketRow>>> quickRows;
  std::optional<int32_t> quickPid;
  int quickAsked = 0;
  std::optional<Result<std::vector<SocketRow>>> TryTCPConnection(const netip::AddrPort&, const netip::AddrPort&) override {
    ++quickAsked;
    return quickRows;
  }
  std::optional<int32_t> TryFindPid(uint64_t) override { return quickPid; }
};

// TryFind answers only when its answer is Find's and costs no wait; otherwise
// it leaves the lookup to Find.
TEST(FinderTest, TryFindAnswersOnlyWhatComesWithoutWaiting) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  Finder finder(std::move(fake));
  const netip::AddrPort to(V4(127, 0, 0, 1), 7890);
  const std::vector<SocketRow> established = {{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1001, 98}};
  sys->quickRows = Result<std::vector<SocketRow>>(established);
  sys->quickPid = 4242;
  auto got = finder.TryFind("tcp", V4(127, 0, 0, 1), 5555, to);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().Text();
  EXPECT_EQ((*got)->uid, 1001u);
  EXPECT_EQ((*got)->pid, 4242);
  EXPECT_EQ((*got)->path, "/opt/bin/app-4242");
  EXPECT_TRUE(sys->asked.empty());  // no table read
  EXPECT_TRUE(sys->tuples.empty());
  // The owner's executable is gone: Find would fail the same way.
  sys->noExec = 4242;
  got = finder.TryFind("tcp", V4(127, 0, 0, 1), 5555, to);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error().Text(), "readlink /proc/4242/exe: no such file or directory");
  sys->noExec = -1;

  struct Case {
    const char* what;
    std::string network;
    netip::AddrPort to;
    std::optional<Result<std::vector<SocketRow>>> rows;
    std::optional<int32_t> pid;
  };
  std::vector<SocketRow> handshake = established;
  handshake[0].state = 2;
  const Case cases[] = {
      {"udp", "udp", to, Result<std::vector<SocketRow>>(established), 4242},
      {"no destination", "tcp", {}, Result<std::vector<SocketRow>>(established), 4242},
      {"netlink busy", "tcp", to, std::nullopt, 4242},
      {"netlink failed", "tcp", to, Result<std::vector<SocketRow>>(Error::New("read sock_diag reply: boom")), 4242},
      {"no such socket", "tcp", to, Result<std::vector<SocketRow>>(std::vector<SocketRow>{}), 4242},
      {"not established", "tcp", to, Result<std::vector<SocketRow>>(handshake), 4242},
      {"cache miss or busy", "tcp", to, Result<std::vector<SocketRow>>(established), std::nullopt},
  };
  for (const Case& c : cases) {
    sys->quickRows = c.rows;
    sys->quickPid = c.pid;
    EXPECT_FALSE(finder.TryFind(c.network, V4(127, 0, 0, 1), 5555, c.to).has_value()) << c.what;
  }
  EXPECT_TRUE(sys->asked.empty());
  EXPECT_EQ(sys->inits, 1);
}

TEST(FinderTest, TryFindLeavesAFailedStartToFind) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  sys->initErr = Error::New("open NETLINK_SOCK_DIAG socket: protocol not supported");
  sys->quickRows = Result<std::vector<SocketRow>>(std::vector<SocketRow>{{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1, 98}});
  sys->quickPid = 4242;
  Finder finder(std::move(fake));
  EXPECT_FALSE(finder.TryFind("tcp", V4(127, 0, 0, 1), 5555, netip::AddrPort(V4(127, 0, 0, 1), 7890)).has_value());
  EXPECT_EQ(sys->quickAsked, 0);
  EXPECT_EQ(finder.Find("tcp", V4(127, 0, 0, 1), 5555).error(), sys->initErr);
  EXPECT_EQ(sys->inits, 1);
}

TEST(FinderTest, LooksUpTheRightTableAndReportsTheOwner) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  sys->rows = {{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1000, 99}};
  Finder finder(std::move(fake));
  auto got = finder.Find("tcp", V4(127, 0, 0, 1), 5555);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->uid, 1000u);
  EXPECT_EQ(got->pid, 4242);
  EXPECT_EQ(got->path, "/opt/bin/app-4242");
  EXPECT_EQ(finder.Find("tcp", V4(127, 0, 0, 1), 5556).error(), ErrNotFound);
  EXPECT_EQ(finder.Find("all", V4(127, 0, 0, 1), 5555).error(), ErrInvalidNetwork);
  EXPECT_EQ(finder.Find("invalid", V4(127, 0, 0, 1), 5555).error(), ErrInvalidNetwork);
  (void)finder.Find("udp", Mapped(127, 0, 0, 1), 1);
  (void)finder.Find("udp", netip::Addr::IPv6Loopback(), 1);
  (void)finder.Find("tcp", netip::Addr(), 1);
  const std::vector<std::pair<bool, bool>> want = {
      {false, false}, {false, false}, {true, false}, {true, true}, {false, false}};
  EXPECT_EQ(sys->asked, want);
  EXPECT_EQ(sys->ports, (std::vector<uint16_t>{5555, 5556, 1, 1, 1}));
  EXPECT_EQ(sys->inits, 1);
}

// With the connection's destination, the socket is asked for by its four
// ends; the port's sockets are read only when that finds no established row.
TEST(FinderTest, AsksForTheOneSocketFirst) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  sys->rows = {{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1000, 99}};
  sys->tupleRows = {{V4(127, 0, 0, 1), 5555, kTCPEstablished, 1001, 98}};
  Finder finder(std::move(fake));
  const netip::AddrPort to(V4(127, 0, 0, 1), 7890);
  auto got = finder.Find("tcp", V4(127, 0, 0, 1), 5555, to);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->uid, 1001u);
  EXPECT_TRUE(sys->asked.empty());
  ASSERT_EQ(sys->tuples.size(), 1u);
  EXPECT_EQ(sys->tuples[0].first, netip::AddrPort(V4(127, 0, 0, 1), 5555));
  EXPECT_EQ(sys->tuples[0].second, to);
  // A row still in the handshake does not count: the port's table decides.
  sys->tupleRows[0].state = 2;
  got = finder.Find("tcp", V4(127, 0, 0, 1), 5555, to);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->uid, 1000u);
  EXPECT_EQ(sys->asked.size(), 1u);
  // UDP never asks for one socket.
  (void)finder.Find("udp", V4(127, 0, 0, 1), 5555, to);
  EXPECT_EQ(sys->tuples.size(), 2u);
}

TEST(FinderTest, FailedStartIsFinalAndNeverRetried) {
  auto fake = std::make_unique<FakeSystem>();
  FakeSystem* sys = fake.get();
  const Error boom = Error::New("open NETLINK_SOCK_DIAG socket: protocol not supported");
  sys->initErr = boom;
  Finder finder(std::move(fake));
  auto sub = log::Subscribe();
  EXPECT_EQ(finder.Find("tcp", V4(127, 0, 0, 1), 1).error(), boom);
  EXPECT_EQ(finder.Find("udp", V4(127, 0, 0, 1), 1).error(), boom);
  EXPECT_EQ(sys->inits, 1);
  EXPECT_TRUE(sys->asked.empty());
  // Logged once, at the first lookup.
  auto read = [sub]() -> runtime::awaitable<std::vector<log::Event>> {
    std::vector<log::Event> got;
    while (got.size() < 2) {
      auto ev = co_await sub->Receive();
      if (!ev) break;
      got.push_back(std::move(*ev));
    }
    co_return got;
  };
  const auto events = runtime::RunSync(read);
  log::UnSubscribe(sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].LogLevel, log::LogLevel::Error);
  EXPECT_EQ(events[0].Payload, "Initialize PROCESS-NAME failed: open NETLINK_SOCK_DIAG socket: protocol not supported");
  EXPECT_EQ(events[1].LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(events[1].Payload, "All PROCESS-NAMES rules will be skipped");
}

// Descriptor tables in memory; counts what the cache reads.
class FakeProcTable : public ProcTable {
 public:
  std::map<int32_t, std::map<int32_t, uint64_t>> fds;  // pid -> descriptor -> socket inode
  std::vector<int32_t> scanned;
  int checks = 0;
  std::vector<int32_t> Pids() override {
    std::vector<int32_t> out;
    for (const auto& [pid, t] : fds) out.push_back(pid);
    return out;
  }
  std::function<void()> onScan;  // called at the start of every scan
  void Sockets(int32_t pid, const std::function<bool(int32_t, uint64_t)>& each) override {
    if (onScan) onScan();
    scanned.push_back(pid);
    if (auto it = fds.find(pid); it != fds.end()) {
      for (const auto& [fd, ino] : it->second) {
        if (!each(fd, ino)) break;
      }
    }
  }
  uint64_t SocketOf(int32_t pid, int32_t fd) override {
    ++checks;
    auto it = fds.find(pid);
    if (it == fds.end()) return 0;
    auto f = it->second.find(fd);
    return f == it->second.end() ? 0 : f->second;
  }
};

TEST(PidCacheTest, HitsAreCheckedAndMissesReadTheRecentOwnersFirst) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  auto owned = std::make_unique<FakeProcTable>();
  FakeProcTable* t = owned.get();
  t->fds = {{1, {{3, 100}}}, {50, {{4, 500}, {5, 501}}}, {70, {{3, 700}}}};
  PidCache cache(std::move(owned), PidCache::Limits{.maxEntries = 100, .maxAge = std::chrono::seconds(5)});

  EXPECT_EQ(*cache.Find(501), 50);
  EXPECT_EQ(t->scanned, (std::vector<int32_t>{1, 50}));  // the table's order up to the owner
  // 500 was seen on the way: one check of its descriptor, no scan.
  t->scanned.clear();
  EXPECT_EQ(*cache.Find(500), 50);
  EXPECT_TRUE(t->scanned.empty());
  EXPECT_EQ(t->checks, 1);
  // A new socket of the same client: its owner is read first.
  t->fds[50][6] = 502;
  EXPECT_EQ(*cache.Find(502), 50);
  EXPECT_EQ(t->scanned, (std::vector<int32_t>{50}));
  // A descriptor that now holds another socket is not believed.
  t->fds[50].erase(4);
  t->fds[70][9] = 500;
  t->scanned.clear();
  EXPECT_EQ(*cache.Find(500), 70);
  EXPECT_EQ(t->scanned, (std::vector<int32_t>{50, 1, 70}));
  // Unknown sockets read everything and are not found.
  t->scanned.clear();
  EXPECT_EQ(cache.Find(999).error(), ErrNotFound);
  EXPECT_EQ(t->scanned.size(), 3u);
  // Entries past their age are read again.
  fake.Advance(std::chrono::seconds(6));
  t->scanned.clear();
  EXPECT_EQ(*cache.Find(100), 1);
  EXPECT_FALSE(t->scanned.empty());
}

// FindCached: a hit with its one check, and nothing else: no scan on a miss or a
// stale entry, no wait while another lookup holds the cache.
TEST(PidCacheTest, FindCachedNeverScansNorWaits) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  auto owned = std::make_unique<FakeProcTable>();
  FakeProcTable* t = owned.get();
  t->fds = {{1, {{3, 100}}}, {50, {{4, 500}, {5, 501}}}};
  PidCache cache(std::move(owned), PidCache::Limits{.maxEntries = 100, .maxAge = std::chrono::seconds(5)});
  EXPECT_EQ(cache.FindCached(501), std::nullopt);  // not seen yet
  EXPECT_TRUE(t->scanned.empty());
  EXPECT_EQ(*cache.Find(501), 50);
  t->scanned.clear();
  t->checks = 0;
  EXPECT_EQ(cache.FindCached(501), 50);
  EXPECT_EQ(cache.FindCached(500), 50);  // seen on the way
  EXPECT_EQ(cache.FindCached(999), std::nullopt);  // unknown: no scan, no check
  EXPECT_EQ(t->checks, 2);
  // The descriptor now holds another socket: not believed, and left to Find.
  t->fds[50][5] = 502;
  EXPECT_EQ(cache.FindCached(501), std::nullopt);
  fake.Advance(std::chrono::seconds(6));
  t->fds[50][5] = 501;
  EXPECT_EQ(cache.FindCached(501), std::nullopt);  // past its age
  EXPECT_TRUE(t->scanned.empty());
  EXPECT_EQ(*cache.Find(501), 50);
  EXPECT_EQ(cache.FindCached(501), 50);

  // A scan in another lookup holds no lock while it reads: a hit is answered meanwhile
  // (the join would hang if FindCached waited for the scan).
  t->fds[70][3] = 700;
  std::optional<int32_t> during;
  t->onScan = [&] { std::thread([&] { during = cache.FindCached(501); }).join(); };
  EXPECT_EQ(*cache.Find(700), 70);
  EXPECT_EQ(during, 50);
}

TEST(PidCacheTest, BoundedNumberOfEntries) {
  auto owned = std::make_unique<FakeProcTable>();
  FakeProcTable* t = owned.get();
  for (int32_t fd = 0; fd < 50; ++fd) t->fds[10][fd] = 1000 + static_cast<uint64_t>(fd);
  t->fds[20][0] = 5;
  PidCache cache(std::move(owned), PidCache::Limits{.maxEntries = 20});
  EXPECT_EQ(*cache.Find(1000), 10);
  EXPECT_EQ(*cache.Find(5), 20);  // over the bound: everything is dropped and read again
  t->scanned.clear();
  EXPECT_EQ(*cache.Find(1001), 10);
  EXPECT_FALSE(t->scanned.empty());
}

TEST(FinderTest, PackageNameIsNotSupported) {
  EXPECT_EQ(FindPackageName(constant::Metadata()).error(), ErrPlatformNotSupport);
}

}  // namespace
}  // namespace core::process
