/*
 * Exercises the cache file through its public calls on a real LMDB file in a temporary directory.
 * The fixture hands out lazily opened CacheFile objects; tests write through them, call Drain to
 * have the writes committed, then read back through the same object or a reopened one. Log lines
 * are captured around a call to check repairs, refusals and evictions that leave no other trace.
 * Two storage tests first plant raw records with LMDB itself, which must have let go of the file
 * before a CacheFile opens it.
 */
#include "core/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <lmdb.h>

#include "core/common/runtime/runtime.h"
#include "core/component/profile/profile.h"
#include "core/log/log.h"
#include "tests/support/log_capture.h"

namespace core::cachefile {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory. StoreSelected is a global that one test switches off, so SetUp
// puts it back to true.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/cachefile_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/cache.db";
    profile::StoreSelected = true;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the object only; the database appears on first use, so tests that need it open call
  // IsOpen or another method. The path is copied into the callback, which then does not depend on
  // the fixture.
  CacheFilePtr Open() {
    std::string p = path_;
    return std::make_shared<CacheFile>([p] { return p; });
  }
  template <class F>
  std::vector<std::string> Logged(F fn) {
    return testsupport::CaptureLogs(std::move(fn));
  }
  // Blocks until the storage write has finished, so that a read or a log check may follow
  // directly.
  static void Store(CacheFile& c, const std::string& key, std::vector<uint8_t> payload) {
    runtime::RunSync(c.SetStorage(key, std::move(payload)));
  }
  std::string dir_, path_;
};

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST_F(CacheFileTest, CreatedOnFirstUseWithPrivateModesAndReopened) {
  {
    auto c = Open();
    EXPECT_FALSE(fs::exists(path_));  // nothing before the first use
    c->SetSelected("g", "m");
    c->SetSubscriptionInfo("p", "upload=1");
    c->Drain();
    // LMDB keeps its lock table in a second file beside the database, so both must be closed to
    // other users.
    for (const std::string& f : {path_, path_ + "-lock"}) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  auto again = Open();
  EXPECT_EQ(again->SelectedMap(), (std::map<std::string, std::string>{{"g", "m"}}));
  EXPECT_EQ(again->GetSubscriptionInfo("p"), "upload=1");
}

TEST_F(CacheFileTest, InvalidFilesAreReplacedWithTheInfoLine) {
  // A valid file to cut short.
  {
    auto c = Open();
    // 200 values of 500 bytes make at least 100000 bytes. Half of that still holds LMDB's two
    // leading meta pages (8192 bytes with 4 KiB pages), so the truncated case has an intact header
    // but lacks later pages.
    for (int i = 0; i < 200; ++i) c->SetSubscriptionInfo("p" + std::to_string(i), std::string(500, 'x'));
    c->Drain();
  }
  std::string valid;
  {
    std::ifstream in(path_, std::ios::binary);
    valid.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(valid.size(), 16384u);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(9000, '\x5a')},
      {"empty", ""},
      {"sqlite", std::string("SQLite format 3\0", 16) + std::string(4080, '\0')},
      {"truncated", valid.substr(0, valid.size() / 2)},
  };
  for (const auto& c : cases) {
    fs::remove(path_ + "-lock");
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    CacheFilePtr file;
    auto lines = Logged([&] {
      file = Open();
      // IsOpen triggers the opening, and so the replacement, while the log is being captured.
      EXPECT_TRUE(file->IsOpen()) << c.name;
    });
    EXPECT_TRUE(Has(lines, "[CacheFile] remove invalid cache file and create new one")) << c.name;
    file->SetSubscriptionInfo("p", "fresh");
    file->Drain();
    EXPECT_EQ(file->GetSubscriptionInfo("p"), "fresh") << c.name;
  }
}

TEST_F(CacheFileTest, SecondOpenerGivesUpAfterASecond) {
  auto first = Open();
  // Open alone takes nothing, so this call makes the first object hold the file before the second
  // tries.
  ASSERT_TRUE(first->IsOpen());
  first->SetSelected("g", "a");
  first->Drain();
  CacheFilePtr second;
  const auto start = std::chrono::steady_clock::now();
  auto lines = Logged([&] {
    second = Open();
    EXPECT_FALSE(second->IsOpen());
  });
  // The bound is 900 ms rather than a full second to leave some slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(Has(lines, "[CacheFile] can't open cache file: timeout"));
  EXPECT_FALSE(second->SelectedMap().has_value());
  second->SetSelected("g", "b");  // dropped
  EXPECT_EQ(first->SelectedMap()->at("g"), "a");
  EXPECT_FALSE(second->FakeIpStore()->FlushFakeIP());
}

TEST_F(CacheFileTest, SelectedMapEmptyAbsentAndSwitchedOff) {
  auto c = Open();
  ASSERT_TRUE(c->SelectedMap().has_value());
  EXPECT_TRUE(c->SelectedMap()->empty());
  // The switch covers both directions: the map reads as absent, not empty, and the choice set
  // meanwhile is dropped, so the map is still empty once the switch is back on.
  profile::StoreSelected = false;
  EXPECT_FALSE(c->SelectedMap().has_value());
  c->SetSelected("g", "m");
  profile::StoreSelected = true;
  EXPECT_TRUE(c->SelectedMap()->empty());
  c->SetSelected("g", "");  // an empty choice is a choice
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"g", ""}}));
}

TEST_F(CacheFileTest, WritesAreReadBeforeTheirCommitAndRefusedKeysLoseOnlyThemselves) {
  auto c = Open();
  auto lines = Logged([&] {
    // An empty key and one of 600 bytes, over LMDB's default limit of 511, are refused; the
    // thousand writes below must still go through.
    c->SetSubscriptionInfo("", "x");
    c->SetSubscriptionInfo(std::string(600, 'k'), "x");
  });
  EXPECT_TRUE(Has(lines, "[CacheFile] write cache to " + path_ + " failed:"));
  auto store = c->FakeIpStore();
  for (int i = 0; i < 1000; ++i) {
    const auto ip = netip::Addr::From4({198, 18, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    store->PutByIP(ip, "h" + std::to_string(i));
    store->PutByHost("h" + std::to_string(i), ip);
    ASSERT_EQ(store->GetByHost("h" + std::to_string(i)).first, ip);  // seen at once
  }
  c->Drain();
  // The last address is i = 999 = 3 * 256 + 231, hence the octets 3 and 231.
  EXPECT_EQ(store->GetByIP(netip::Addr::From4({198, 18, 3, 231})).first, "h999");
  // A URL over the key limit keeps its validator under a digest.
  EtagWithHash v;
  v.ETag = "W/\"1\"";
  const std::string longUrl = "http://127.0.0.1/" + std::string(900, 'a');
  c->SetETagWithHash(longUrl, v);
  c->Drain();
  EXPECT_EQ(c->GetETagWithHash(longUrl).ETag, "W/\"1\"");
  // One more character must give another key; cutting long URLs to the limit would return the
  // first one's tag here.
  EXPECT_EQ(c->GetETagWithHash(longUrl + "b").ETag, "");
}

TEST_F(CacheFileTest, FakeIpDelByIPAndFlush) {
  auto c = Open();
  auto v4 = c->FakeIpStore();
  auto v6 = c->FakeIpStore6();
  // False is expected both here, with nothing stored, and from the later flush that does remove
  // entries, so the result does not tell whether anything was there.
  EXPECT_FALSE(v6->FlushFakeIP());  // nothing stored yet
  const auto a = netip::Addr::From4({198, 18, 0, 4});
  const auto b = netip::Addr::From4({198, 18, 0, 5});
  v4->PutByIP(a, "a.example");
  v4->PutByHost("a.example", a);
  v4->PutByIP(b, "");  // an address whose name is empty
  v4->PutByHost("keep.example", b);
  v4->DelByIP(a);
  // The name stored under b is empty, so there is no host entry to follow, and keep.example stays
  // although it maps to b.
  v4->DelByIP(b);
  EXPECT_FALSE(v4->GetByHost("a.example").second);
  EXPECT_FALSE(v4->GetByIP(a).second);
  EXPECT_FALSE(v4->GetByIP(b).second);
  EXPECT_TRUE(v4->GetByHost("keep.example").second);  // only the address key went
  c->Drain();
  EXPECT_TRUE(v4->GetByHost("keep.example").second);
  v6->PutByHost("six.example", *netip::ParseAddr("fc00::5"));
  EXPECT_FALSE(v4->FlushFakeIP());
  EXPECT_FALSE(v4->GetByHost("keep.example").second);
  EXPECT_TRUE(v6->GetByHost("six.example").second);  // the other family's bucket stays
  // A value of another length is no address.
  v4->PutByIP(a, "abc");
  // The host is the four raw bytes of address a (0xc6 is 198, 0x12 is 18), so a lookup that
  // reaches the entry just put under a finds three bytes, too few for an address. The explicit
  // length keeps the zero byte in the name.
  EXPECT_FALSE(v4->GetByHost(std::string("\xc6\x12\x00\x04", 4)).second);
}

TEST_F(CacheFileTest, StorageBounds) {
  auto c = Open();
  const struct {
    size_t keyLen, payloadLen;
    bool stored;
    const char* warning;
  } cases[] = {
      {64, 10, true, nullptr},
      {65, 10, false, "key exceeds 64 bytes"},
      {3, kStoragePayloadMax, true, nullptr},
      {4, kStoragePayloadMax + 1, false, "payload exceeds 1048576 bytes"},
  };
  // Both limits are inclusive. The key lengths differ so that no case sees another's entry, and
  // each result is read before the next store, which may evict it.
  for (const auto& tc : cases) {
    const std::string key(tc.keyLen, 'k');
    auto lines = Logged([&] { Store(*c, key, std::vector<uint8_t>(tc.payloadLen, 'x')); });
    EXPECT_EQ(c->GetStorage(key).has_value(), tc.stored) << tc.keyLen << "/" << tc.payloadLen;
    if (tc.warning) {
      EXPECT_TRUE(Has(lines, tc.warning)) << tc.warning;
    }
  }
}

TEST_F(CacheFileTest, StorageEvictsOldestFirst) {
  auto c = Open();
  // Ten small entries, then a full-size payload under one of them: all others leave.
  for (int i = 0; i < 10; ++i) Store(*c, "s" + std::to_string(i), {1});
  // The old s3 is replaced, not counted beside the new one. The other nine go in the order they
  // were written, s0 first.
  auto lines = Logged([&] { Store(*c, "s3", std::vector<uint8_t>(kStoragePayloadMax, 2)); });
  EXPECT_TRUE(Has(lines, "[CacheFile] evict storage entry s0 to make room for s3"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(c->GetStorage("s" + std::to_string(i)).has_value(), i == 3) << i;
  EXPECT_EQ(c->GetStorage("s3")->size(), kStoragePayloadMax);
}

// Writes raw values into a bucket of a closed file, as another program (or damage) would.
void RawPut(const std::string& path, const char* bucket, const std::vector<std::pair<std::string, std::string>>& kv) {
  // An ASSERT here returns from this helper only, and the calling test goes on. The number of
  // named databases has to be set before the environment is opened, and MDB_NOSUBDIR makes the
  // path the data file itself.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 8);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, bucket, MDB_CREATE, &dbi), 0);
  for (const auto& [k, v] : kv) {
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val{v.size(), const_cast<char*>(v.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  // Closing releases the file, so that a CacheFile can open it next.
  mdb_env_close(env);
}

TEST_F(CacheFileTest, StorageCountLimitEvictsExactlyTheOldestInKeyOrder) {
  // 16384 one-byte entries of one time: the new key evicts the first in key order.
  std::vector<std::pair<std::string, std::string>> kv;
  const std::string rec = EncodeStorageData(StorageData{std::vector<uint8_t>{1}, clock::WallTime(std::chrono::seconds(100))});
  for (size_t i = 0; i < kStorageEntriesMax; ++i) {
    char key[16];
    // Keys go in from e16383 down to e00000, so the entry evicted is the last one inserted; only
    // key order can pick it among equal times. Zero padding makes byte order match number order.
    std::snprintf(key, sizeof key, "e%05zu", kStorageEntriesMax - 1 - i);
    kv.push_back({key, rec});
  }
  RawPut(path_, "storage", kv);
  auto c = Open();
  auto lines = Logged([&] { Store(*c, "newest", {1}); });
  EXPECT_TRUE(Has(lines, "[CacheFile] evict storage entry e00000 to make room for newest"));
  EXPECT_FALSE(Has(lines, "evict storage entry e00001"));
  EXPECT_FALSE(c->GetStorage("e00000").has_value());
  EXPECT_TRUE(c->GetStorage("e00001").has_value());
  EXPECT_TRUE(c->GetStorage("newest").has_value());
}

TEST_F(CacheFileTest, CorruptStorageEntriesGoOnReadAndOnWrite) {
  // 0x01 is no map header, so bad1 fails at its first byte; bad2 announces one entry and ends
  // after the key. The literal is split because the D of Data would otherwise be read as part of
  // the hex escape.
  RawPut(path_, "storage", {{"bad1", "\x01junk"}, {"bad2", "\x81\xa4" "Data"}});
  auto c = Open();
  auto lines = Logged([&] { EXPECT_FALSE(c->GetStorage("bad1").has_value()); });
  EXPECT_TRUE(Has(lines, "[CacheFile] read cache for key bad1 failed:"));
  // Storing another key goes through the existing entries, which is where bad2 is found without
  // being read by name.
  lines = Logged([&] { Store(*c, "theme", {'{', '}'}); });
  EXPECT_TRUE(Has(lines, "[CacheFile] drop corrupted storage entry bad2:"));
  // Drain commits the removals and Close gives up the file, so the reopened object shows what is
  // really on disk.
  c->Drain();
  c->Close();
  auto again = Open();
  lines = Logged([&] {
    EXPECT_FALSE(again->GetStorage("bad1").has_value());
    EXPECT_FALSE(again->GetStorage("bad2").has_value());
  });
  EXPECT_FALSE(Has(lines, "failed"));  // both are gone, not just hidden
  EXPECT_EQ(again->GetStorage("theme"), (std::vector<uint8_t>{'{', '}'}));
}

}  // namespace
}  // namespace core::cachefile
