// The content fetcher of a provider: loads its content once at start (from the local
// copy, a rule bundle, or the source), parses it, hands the result to its owner, and
// keeps it fresh: a periodic pull with back-off for URLs, a file watcher for local files.
// Content can also be handed in from outside (SideUpdate).
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/fswatch/fswatch.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/resource/vehicle.h"
#include "core/component/slowdown/slowdown.h"
#include "core/log/log.h"

namespace core::resource {

// One entry of a rule bundle, opened: its bytes and modification time.
struct BundleEntry {
  std::vector<uint8_t> bytes;
  clock::WallTime modTime{};
};
using BundleFile = std::function<Result<BundleEntry>()>;

namespace detail {
// The file's bytes and modification time, or an error (run on the blocking pool).
Result<BundleEntry> ReadLocalCopy(const std::string& path);
// Sets the access and modification times of path to now; failures are ignored.
void Touch(const std::string& path, clock::WallTime now);
}  // namespace detail

// The pull loop holds a strong pointer to the fetcher, so for a vehicle that is not a file,
// dropping the outside pointers does not stop it; Close() does. The file watcher and the debounce
// timer hold weak pointers only.
template <class V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;
  // A V, or same = true (content unchanged; value empty).
  struct Outcome {
    V value{};
    bool same = false;
  };

  // The constructor is private because shared_from_this() and weak_from_this() work only on an
  // object owned by a shared_ptr.
  static std::shared_ptr<Fetcher> New(std::string name, clock::Duration interval, provider::VehiclePtr vehicle,
                                      BundleFile bundleFile, Parser parser, OnUpdate onUpdate) {
    return std::shared_ptr<Fetcher>(new Fetcher(std::move(name), interval, std::move(vehicle), std::move(bundleFile),
                                                std::move(parser), std::move(onUpdate)));
  }
  ~Fetcher() { Close(); }

  const std::string& Name() const { return name_; }
  provider::VehiclePtr Vehicle() const { return vehicle_; }
  provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  // Gives the clock's epoch until the first load, as updatedAt_ starts at 0.
  clock::WallTime UpdatedAt() const { return clock::WallTime(clock::Duration(updatedAt_.load())); }
  // The back-off attempts counted since the last good pull (for the owner's view).
  double Attempts() const { return backoff_.Attempt(); }

  // Tries the local copy, then the bundle, then the source; a copy that cannot be read or loaded
  // gives way to the next.
  awaitable<Result<V>> Initial() {
    // Initiations are named before they are awaited (g++ 12 destroys a lambda that is
    // built inside a co_await expression twice).
    auto readLocal = [path = vehicle_->Path()] { return detail::ReadLocalCopy(path); };
    auto local = co_await runtime::Blocking(std::move(readLocal));
    if (local) {
      // The bytes come from the local copy itself, so there is nothing to write back.
      auto loaded = co_await loadBuf(local->bytes, utils::MakeHash(local->bytes), false);
      // Has to follow loadBuf, which stamps the current time; the file's own time replaces it so
      // that pullLoop can reckon the content's age.
      SetUpdatedAt(local->modTime);
      if (loaded) {
        // With an interval of one hour, a copy three hours old is served now and refreshed at once
        // by the loop.
        const bool force = clock::Now() - local->modTime > interval_;
        if (Error e = startPullLoop(force)) co_return e;
        co_return std::move(loaded->value);
      }
    }
    if (bundleFile_) {
      auto entry = bundleFile_();
      if (!entry) {
        log::Warnln("[Provider] %s read bundle file error: %s", name_, entry.error());
      } else {
        auto loaded = co_await loadBuf(entry->bytes, utils::MakeHash(entry->bytes), true);
        SetUpdatedAt(entry->modTime);
        if (loaded) {
          log::Infoln("[Provider] %s extract successful from bundle file", name_);
          const bool force = clock::Now() - entry->modTime > interval_;
          if (Error e = startPullLoop(force)) co_return e;
          co_return std::move(loaded->value);
        }
        log::Warnln("[Provider] %s read bundle file error: %s", name_, loaded.error());
      }
    }
    auto updated = co_await Update();
    // Started before the result is looked at, so a failed first pull can still be made good by a
    // later one.
    if (Error e = startPullLoop(false)) co_return e;
    if (!updated) co_return updated.error();
    co_return std::move(updated->value);
  }

  awaitable<Result<Outcome>> Update() {
    // Passes the hash of the current content along, so that the read can take it into account.
    auto content = co_await vehicle_->Read(ctx_, hash());
    if (!content) {
      backoff_.AddAttempt();
      co_return content.error();
    }
    // A local file is the source itself, so it is neither written back nor touched.
    co_return co_await loadBuf(std::move(content->bytes), content->hash, vehicle_->Type() != provider::File);
  }

  // Takes the same path as a pull, so unchanged bytes are not parsed again and new ones also go to
  // the vehicle.
  awaitable<Result<Outcome>> SideUpdate(std::vector<uint8_t> bytes) {
    const utils::HashType h = utils::MakeHash(bytes);
    co_return co_await loadBuf(std::move(bytes), h, true);
  }

  // Cancels first, so that a Changed() that gets the lock afterwards sees it and arms no new
  // timer. The watcher is closed outside mu_ because its callback takes mu_ too, and a close that
  // waited for the callback would deadlock. A repeated call finds watcher_ already empty.
  Error Close() {
    cancel_();
    std::shared_ptr<fswatch::Watcher> w;
    {
      std::lock_guard lock(mu_);
      w = std::move(watcher_);
      debounce_.Stop();
    }
    if (w) w->Close();
    return {};
  }

 private:
  // The back-off gets the smaller of the interval and 10 s: 5 s for an interval of 5 s, 10 s for
  // one of 60 s.
  Fetcher(std::string name, clock::Duration interval, provider::VehiclePtr vehicle, BundleFile bundleFile,
          Parser parser, OnUpdate onUpdate)
      : name_(std::move(name)), vehicle_(std::move(vehicle)), bundleFile_(std::move(bundleFile)),
        parser_(std::move(parser)), interval_(interval), onUpdate_(std::move(onUpdate)),
        backoff_(2, false, std::min<clock::Duration>(interval, std::chrono::seconds(10)), interval) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  // Takes mu_, which is not recursive, so it must not be called with mu_ held.
  utils::HashType hash() {
    std::lock_guard lock(mu_);
    return hash_;
  }
  void SetUpdatedAt(clock::WallTime t) { updatedAt_.store(t.time_since_epoch().count()); }

  awaitable<Result<Outcome>> loadBuf(std::vector<uint8_t> bytes, utils::HashType h, bool updateFile) {
    // Held across the awaits below, so loads run one at a time and onUpdate_ sees their results in
    // that order.
    runtime::MutexGuard guard = co_await loadBufMutex_.ScopedLock();
    const clock::WallTime now = clock::Now();
    if (h.Equal(hash())) {
      // Renewing the file's time records that the content was confirmed now; otherwise the next
      // start would judge it by its old age and might force a refresh.
      if (updateFile) {
        auto touch = [path = vehicle_->Path(), now] { detail::Touch(path, now); };
        co_await runtime::Blocking(std::move(touch));
      }
      SetUpdatedAt(now);
      backoff_.Reset();
      co_return Outcome{V{}, true};
    }
    // Parsed before anything is stored, so content that fails to parse replaces neither the file
    // nor the hash.
    auto parsed = parser_(bytes);
    if (!parsed) {
      backoff_.AddAttempt();
      co_return parsed.error();
    }
    backoff_.Reset();
    if (updateFile) {
      Error written = co_await vehicle_->Write(bytes);
      // Leaves hash_ as it was and skips onUpdate_, so the same content is taken as new on the
      // next pull.
      if (written) co_return written;
    }
    SetUpdatedAt(now);
    {
      std::lock_guard lock(mu_);
      hash_ = h;
    }
    // Runs with loadBufMutex_ held, so the callback must not wait for Update() or SideUpdate() on
    // this fetcher. It gets the value before the move below.
    if (onUpdate_) onUpdate_(*parsed);
    co_return Outcome{std::move(*parsed), false};
  }

  Error startPullLoop(bool force) {
    if (vehicle_->Type() != provider::File) {
      // An interval of zero or less means no periodic pulls at all.
      if (interval_ > clock::Duration::zero()) {
        auto self = this->shared_from_this();
        runtime::Spawn([self, force]() -> runtime::awaitable<void> { co_await self->pullLoop(force); });
      }
      return {};
    }
    // The fetcher owns the watcher, so a strong pointer in the callback would form a cycle and
    // keep both alive.
    std::weak_ptr<Fetcher> weak = this->weak_from_this();
    auto w = fswatch::Watcher::Start({vehicle_->Path()}, [weak](const std::string&) {
      if (auto self = weak.lock()) self->Changed();
    });
    if (!w) return w.error();
    std::lock_guard lock(mu_);
    watcher_ = *w;
    return {};
  }

  // A burst of changes is reported once, 100 ms after the last of them.
  void Changed() {
    std::weak_ptr<Fetcher> weak = this->weak_from_this();
    std::lock_guard lock(mu_);
    // Checked under mu_, so no timer is armed once Close() has stopped the last one.
    if (ctx_.IsDone()) return;
    debounce_.Stop();
    // Changes at 0, 40 and 80 ms lead to one update at about 180 ms, as each one replaces the
    // timer before it.
    debounce_ = clock::Default().ScheduleAfter(std::chrono::milliseconds(100), [weak] {
      if (auto self = weak.lock()) {
        runtime::Spawn([self]() -> runtime::awaitable<void> { co_await self->updateWithLog(); });
      }
    });
  }

  // Failures can only shorten the wait, never stretch it beyond what was passed in.
  clock::Duration BackoffWait(clock::Duration wait) const {
    const double attempts = backoff_.Attempt();
    if (attempts > 0) return std::min(wait, backoff_.ForAttempt(attempts));
    return wait;
  }

  awaitable<void> pullLoop(bool force) {
    // The time left of the interval: content 20 minutes old with an interval of 60 waits 40. The
    // outer min keeps a modification time in the future from giving more than one interval.
    clock::Duration wait = std::min(interval_, interval_ - (clock::Now() - UpdatedAt()));
    if (force) {
      log::Warnln("[Provider] %s not updated for a long time, force refresh", name_);
      co_await updateWithLog();
    }
    wait = BackoffWait(wait);
    for (;;) {
      if (wait > clock::Duration::zero()) {
        // An error means ctx_ was cancelled during the sleep, and that ends the loop.
        Error slept = co_await runtime::Sleep(ctx_, wait);
        if (slept) co_return;
      } else if (ctx_.IsDone()) {
        co_return;
      }
      co_await updateWithLog();
      // A full interval after each pull, or less while failed attempts are still counted.
      wait = BackoffWait(interval_);
    }
  }

  // Failures are only logged, so one bad pull does not end the loop.
  awaitable<void> updateWithLog() {
    auto r = co_await Update();
    if (!r) {
      log::Warnln("[Provider] %s pull error: %s", name_, r.error());
    } else if (r->same) {
      log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
      log::Infoln("[Provider] %s's content update", name_);
    }
  }

  std::string name_;
  provider::VehiclePtr vehicle_;
  BundleFile bundleFile_;
  Parser parser_;
  clock::Duration interval_;
  OnUpdate onUpdate_;
  Context ctx_;
  CancelFunc cancel_;
  // Atomic, so that UpdatedAt() can be read from outside without a lock.
  std::atomic<int64_t> updatedAt_{0};
  std::mutex mu_;  // hash_, watcher_, debounce_
  utils::HashType hash_;
  std::shared_ptr<fswatch::Watcher> watcher_;
  clock::Timer debounce_;
  // Taken before mu_, never while holding it: mu_ covers short steps without awaits, this one a
  // whole load.
  runtime::Mutex loadBufMutex_;
  slowdown::Backoff backoff_;
};

}  // namespace core::resource
