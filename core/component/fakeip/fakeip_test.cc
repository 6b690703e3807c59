/*
 * Checks address allocation, reverse lookup, eviction, restarts and name filtering, mostly by
 * comparing exact addresses. Memory pools are tested alone, from several threads, and in lockstep
 * with a simple two-cache model that receives the same sequence of calls. Restart tests install an
 * opener that builds a new file-backed store over one shared path, so what one pool saved is what
 * the next one restores from. Since allocation is sequential from the fourth address after the
 * network address, the order of Lookup calls in a test decides the addresses it expects.
 */
#include "core/component/fakeip/fakeip.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/common/lru/lru.h"
#include "core/common/runtime/runtime.h"
#include "core/rules/parser.h"

namespace core::fakeip {
namespace {

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

// Uses EXPECT because a gtest ASSERT cannot return from a non-void function. The default size is
// above the number of names such tests map, so eviction by count happens only where a test passes
// a small size.
std::shared_ptr<Pool> MemoryPool(std::string_view prefix, int64_t size = 1000) {
  auto p = Pool::New(P(prefix), size, false);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return *p;
}

// A stand-in for the cache file's fake-IP bucket with the same semantics, kept in a file
// so that a "restart" (a new store over the same file) sees what the last one wrote.
class FileStore final : public FakeIpStore {
 public:
  explicit FileStore(std::filesystem::path path) : path_(std::move(path)) { Load(); }
  // Names, addresses and the pool's state keys share one map, so the value's length decides
  // whether it can be an address: anything but 4 or 16 bytes is reported as absent.
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override {
    auto it = kv_.find(host);
    if (it == kv_.end() || (it->second.size() != 4 && it->second.size() != 16)) return {{}, false};
    return {netip::Addr::FromSlice(std::span<const uint8_t>(
                reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size())),
            true};
  }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { Set(host, Bytes(ip)); }
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override {
    auto it = kv_.find(Bytes(ip));
    if (it == kv_.end()) return {"", false};
    return {it->second, true};
  }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { Set(Bytes(ip), host); }
  // The name is copied out first, because erasing the iterator destroys the string it refers to
  // and the second erase still needs it. Both directions go together, so an evicted name gets a
  // new address at its next lookup.
  void DelByIP(const netip::Addr& ip) override {
    auto it = kv_.find(Bytes(ip));
    if (it == kv_.end()) return;
    const std::string host = it->second;
    kv_.erase(it);
    kv_.erase(host);
    Save();
  }
  Error FlushFakeIP() override {
    kv_.clear();
    Save();
    return {};
  }
  // Counts raw entries: a mapped name takes two, one per direction, and a saved position takes one
  // more.
  size_t Size() const { return kv_.size(); }
  void Erase(const std::string& key) {
    kv_.erase(key);
    Save();
  }

 private:
  static std::string Bytes(const netip::Addr& ip) {
    auto b = ip.AsSlice();
    return std::string(b.begin(), b.end());
  }
  void Set(const std::string& k, const std::string& v) {
    kv_[k] = v;
    Save();
  }
  // Rewrites the whole file after each change, so a store opened later sees the state without any
  // closing step. Lengths come first because keys and values may hold NUL bytes, spaces or line
  // breaks: "a.example" with an IPv4 address becomes "9 a.example4 " followed by four raw bytes.
  void Save() {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    for (const auto& [k, v] : kv_) out << k.size() << ' ' << k << v.size() << ' ' << v;
  }
  // Mirrors Save: read a length, drop one space, take exactly that many bytes. If the file does
  // not exist yet, the first extraction fails and the map stays empty.
  void Load() {
    std::ifstream in(path_, std::ios::binary);
    size_t n;
    while (in >> n) {
      // Formatted extraction stops at the separator, so it must be consumed here or the raw read
      // would begin one byte early.
      in.get();
      std::string k(n, '\0');
      in.read(k.data(), static_cast<std::streamsize>(n));
      in >> n;
      in.get();
      std::string v(n, '\0');
      in.read(v.data(), static_cast<std::streamsize>(n));
      kv_[k] = v;
    }
  }
  std::filesystem::path path_;
  std::map<std::string, std::string> kv_;
};

class PersistentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's file; removing
    // a leftover makes each test start with an empty store.
    path_ = std::filesystem::temp_directory_path() / ("fakeip-test-" + std::to_string(::getpid()));
    std::filesystem::remove(path_);
    // Each call builds a separate store that loads the file at that moment, which is what makes a
    // second Open act as a restart. The family flag is ignored, so both families would share this
    // file.
    SetCacheFileOpener([this](bool) -> Result<std::shared_ptr<FakeIpStore>> {
      last_ = std::make_shared<FileStore>(path_);
      return std::shared_ptr<FakeIpStore>(last_);
    });
  }
  void TearDown() override {
    // The opener is global and captures this fixture, so it has to be cleared before the fixture
    // is destroyed.
    SetCacheFileOpener(nullptr);
    std::filesystem::remove(path_);
  }
  std::shared_ptr<Pool> Open(std::string_view prefix) {
    auto p = Pool::New(P(prefix), 1000, true);
    EXPECT_TRUE(p.ok());
    // Pool::New falls back to memory when the opener fails, so this check keeps a restart test
    // from running on a pool that saves nothing.
    EXPECT_TRUE((*p)->Persistent());
    return *p;
  }
  std::filesystem::path path_;
  std::shared_ptr<FileStore> last_;
};

TEST(PoolTest, RangeBoundsAndFirstAddresses) {
  auto pool = MemoryPool("198.18.0.1/16");
  EXPECT_EQ(pool->Gateway(), A("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), A("198.18.255.255"));
  EXPECT_EQ(pool->IPNet().String(), "198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.example"), A("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), A("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("c.example"), A("198.18.0.6"));
  EXPECT_EQ(pool->Lookup("Example.COM"), pool->Lookup("example.com"));
  EXPECT_EQ(pool->LookBack(A("198.18.0.5")).first, "b.example");
  EXPECT_FALSE(pool->LookBack(A("198.18.9.9")).second);

  for (const char* bad : {"10.0.0.0/30", "10.0.0.0/32", "fd00::/127"}) {
    auto p = Pool::New(P(bad), 10, false);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().Text(), "ipnet don't have valid ip");
  }
  auto v6 = MemoryPool("fdfe:dcba:9876::1/64");
  EXPECT_EQ(v6->Lookup("a.example"), A("fdfe:dcba:9876::4"));
  EXPECT_EQ(v6->Broadcast(), A("fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"));
}

TEST(PoolTest, CyclingEvictsThePreviousOwner) {
  auto pool = MemoryPool("10.0.0.0/29");  // hands out .4, .5, .6
  EXPECT_EQ(pool->Lookup("one"), A("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("two"), A("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("three"), A("10.0.0.6"));
  // The step after .6 reaches .7, the last address, which is not handed out, so the pool wraps to
  // .4 and drops "one" in both directions.
  EXPECT_EQ(pool->Lookup("four"), A("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(A("10.0.0.4")).first, "four");
  EXPECT_EQ(pool->Lookup("one"), A("10.0.0.5"));  // anew, evicting "two"
  EXPECT_FALSE(pool->LookBack(A("10.0.0.5")).first == "two");
  EXPECT_EQ(pool->Lookup("two"), A("10.0.0.6"));
  ASSERT_TRUE(pool->FlushFakeIP().IsNil());
  EXPECT_FALSE(pool->Exist(A("10.0.0.4")));
  // A flush also clears the cycle flag and puts the position back to .3, so allocation restarts at
  // .4.
  EXPECT_EQ(pool->Lookup("five"), A("10.0.0.4"));
}

TEST(PoolTest, MemoryStoreIsBoundedAndClonesIntoTheNextPool) {
  auto pool = MemoryPool("198.18.0.0/16", 2);
  const auto a = pool->Lookup("a");
  pool->Lookup("b");
  pool->Lookup("c");  // evicts "a" from both caches
  EXPECT_FALSE(pool->Exist(a));
  // The position only moves forward until it wraps: a, b and c took .4, .5 and .6, so the
  // returning "a" gets .7.
  EXPECT_NE(pool->Lookup("a"), a);

  auto old = MemoryPool("198.18.0.0/16");
  const auto x = old->Lookup("x.example");
  auto next = MemoryPool("198.18.0.0/16");
  next->CloneFrom(*old);
  EXPECT_EQ(next->Lookup("x.example"), x);
  EXPECT_EQ(next->LookBack(x).first, "x.example");
}

// A reload builds a new pool: it keeps the old one's names and goes on allocating
// after the old one's last address, so no address a client holds changes hands.
TEST(PoolTest, TheNextPoolGoesOnWhereTheOldOneStopped) {
  auto old = MemoryPool("198.18.0.0/16");
  const auto a = old->Lookup("a.example");
  const auto b = old->Lookup("b.example");
  auto next = MemoryPool("198.18.0.0/16");
  next->CloneFrom(*old);
  const auto c = next->Lookup("c.example");
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(c, b.Next());
  EXPECT_EQ(next->Lookup("a.example"), a);
  EXPECT_EQ(next->LookBack(a).first, "a.example");
  EXPECT_EQ(next->LookBack(b).first, "b.example");

  // A pool that had cycled keeps cycling from where it was: .4 went to "four" last,
  // so the next new name takes .5 from "two".
  auto small = MemoryPool("10.0.0.0/29");  // hands out .4, .5, .6
  for (const char* n : {"one", "two", "three", "four"}) small->Lookup(n);
  auto after = MemoryPool("10.0.0.0/29");
  after->CloneFrom(*small);
  EXPECT_EQ(after->Lookup("five"), A("10.0.0.5"));
  EXPECT_EQ(after->LookBack(A("10.0.0.4")).first, "four");
  EXPECT_EQ(after->LookBack(A("10.0.0.6")).first, "three");

  // A position outside the new range is not taken over.
  auto other = MemoryPool("10.1.0.0/16");
  other->CloneFrom(*old);
  EXPECT_EQ(other->Lookup("d.example"), A("10.1.0.4"));
}

// The memory store as it was first written, over the general LRU cache: the model the
// pool's own store must follow step for step (recency, eviction, both directions).
class ModelStore final : public store {
 public:
  explicit ModelStore(int64_t size) : ip_(lru::WithSize(size)), host_(lru::WithSize(size)) {}
  void CloneTo(store&) override {}
  void DelByIP(const netip::Addr& ip) override {
    auto [host, ok] = host_.Get(Bytes(ip));
    if (ok) ip_.Delete(host);
    host_.Delete(Bytes(ip));
  }
  bool Exist(const netip::Addr& ip) override { return host_.Exist(Bytes(ip)); }
  Error FlushFakeIP() override {
    ip_.Clear();
    host_.Clear();
    return {};
  }
  // A hit refreshes the entry in both caches, so their eviction orders stay aligned. The pool's
  // memory store may queue this touch and apply it later, yet must evict the same entries.
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override {
    auto r = ip_.Get(host);
    if (r.second) (void)host_.Get(Bytes(r.first));
    return r;
  }
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override {
    auto r = host_.Get(Bytes(ip));
    if (r.second) (void)ip_.Get(r.first);
    return r;
  }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { ip_.Set(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { host_.Set(Bytes(ip), host); }

 private:
  static std::string Bytes(const netip::Addr& ip) {
    auto b = ip.AsSlice();
    return std::string(b.begin(), b.end());
  }
  lru::LruCache<std::string, netip::Addr> ip_;
  lru::LruCache<std::string, std::string> host_;
};

TEST(PoolTest, MemoryStoreFollowsTheLruModelStepForStep) {
  // Small ranges and sizes so that cycling and both caches' evictions happen often;
  // names in mixed case so the case folding is exercised on both sides.
  for (auto [prefix, size] : {std::pair{"10.0.0.0/28", int64_t{5}}, std::pair{"10.0.0.0/29", int64_t{0}},
                              std::pair{"fd00::/124", int64_t{3}}, std::pair{"10.0.0.0/24", int64_t{8}}}) {
    auto mine = MemoryPool(prefix, size);
    auto model = Pool::NewWithStore(P(prefix), std::make_unique<ModelStore>(size));
    ASSERT_TRUE(model.ok());
    // Seeds depend only on the size (5 gives 162, 0 gives 7), so a failing step can be reproduced.
    std::mt19937 rng(size * 31 + 7);
    const std::vector<std::string> names = {"a.example", "B.example", "c.EXAMPLE", "d", "e.test", "F",
                                            "g.example", "h.example", "i", "j.test", "K.Test", "l"};
    for (int step = 0; step < 4000; ++step) {
      const std::string& name = names[rng() % names.size()];
      // Values 0 to 5 look up a name, 6 to 8 map an address back, and 9 tests existence. The last
      // two settle queued touches in the memory store, so runs of hits are cut at varying points.
      const auto op = rng() % 10;
      if (op < 6) {
        ASSERT_EQ(mine->Lookup(name), (*model)->Lookup(name)) << prefix << " step " << step << " " << name;
      } else {
        // Walks up to 19 addresses from the network address, which passes the end of a /29 or /28,
        // so addresses that were never given out are compared too.
        netip::Addr ip = mine->IPNet().Masked().GetAddr();
        for (uint32_t n = rng() % 20; n > 0; --n) ip = ip.Next();
        if (op < 9) {
          ASSERT_EQ(mine->LookBack(ip), (*model)->LookBack(ip)) << prefix << " step " << step;
        } else {
          ASSERT_EQ(mine->Exist(ip), (*model)->Exist(ip)) << prefix << " step " << step;
        }
      }
    }
  }
}

TEST(PoolTest, LongRunsOfHitsKeepTheLruOrder) {
  // Hundreds of hits on mapped names with no other operation between them (more than
  // the readers' queue holds), then new names that evict by that order.
  auto mine = MemoryPool("10.0.0.0/24", 6);
  auto model = Pool::NewWithStore(P("10.0.0.0/24"), std::make_unique<ModelStore>(6));
  ASSERT_TRUE(model.ok());
  const std::vector<std::string> hot = {"a", "b", "c", "d", "e", "f"};
  for (const auto& n : hot) ASSERT_EQ(mine->Lookup(n), (*model)->Lookup(n));
  std::mt19937 rng(5);
  for (int round = 0; round < 5; ++round) {
    // These hits can be answered under the shared lock, where touches are queued; the exclusive
    // path applies them once the queue is full. A touch lost or applied out of order would change
    // which names the next loop evicts.
    for (int i = 0; i < 300; ++i) {
      const std::string& n = hot[rng() % hot.size()];
      ASSERT_EQ(mine->Lookup(n), (*model)->Lookup(n)) << round << " " << i;
    }
    for (int i = 0; i < 3; ++i) {
      const std::string fresh = "new" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_EQ(mine->Lookup(fresh), (*model)->Lookup(fresh));
    }
    // An evicted name comes back with a new address, so equal answers show that both stores
    // evicted the same names. Looking up all six also fills the caches with them again for the
    // next round.
    for (const auto& n : hot) ASSERT_EQ(mine->Lookup(n), (*model)->Lookup(n)) << "after round " << round;
  }
}

TEST(PoolTest, ReadersSideBySideSeeOneMapping) {
  // Threads that look up the same few names (the read-only path) and new ones (the
  // allocating path) at once: every name keeps one address, and it maps back.
  auto pool = MemoryPool("198.18.0.0/16", 100000);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends only to its own element, so the lists
  // need no lock.
  std::vector<std::vector<std::pair<std::string, netip::Addr>>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string shared = "hot" + std::to_string(i % 3) + ".example";
        seen[t].emplace_back(shared, pool->Lookup(shared));
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(i) + ".example";
        seen[t].emplace_back(own, pool->Lookup(own));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, netip::Addr> first;
  for (const auto& list : seen) {
    for (const auto& [name, ip] : list) {
      auto [it, inserted] = first.emplace(name, ip);
      EXPECT_EQ(it->second, ip) << name;
    }
  }
  // Three shared names plus 2000 own names from each of four threads make 8003, well within the
  // range and the store size, so nothing is evicted and the reverse check below can cover every
  // name.
  EXPECT_EQ(first.size(), 3u + 4u * 2000u);
  for (const auto& [name, ip] : first) EXPECT_EQ(pool->LookBack(ip).first, name);
}

TEST_F(PersistentTest, ARestartKeepsMappingsAndPosition) {
  auto pool = Open("198.18.0.1/16");
  const auto a = pool->Lookup("a.example");
  const auto b = pool->Lookup("b.example");
  // A name spelled like the old state keys cannot disturb the saved position.
  pool->Lookup("key-offset-fake-ip");
  pool->StoreState();
  auto again = Open("198.18.0.1/16");
  EXPECT_EQ(again->Lookup("a.example"), a);
  EXPECT_EQ(again->LookBack(b).first, "b.example");
  // The three names took .4, .5 and .6. The saved position .6 is read from the NUL-prefixed key,
  // which is tried before the legacy spelling, so the next name gets .7.
  EXPECT_EQ(again->Lookup("c.example"), A("198.18.0.7"));
}

TEST_F(PersistentTest, RangeChangeAndMissingStateFlush) {
  {
    auto pool = Open("198.18.0.1/16");
    pool->Lookup("a.example");
    pool->StoreState();
  }
  auto moved = Open("10.10.0.0/16");
  EXPECT_EQ(moved->Lookup("a.example"), A("10.10.0.4"));
  // The position is present without StoreState because the save counter starts at 63, so a pool's
  // first new name records it.
  EXPECT_EQ(last_->Size(), 3u);  // the old mapping and position gone; the new pair and position
  // Mappings but no saved position: discarded at start.
  last_->Erase(kOffsetKey);
  // With no position under either key, restoring checks whether the first address is mapped; .4
  // is, so the store is flushed.
  auto without = Open("10.10.0.0/16");
  EXPECT_FALSE(without->Exist(A("10.10.0.4")));
}

TEST_F(PersistentTest, APoolThatEndsWithoutItsShutdownStillContinues) {
  {
    auto pool = Open("198.18.0.1/16");
    EXPECT_EQ(pool->Lookup("a.example"), A("198.18.0.4"));
    EXPECT_EQ(pool->Lookup("b.example"), A("198.18.0.5"));
  }  // no StoreState: a process killed before its shutdown
  // Only .4 was recorded, since the second name does not trigger a save. Restoring steps from .4
  // past the mapped .5 and stops at the free .6, which "c.example" then receives.
  auto again = Open("198.18.0.1/16");
  EXPECT_EQ(again->Lookup("b.example"), A("198.18.0.5"));
  EXPECT_EQ(again->Lookup("c.example"), A("198.18.0.6"));
}

TEST_F(PersistentTest, LegacyStateKeysAreStillRead) {
  {
    FileStore old(path_);
    old.PutByIP(A("198.18.0.4"), "a.example");
    old.PutByHost("a.example", A("198.18.0.4"));
    old.PutByHost(kLegacyOffsetKey, A("198.18.0.4"));
  }
  // The NUL-prefixed key is absent here, so the position .4 comes from the legacy key.
  auto pool = Open("198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.example"), A("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.example"), A("198.18.0.5"));
}

TEST_F(PersistentTest, WithoutACacheFileTheMappingStaysInMemory) {
  SetCacheFileOpener([](bool) -> Result<std::shared_ptr<FakeIpStore>> { return Error::New("open cache.db: denied"); });
  auto p = Pool::New(P("198.18.0.1/16"), 1000, true);
  ASSERT_TRUE(p.ok());
  // The failed opener costs persistence, not the pool: New logs a warning and uses a memory store.
  EXPECT_FALSE((*p)->Persistent());
  const auto a = (*p)->Lookup("a.example");
  EXPECT_EQ((*p)->Lookup("a.example"), a);
}

class Suffix : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

bool Skipped(const Skipper& s, std::string host) { return runtime::RunSync(s.ShouldSkipped(std::move(host))); }

TEST(SkipperTest, ModesAndRules) {
  Skipper white{{}, {}, FilterMode::Whitelist};
  // With no rules and an empty list nothing is listed, and whitelist mode skips whatever is not
  // listed.
  EXPECT_TRUE(Skipped(white, "any.example"));
  Skipper black{{}, {}, FilterMode::Blacklist};
  EXPECT_FALSE(Skipped(black, "any.example"));
  Skipper listed{{}, {std::make_shared<Suffix>(".lan")}, FilterMode::Blacklist};
  EXPECT_TRUE(Skipped(listed, "nas.lan"));
  EXPECT_FALSE(Skipped(listed, "a.example"));
  listed.Mode = FilterMode::Whitelist;
  EXPECT_FALSE(Skipped(listed, "nas.lan"));
  EXPECT_TRUE(Skipped(listed, "a.example"));

  Skipper rules;
  rules.Mode = FilterMode::Rule;
  for (auto [kw, payload, target] : {std::tuple{"DOMAIN", "x.example", "fake-ip"},
                                     std::tuple{"DOMAIN-SUFFIX", "example", "real-ip"}}) {
    auto r = rules::ParseRule(kw, payload, target, {}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    rules.Rules.push_back(*r);
  }
  // "x.example" fits both rules, but the first one's target is not "real-ip", so the name keeps
  // its fake address. A name that matches no rule is not skipped either.
  EXPECT_FALSE(Skipped(rules, "x.example"));  // the first match decides
  EXPECT_TRUE(Skipped(rules, "y.example"));
  EXPECT_FALSE(Skipped(rules, "other.test"));
}

}  // namespace
}  // namespace core::fakeip
