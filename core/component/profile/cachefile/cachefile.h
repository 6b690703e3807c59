// The core's one persistent file, "cache.db" in the home folder: an LMDB file with one
// named database per bucket ("selected", "fakeip", "fakeip6", "etag",
// "subscriptioninfo", "storage").
//
// The file is opened on the first use of any operation. When it cannot be opened every
// operation does nothing: reads find nothing, writes are dropped. Writes never wait for
// the disk: they queue to the file's one writer thread, which commits what has queued
// as one transaction; until then reads see them through an in-memory overlay. Only
// `SetStorage` and `FlushFakeIP` wait for their commit, and `Drain` for all of them.
//
//   auto cache = std::make_shared<cachefile::CacheFile>([] { return home + "/cache.db"; });
//   cache->SetSelected("proxy", "node-1");
//   auto choices = cache->SelectedMap();   // {"proxy": "node-1"}
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/common/network/conn.h"
#include "core/component/fakeip/store.h"
#include "core/component/profile/cachefile/msgpack.h"
#include "core/component/resource/vehicle.h"

struct MDB_env;
struct MDB_txn;

namespace core::cachefile {

enum class Bucket : int { Selected, FakeIP, FakeIP6, ETag, SubscriptionInfo, Storage };
constexpr int kBuckets = 6;

// The storage bucket's bounds.
constexpr size_t kStorageKeyMax = 64;
constexpr size_t kStoragePayloadMax = 1048576;
constexpr size_t kStorageEntriesMax = 16384;

class CacheFile final : public resource::ETagStore, public std::enable_shared_from_this<CacheFile> {
 public:
  // The file's path is asked for at the first use.
  explicit CacheFile(std::function<std::string()> path);
  ~CacheFile() override;
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Opens the file when this is the first use; whether it is open.
  bool IsOpen();
  const std::string& Path();

  void SetSelected(const std::string& group, const std::string& selected);
  // Every stored choice; absent when storing selections is off or the file is not open.
  std::optional<std::map<std::string, std::string>> SelectedMap();

  void SetETagWithHash(const std::string& url, const EtagWithHash& v) override;
  // The stored record (the fields that decode, for a damaged one); empty when missing.
  EtagWithHash GetETagWithHash(const std::string& url) override;

  void SetSubscriptionInfo(const std::string& provider, const std::string& info);
  std::string GetSubscriptionInfo(const std::string& provider);

  // The stored payload; nothing when missing or damaged (a damaged entry is removed).
  std::optional<std::vector<uint8_t>> GetStorage(const std::string& key);
  // Stores the payload with the current time, evicting the oldest other entries while
  // the bucket would exceed 16384 entries or 1048576 payload bytes; returns once the
  // write is committed (or skipped).
  network::awaitable<void> SetStorage(std::string key, std::vector<uint8_t> payload);
  void DeleteStorage(const std::string& key);

  // The fake-IP views on "fakeip" and "fakeip6", one each: a view keeps the bucket in
  // memory too, so a lookup of a mapped name never reads the file.
  std::shared_ptr<fakeip::FakeIpStore> FakeIpStore();
  std::shared_ptr<fakeip::FakeIpStore> FakeIpStore6();

  // Returns once every write queued before the call is committed.
  void Drain();
  // Drains the writer and closes the file; later operations do nothing.
  Error Close();

  // The key an "etag" record of this URL is stored under: the URL, or for one longer
  // than the file's key limit a digest of it (no URL starts with a NUL byte).
  static std::string ETagKey(const std::string& url);

 private:
  friend class FakeIpView;
  using TxnFn = std::function<int(MDB_txn*)>;
  // A put (value set), a delete (no value) or, with run set, a function of the
  // transaction.
  struct Op {
    unsigned int dbi = 0;
    std::string key;
    std::optional<std::string> value;
    TxnFn run;
    uint64_t seq = 0;
    bool isDelete = false;
    std::function<void(int)> done;  // after the commit, with its result
  };
  struct Pending {
    std::optional<std::string> value;  // nullopt: deleted
    uint64_t seq = 0;
  };

  void initCache();
  int openEnv();
  void closeEnv();
  void writerLoop();
  int runBatch(std::deque<Op>& ops);
  // Validates the key, records the overlay entries, queues the operation. False when
  // the file is not open or the key is refused (logged).
  bool enqueue(Bucket b, const std::vector<std::pair<std::string, std::optional<std::string>>>& overlay,
               Op op, bool drop = false);
  // A put or delete of a bucket whose reader keeps its own copy (no overlay entry).
  void enqueueMirrored(Bucket b, std::string key, std::optional<std::string> value);
  static int Run(Op& op, MDB_txn* txn);
  bool checkKey(const std::string& key, bool isDelete);
  void put(Bucket b, std::string key, std::string value);
  void del(Bucket b, std::string key, bool isDelete = false);
  Error dropAndWait(Bucket b);
  std::optional<std::string> read(Bucket b, const std::string& key);
  // Each entry of the bucket as the reader sees it (overlay included).
  std::map<std::string, std::string> readAll(Bucket b);
  MDB_txn* beginRead();
  void endRead(MDB_txn* txn);
  int storageWrite(MDB_txn* txn, const std::string& key, const std::string& encoded, size_t payloadLen);
  void awaitCommit(Op op, std::function<void(int)> done);

  std::function<std::string()> pathFn_;
  std::once_flag once_;
  std::string path_;
  MDB_env* env_ = nullptr;
  std::array<unsigned int, kBuckets> dbi_{};
  int lockFd_ = -1;
  size_t maxKey_ = 511;

  std::mutex readMu_;
  std::vector<MDB_txn*> readPool_;  // reset read transactions, renewed for the next read

  std::shared_mutex overlayMu_;
  std::array<std::unordered_map<std::string, Pending>, kBuckets> overlay_;
  std::array<uint64_t, kBuckets> dropSeq_{};

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::condition_variable drainedCv_;
  std::deque<Op> queue_;
  uint64_t nextSeq_ = 0;
  uint64_t committedSeq_ = 0;
  bool stop_ = false;
  std::atomic<bool> closed_{false};
  std::thread writer_;
  bool writerIdle_ = false;
  bool writerDone_ = false;

  std::mutex viewsMu_;
  std::array<std::shared_ptr<fakeip::FakeIpStore>, 2> views_;  // "fakeip", "fakeip6"
};

using CacheFilePtr = std::shared_ptr<CacheFile>;

// The process's cache file, installed once by the composition root; before that (and
// in a process that installs none) one that is never opened.
CacheFile& Cache();
void SetCache(CacheFilePtr cache);

}  // namespace core::cachefile
