/*
 * Stores key-value buckets in one LMDB file, with each write numbered, queued and committed in
 * batches by a single thread. A put, delete or drop enters the queue and, unless a fake-IP view
 * keeps its own copy, the overlay; writerLoop commits through runBatch and then prunes what it has
 * handled. Since read tries the overlay before the file, pruning must follow the commit. IsOpen
 * has to run before env_, dbi_ or maxKey_ is used, and locks nest in the order view, queue,
 * overlay. Close stops the queue, joins the writer, then closes the environment.
 */
#include "core/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>

#include "core/common/runtime/sync.h"
#include "core/common/utils/hash.h"
#include "core/component/profile/profile.h"
#include "core/log/log.h"

namespace core::cachefile {

namespace {

// Indexed by the Bucket enum's value, so the order must match the enum: openEnv keeps the handle
// of name i in dbi_[i].
constexpr const char* kBucketNames[kBuckets] = {"selected", "fakeip", "fakeip6", "etag", "subscriptioninfo",
                                               "storage"};
// Sparse: only the pages in use take room on disk.
constexpr size_t kMapSize = size_t{1} << 30;
constexpr auto kLockWait = std::chrono::seconds(1);

// Points at the string's own bytes, so the string must outlive the LMDB call. Str copies, because
// LMDB's pointers hold only until the transaction writes or ends.
MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string Str(const MDB_val& v) { return std::string(static_cast<const char*>(v.mv_data), v.mv_size); }
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string AddrKey(const netip::Addr& ip) {
  const auto b = ip.AsSlice();
  return std::string(b.begin(), b.end());
}

// Not a store file of this version: replaced by a fresh one.
bool Invalid(int rc) {
  // Other codes, such as a permission or memory error, say nothing about the contents, so
  // initCache then leaves the file as it is.
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND ||
         rc == MDB_INCOMPATIBLE;
}

std::string MdbText(int rc) { return mdb_strerror(rc); }

std::mutex cacheMu;
CacheFilePtr& Installed() {
  static CacheFilePtr cache;
  return cache;
}

}  // namespace

// ---- the fake-IP view ----

class FakeIpView final : public fakeip::FakeIpStore {
 public:
  // Made by the file, which holds it: the view holds the file weakly.
  FakeIpView(const std::shared_ptr<CacheFile>& file, Bucket b) : file_(file), b_(b), open_(file->IsOpen()) {
    // A view made over a file that isn't open stays empty for good: open_ never changes, and Put
    // returns before it touches the map.
    if (!open_) return;
    for (auto& [k, v] : file->readAll(b_)) kv_.emplace(k, std::move(v));
  }

  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override {
    std::shared_lock l(mu_);
    auto it = kv_.find(host);
    // An empty value, which PutByHost stores for an invalid address, fails the length test and
    // reads as no mapping.
    if (it == kv_.end() || (it->second.size() != 4 && it->second.size() != 16)) return {netip::Addr(), false};
    return {netip::Addr::FromSlice(Span(it->second)), true};
  }
  void PutByHost(const std::string& host, const netip::Addr& ip) override {
    Put(host, ip.IsValid() ? AddrKey(ip) : std::string());
  }
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override {
    std::shared_lock l(mu_);
    auto it = kv_.find(AddrKey(ip));
    if (it == kv_.end()) return {std::string(), false};
    return {it->second, true};
  }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { Put(AddrKey(ip), host); }
  void DelByIP(const netip::Addr& ip) override {
    auto file = file_.lock();
    if (!open_ || !file) return;
    std::string key = AddrKey(ip);
    std::unique_lock l(mu_);
    auto it = kv_.find(key);
    if (it != kv_.end()) {
      // Both directions go, since the address entry's value is the host entry's key. The second
      // erase is by key because the first could have removed the same node if the two keys were
      // equal.
      if (!it->second.empty()) kv_.erase(std::string(it->second));
      kv_.erase(key);
    }
    const unsigned int dbi = file->dbi_[static_cast<int>(b_)];
    CacheFile::Op op;
    // The host is looked up again in the file, inside the transaction, so the pair leaves
    // together. A missing half counts as done, since an error would abort the whole batch.
    op.run = [dbi, key](MDB_txn* txn) {
      MDB_val k = Val(key), v{};
      int rc = mdb_get(txn, dbi, &k, &v);
      if (rc == MDB_NOTFOUND) return 0;
      if (rc != 0) return rc;
      const std::string stored = Str(v);
      rc = mdb_del(txn, dbi, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
      if (stored.empty()) return 0;
      MDB_val hk = Val(stored);
      rc = mdb_del(txn, dbi, &hk, nullptr);
      return rc == MDB_NOTFOUND ? 0 : rc;
    };
    file->enqueue(b_, {}, std::move(op));
  }
  Error FlushFakeIP() override {
    auto file = file_.lock();
    if (!open_ || !file) return {};
    {
      std::unique_lock l(mu_);
      kv_.clear();
    }
    return file->dropAndWait(b_);
  }

 private:
  void Put(std::string key, std::string value) {
    auto file = file_.lock();
    // The key is checked before the map changes, so a refused key alters neither memory nor file.
    if (!open_ || !file || !file->checkKey(key, false)) return;
    std::unique_lock l(mu_);
    kv_[key] = value;
    // Queued under the view's lock, so the file gets the writes in the view's order.
    file->enqueueMirrored(b_, std::move(key), std::move(value));
  }

  std::weak_ptr<CacheFile> file_;
  Bucket b_;
  const bool open_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> kv_;
};

// ---- opening ----

CacheFile::CacheFile(std::function<std::string()> path) : pathFn_(std::move(path)) {}

CacheFile::~CacheFile() { (void)Close(); }

bool CacheFile::IsOpen() {
  // Callers that race on the first use wait here until initCache returns. It runs once, so a
  // failed open is not tried again.
  std::call_once(once_, [this] { initCache(); });
  return env_ != nullptr && !closed_;
}

const std::string& CacheFile::Path() {
  (void)IsOpen();
  return path_;
}

void CacheFile::initCache() {
  path_ = pathFn_ ? pathFn_() : std::string();
  if (path_.empty()) return;
  struct stat st {};
  // Taken before open creates the file. A new file and an empty one left from earlier both have
  // size 0 after that, but only the second is treated as invalid.
  const bool existed = ::stat(path_.c_str(), &st) == 0;
  // Held for the life of the process: a second core on the same home folder gives up
  // after a second rather than sharing the file.
  lockFd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    log::Warnln("[CacheFile] can't open cache file: %s", Sprintf("open %s: %s", path_, ErrnoText(errno)));
    return;
  }
  (void)::fchmod(lockFd_, 0600);
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // Tries every 20 ms, so about 50 times in the one-second wait. Only a lock held elsewhere or a
  // signal leads to another try.
  while (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      log::Warnln("[CacheFile] can't open cache file: %s", ErrnoText(errno));
      ::close(lockFd_);
      lockFd_ = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::Warnln("[CacheFile] can't open cache file: %s", "timeout");
      ::close(lockFd_);
      lockFd_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An empty file that was there before is no store file either.
  int rc = existed && st.st_size == 0 ? MDB_INVALID : openEnv();
  if (Invalid(rc)) {
    // The file is emptied in place (its lock stays with it) and its lock file removed;
    // LMDB then lays out a new file.
    Error removeErr;
    if (::ftruncate(lockFd_, 0) != 0) {
      removeErr = Errorf("truncate %s: %s", path_, ErrnoText(errno));
    } else if (::unlink((path_ + "-lock").c_str()) != 0 && errno != ENOENT) {
      removeErr = Errorf("remove %s-lock: %s", path_, ErrnoText(errno));
    }
    if (removeErr) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s", removeErr.Text());
      log::Warnln("[CacheFile] can't open cache file: %s", removeErr.Text());
      return;
    }
    log::Infoln("[CacheFile] remove invalid cache file and create new one");
    rc = openEnv();
  }
  if (rc != 0) {
    log::Warnln("[CacheFile] can't open cache file: %s", MdbText(rc));
    return;
  }
  writer_ = std::thread([this] { writerLoop(); });
}

// Opens the environment and the bucket databases. Each failure leaves env_ null, which IsOpen
// reads as closed and which lets initCache call this a second time.
int CacheFile::openEnv() {
  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    return rc;
  }
  auto fail = [this](int code) {
    mdb_env_close(env_);
    env_ = nullptr;
    return code;
  };
  // The map size caps the store: a write that needs more than 1 GiB fails. LMDB accepts the
  // database and reader limits only before mdb_env_open.
  if ((rc = mdb_env_set_mapsize(env_, kMapSize)) != 0) return fail(rc);
  if ((rc = mdb_env_set_maxdbs(env_, kBuckets + 2)) != 0) return fail(rc);
  if ((rc = mdb_env_set_maxreaders(env_, 1024)) != 0) return fail(rc);
  // Read transactions end on whichever thread finishes them; data pages are synced at
  // each commit (the meta page with the next), so a crash loses at most the last commit.
  rc = mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0600);
  if (rc != 0) return fail(rc);
  // A file cut short would fault on the first read beyond its end.
  MDB_envinfo info{};
  MDB_stat stat{};
  struct stat st {};
  // Pages are numbered from 0, so a last page of 9 with 4096-byte pages needs (9 + 1) * 4096 =
  // 40960 bytes. A shorter file is reported as corrupted, which makes initCache replace it.
  if (mdb_env_info(env_, &info) == 0 && mdb_env_stat(env_, &stat) == 0 && ::fstat(lockFd_, &st) == 0 &&
      static_cast<uint64_t>(st.st_size) < (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize) {
    return fail(MDB_CORRUPTED);
  }
  // Frees reader slots left by processes that died; a stale slot keeps LMDB from reusing old
  // pages.
  int dead = 0;
  (void)mdb_reader_check(env_, &dead);
  maxKey_ = static_cast<size_t>(mdb_env_get_maxkeysize(env_));
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env_, nullptr, 0, &txn)) != 0) return fail(rc);
  for (int i = 0; i < kBuckets; ++i) {
    MDB_dbi dbi = 0;
    if ((rc = mdb_dbi_open(txn, kBucketNames[i], MDB_CREATE, &dbi)) != 0) {
      mdb_txn_abort(txn);
      return fail(rc);
    }
    dbi_[i] = dbi;
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return fail(rc);
  return 0;
}

// LMDB needs transactions ended before the environment closes, so the pool is emptied first. The
// file lock goes last, so another process can't take over while the environment is still open.
void CacheFile::closeEnv() {
  {
    std::lock_guard l(readMu_);
    for (MDB_txn* t : readPool_) mdb_txn_abort(t);
    readPool_.clear();
  }
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

Error CacheFile::Close() {
  std::call_once(once_, [] {});  // a file never used is not opened to be closed
  {
    // With stop_ set under the queue's lock, an operation is either queued before it and still
    // attempted, or refused. The writer leaves only on an empty queue, so joining it also finishes
    // the pending work.
    std::lock_guard l(queueMu_);
    if (closed_) return {};
    closed_ = true;
    stop_ = true;
  }
  queueCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  closeEnv();
  return {};
}

// ---- the writer ----

bool CacheFile::checkKey(const std::string& key, bool isDelete) {
  // LMDB rejects empty and overlong keys itself, but in the writer that would abort the whole
  // batch, so they are stopped here.
  if (!key.empty() && key.size() <= maxKey_) return true;
  log::Warnln(isDelete ? "[CacheFile] delete cache from %s failed: %s" : "[CacheFile] write cache to %s failed: %s",
              path_, MdbText(MDB_BAD_VALSIZE));
  return false;
}

bool CacheFile::enqueue(Bucket b, const std::vector<std::pair<std::string, std::optional<std::string>>>& overlay,
                        Op op, bool drop) {
  if (!IsOpen()) return false;
  for (const auto& [k, v] : overlay)
    if (!checkKey(k, op.isDelete)) return false;
  {
    // The number, the overlay entry and the place in the queue are given under one lock, so their
    // orders agree and readers see the newest write to a key.
    std::lock_guard q(queueMu_);
    if (stop_) return false;
    op.seq = ++nextSeq_;
    {
      std::unique_lock o(overlayMu_);
      auto& pending = overlay_[static_cast<int>(b)];
      // Earlier pending entries are void once the bucket is to be emptied. dropSeq_ hides the
      // file's old contents from read until the writer has handled the drop, while entries queued
      // later still show.
      if (drop) {
        pending.clear();
        dropSeq_[static_cast<int>(b)] = op.seq;
      }
      for (const auto& [k, v] : overlay) pending[k] = Pending{v, op.seq};
    }
    queue_.push_back(std::move(op));
  }
  queueCv_.notify_one();
  return true;
}

void CacheFile::put(Bucket b, std::string key, std::string value) {
  if (!IsOpen()) return;
  Op op;
  op.dbi = dbi_[static_cast<int>(b)];
  op.key = key;
  op.value = value;
  enqueue(b, {{std::move(key), std::move(value)}}, std::move(op));
}

// The unset value is what makes this a delete; isDelete only picks the wording of a failure's log
// line.
void CacheFile::del(Bucket b, std::string key, bool isDelete) {
  if (!IsOpen()) return;
  Op op;
  op.dbi = dbi_[static_cast<int>(b)];
  op.key = key;
  op.isDelete = isDelete;
  enqueue(b, {{std::move(key), std::nullopt}}, std::move(op));
}

Error CacheFile::dropAndWait(Bucket b) {
  if (!IsOpen()) return {};
  const unsigned int dbi = dbi_[static_cast<int>(b)];
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> done = result->get_future();
  Op op;
  // The 0 empties the database but keeps it and its handle, so dbi_ stays valid.
  op.run = [dbi](MDB_txn* txn) { return mdb_drop(txn, dbi, 0); };
  op.done = [result](int rc) { result->set_value(rc); };
  // A refused operation never calls done, so waiting on the future would hang.
  if (!enqueue(b, {}, std::move(op), true)) return {};
  const int rc = done.get();
  if (rc != 0) return Error::New(MdbText(rc));
  return {};
}

void CacheFile::enqueueMirrored(Bucket b, std::string key, std::optional<std::string> value) {
  Op op;
  op.dbi = dbi_[static_cast<int>(b)];
  op.key = std::move(key);
  op.value = std::move(value);
  bool wake = false;
  {
    std::lock_guard q(queueMu_);
    if (stop_) return;
    op.seq = ++nextSeq_;
    queue_.push_back(std::move(op));
    // Only a waiting writer needs a notification: a busy one tests the queue before it sleeps
    // again. The flag is read under queueMu_, so no wake-up is lost.
    wake = writerIdle_;
  }
  if (wake) queueCv_.notify_one();
}

int CacheFile::Run(Op& op, MDB_txn* txn) {
  if (op.run) return op.run(txn);
  MDB_val k = Val(op.key);
  if (op.value) {
    MDB_val v = Val(*op.value);
    return mdb_put(txn, op.dbi, &k, &v, 0);
  }
  const int rc = mdb_del(txn, op.dbi, &k, nullptr);
  // Deleting what isn't there is a success; as an error it would abort the batch.
  return rc == MDB_NOTFOUND ? 0 : rc;
}

int CacheFile::runBatch(std::deque<Op>& ops) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return rc;
  for (Op& op : ops) {
    // The first error also discards the operations before it, so writerLoop can run each again
    // without applying one twice.
    if ((rc = Run(op, txn)) != 0) {
      mdb_txn_abort(txn);
      return rc;
    }
  }
  return mdb_txn_commit(txn);
}

void CacheFile::writerLoop() {
  for (;;) {
    std::deque<Op> batch;
    {
      std::unique_lock q(queueMu_);
      writerIdle_ = true;
      queueCv_.wait(q, [this] { return stop_ || !queue_.empty(); });
      writerIdle_ = false;
      // An empty queue after the wait means stop_ is set. writerDone_ releases a Drain that is
      // still waiting.
      if (queue_.empty()) {
        writerDone_ = true;
        drainedCv_.notify_all();
        return;
      }
      batch.swap(queue_);
    }
    std::vector<int> results(batch.size(), 0);
    if (runBatch(batch) != 0) {
      // One failed write must not cost the others: each runs alone again.
      for (size_t i = 0; i < batch.size(); ++i) {
        std::deque<Op> one;
        one.push_back(std::move(batch[i]));
        results[i] = runBatch(one);
        batch[i] = std::move(one.front());
        if (results[i] != 0) {
          log::Warnln(batch[i].isDelete ? "[CacheFile] delete cache from %s failed: %s"
                                        : "[CacheFile] write cache to %s failed: %s",
                      path_, MdbText(results[i]));
        }
      }
    }
    const uint64_t last = batch.back().seq;
    {
      std::unique_lock o(overlayMu_);
      for (int b = 0; b < kBuckets; ++b) {
        auto& pending = overlay_[b];
        // Only entries up to the batch's last number go. If key k was put as 7 and again as 8 and
        // the batch ended at 7, the entry carries 8 and stays, so readers keep the newer value. A
        // failed write is pruned too, and reads then show what the file holds.
        for (auto it = pending.begin(); it != pending.end();) it = it->second.seq <= last ? pending.erase(it) : ++it;
        if (dropSeq_[b] != 0 && dropSeq_[b] <= last) dropSeq_[b] = 0;
      }
    }
    // Called with no lock held and after the pruning, so a caller woken by done reads the file's
    // state, not an overlay entry this batch has settled.
    for (size_t i = 0; i < batch.size(); ++i)
      if (batch[i].done) batch[i].done(results[i]);
    {
      std::lock_guard q(queueMu_);
      committedSeq_ = last;
    }
    drainedCv_.notify_all();
  }
}

void CacheFile::Drain() {
  if (!IsOpen()) return;
  std::unique_lock q(queueMu_);
  // Later writes are not waited for: with 5 numbered and 3 committed, this returns once the count
  // reaches 5. Failed writes count as handled.
  const uint64_t target = nextSeq_;
  drainedCv_.wait(q, [&] { return committedSeq_ >= target || writerDone_; });
}

// ---- reads ----

MDB_txn* CacheFile::beginRead() {
  MDB_txn* txn = nullptr;
  {
    std::lock_guard l(readMu_);
    if (!readPool_.empty()) {
      txn = readPool_.back();
      readPool_.pop_back();
    }
  }
  if (txn != nullptr) {
    // Renewing takes a fresh snapshot, so a pooled transaction sees the latest commit.
    if (mdb_txn_renew(txn) == 0) return txn;
    mdb_txn_abort(txn);
    txn = nullptr;
  }
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn) != 0) return nullptr;
  return txn;
}

void CacheFile::endRead(MDB_txn* txn) {
  // Ends the snapshot but keeps the handle for reuse; a pooled transaction still holding its
  // snapshot would keep the writer from reusing old pages.
  mdb_txn_reset(txn);
  std::lock_guard l(readMu_);
  if (readPool_.size() < 64) {
    readPool_.push_back(txn);
    return;
  }
  mdb_txn_abort(txn);
}

std::optional<std::string> CacheFile::read(Bucket b, const std::string& key) {
  if (!IsOpen() || key.empty() || key.size() > maxKey_) return std::nullopt;
  const int i = static_cast<int>(b);
  {
    std::shared_lock o(overlayMu_);
    if (!overlay_[i].empty()) {
      auto it = overlay_[i].find(key);
      // A pending delete returns nullopt here, which hides the value still in the file.
      if (it != overlay_[i].end()) return it->second.value;
    }
    if (dropSeq_[i] != 0) return std::nullopt;
  }
  MDB_txn* txn = beginRead();
  if (txn == nullptr) return std::nullopt;
  MDB_val k = Val(key), v{};
  std::optional<std::string> out;
  if (mdb_get(txn, dbi_[i], &k, &v) == 0) out = Str(v);
  endRead(txn);
  return out;
}

std::map<std::string, std::string> CacheFile::readAll(Bucket b) {
  std::map<std::string, std::string> out;
  if (!IsOpen()) return out;
  const int i = static_cast<int>(b);
  bool dropped = false;
  {
    std::shared_lock o(overlayMu_);
    dropped = dropSeq_[i] != 0;
  }
  if (!dropped) {
    if (MDB_txn* txn = beginRead()) {
      MDB_cursor* cur = nullptr;
      if (mdb_cursor_open(txn, dbi_[i], &cur) == 0) {
        MDB_val k{}, v{};
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
          out[Str(k)] = Str(v);
        mdb_cursor_close(cur);
      }
      endRead(txn);
    }
  }
  std::shared_lock o(overlayMu_);
  // Pending changes go over the file's entries: with a=1 and b=2 in the file, a pending a=3 and a
  // deleted b, the result is a=3 alone.
  for (const auto& [k, p] : overlay_[i]) {
    if (p.value) {
      out[k] = *p.value;
    } else {
      out.erase(k);
    }
  }
  return out;
}

// ---- the buckets ----

void CacheFile::SetSelected(const std::string& group, const std::string& selected) {
  if (!profile::StoreSelected.load()) return;
  put(Bucket::Selected, group, selected);
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected.load() || !IsOpen()) return std::nullopt;
  return readAll(Bucket::Selected);
}

std::string CacheFile::ETagKey(const std::string& url) {
  // A 511-byte URL is its own key; one of 512 bytes gets the digest. Setter and getter both come
  // through here, so they agree on the key.
  if (url.size() <= 511) return url;
  return std::string(1, '\0') + "md5:" + utils::MakeHash(url).String();
}

void CacheFile::SetETagWithHash(const std::string& url, const EtagWithHash& v) {
  put(Bucket::ETag, ETagKey(url), EncodeEtagWithHash(v));
}

EtagWithHash CacheFile::GetETagWithHash(const std::string& url) {
  EtagWithHash out;
  if (auto v = read(Bucket::ETag, ETagKey(url))) (void)DecodeEtagWithHash(Span(*v), out);
  return out;
}

void CacheFile::SetSubscriptionInfo(const std::string& provider, const std::string& info) {
  put(Bucket::SubscriptionInfo, provider, info);
}

std::string CacheFile::GetSubscriptionInfo(const std::string& provider) {
  return read(Bucket::SubscriptionInfo, provider).value_or(std::string());
}

std::optional<std::vector<uint8_t>> CacheFile::GetStorage(const std::string& key) {
  if (!IsOpen()) return std::nullopt;
  auto v = read(Bucket::Storage, key);
  if (!v) return std::nullopt;
  StorageData d;
  if (Error e = DecodeStorageData(Span(*v), d)) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, e.Text());
    DeleteStorage(key);
    return std::nullopt;
  }
  return d.Data;
}

void CacheFile::DeleteStorage(const std::string& key) { del(Bucket::Storage, key, true); }

// Runs on the writer thread inside its transaction, so the evictions and the new entry commit
// together. It scans the bucket first and deletes only after the cursor is closed. An entry under
// the same key is left out of the totals, because the put replaces it.
int CacheFile::storageWrite(MDB_txn* txn, const std::string& key, const std::string& encoded, size_t payloadLen) {
  const unsigned int dbi = dbi_[static_cast<int>(Bucket::Storage)];
  struct Entry {
    std::string key;
    clock::WallTime time;
    size_t size;
  };
  std::vector<Entry> others;
  std::vector<std::string> corrupt;
  size_t otherSize = 0;
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &cur);
  if (rc != 0) return rc;
  MDB_val k{}, v{};
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    std::string ek = Str(k);
    StorageData d;
    if (Error e = DecodeStorageData({static_cast<const uint8_t*>(v.mv_data), v.mv_size}, d)) {
      log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, e.Text());
      corrupt.push_back(std::move(ek));
      continue;
    }
    if (ek == key) continue;
    const size_t n = d.Data ? d.Data->size() : 0;
    otherSize += n;
    others.push_back(Entry{std::move(ek), d.Time, n});
  }
  mdb_cursor_close(cur);
  // MDB_NOTFOUND is the normal end of the scan; another code means the totals are incomplete, so
  // the operation fails.
  if (rc != MDB_NOTFOUND) return rc;
  for (const std::string& c : corrupt) {
    MDB_val ck = Val(c);
    if ((rc = mdb_del(txn, dbi, &ck, nullptr)) != 0) return rc;
  }
  // Oldest first, with the key deciding between equal times so that the order is fixed.
  std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time < b.time : a.key < b.key;
  });
  size_t otherCount = others.size();
  // With others of 600000 (oldest) and 400000 bytes and a new 300000, the sum 1300000 exceeds
  // 1048576; evicting the oldest leaves 700000 and the loop stops. The count test is strict to
  // leave a place for the new entry: 16384 others lose one. SetStorage has bounded payloadLen, so
  // the new entry fits once the others are gone.
  for (const Entry& e : others) {
    if (payloadLen + otherSize <= kStoragePayloadMax && otherCount < kStorageEntriesMax) break;
    MDB_val ek = Val(e.key);
    if ((rc = mdb_del(txn, dbi, &ek, nullptr)) != 0) return rc;
    log::Infoln("[CacheFile] evict storage entry %s to make room for %s", e.key, key);
    --otherCount;
    otherSize -= e.size;
  }
  MDB_val nk = Val(key), nv = Val(encoded);
  return mdb_put(txn, dbi, &nk, &nv, 0);
}

// Queues without an overlay entry, so readers see the payload only once it is committed. If the
// queue refuses the operation, done is called here, or the waiting task would never resume.
void CacheFile::awaitCommit(Op op, std::function<void(int)> done) {
  op.done = done;
  if (!enqueue(Bucket::Storage, {}, std::move(op))) done(0);
}

network::awaitable<void> CacheFile::SetStorage(std::string key, std::vector<uint8_t> payload) {
  if (!IsOpen()) co_return;
  // Both limits are inclusive: a 64-byte key and a 1048576-byte payload pass, one byte more is
  // logged and skipped.
  if (key.size() > kStorageKeyMax) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, static_cast<int>(kStorageKeyMax));
    co_return;
  }
  if (payload.size() > kStoragePayloadMax) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key,
                static_cast<int>(kStoragePayloadMax));
    co_return;
  }
  if (!checkKey(key, false)) co_return;
  const size_t payloadLen = payload.size();
  std::string encoded = EncodeStorageData(StorageData{std::move(payload), clock::Now()});
  Op op;
  // Holds its own copies of key and data, since the writer may run it twice, in the batch and then
  // alone. The captured this stays valid because the destructor joins the writer.
  op.run = [this, key, encoded, payloadLen](MDB_txn* txn) { return storageWrite(txn, key, encoded, payloadLen); };
  // The writer sets the latch after the commit; the task waits without holding a thread.
  auto committed = std::make_shared<runtime::Event>();
  awaitCommit(std::move(op), [committed](int) { committed->Set(); });
  co_await committed->Wait();
}

std::shared_ptr<fakeip::FakeIpStore> CacheFile::FakeIpStore() {
  // The lock is held while the first call loads the bucket, so concurrent callers get the same
  // view. shared_from_this requires the file to be owned by a shared_ptr.
  std::lock_guard l(viewsMu_);
  if (!views_[0]) views_[0] = std::make_shared<FakeIpView>(shared_from_this(), Bucket::FakeIP);
  return views_[0];
}

std::shared_ptr<fakeip::FakeIpStore> CacheFile::FakeIpStore6() {
  std::lock_guard l(viewsMu_);
  if (!views_[1]) views_[1] = std::make_shared<FakeIpView>(shared_from_this(), Bucket::FakeIP6);
  return views_[1];
}

CacheFile& Cache() {
  std::lock_guard l(cacheMu);
  CacheFilePtr& c = Installed();
  if (!c) c = std::make_shared<CacheFile>(nullptr);  // never opens
  return *c;
}

void SetCache(CacheFilePtr cache) {
  // If this drops the last reference to the earlier cache, its destructor runs here and waits for
  // the queued writes with cacheMu held, so Cache blocks until then.
  std::lock_guard l(cacheMu);
  Installed() = std::move(cache);
}

}  // namespace core::cachefile
