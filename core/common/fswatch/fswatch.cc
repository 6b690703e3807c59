/*
 * Reports changes to chosen files by watching the folders that hold them with inotify. Start
 * registers the folders and spawns Run, which reads events, has ChangedPaths turn them into the
 * caller's paths and passes each to the callback on the blocking pool. The coroutine, a pending
 * call and Close's posted handler share ownership of the Impl, so it can outlive the Watcher. Once
 * Close returns, no new callback starts.
 */
#include "core/common/fswatch/fswatch.h"

#include "core/common/runtime/runtime.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace core::fswatch {

namespace asio = boost::asio;

struct Watcher::Impl {
  explicit Impl(asio::any_io_executor ex) : desc(ex) {}
  asio::posix::stream_descriptor desc;
  Callback onChange;
  std::atomic<bool> closed{false};
  // Recursive, so that a callback may call Close on its own thread, which already holds the lock.
  std::recursive_mutex mu;  // serialises Close with the callback's check of `closed`
  // wd -> (file name in that folder -> the path as the caller gave it)
  std::map<int, std::multimap<std::string, std::string>> watched;
};

namespace {

// The watched paths named by a buffer of inotify events.
std::vector<std::string> ChangedPaths(const Watcher::Impl& impl, const char* buf, size_t n) {
  std::vector<std::string> changed;
  for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof(ev));
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (ev.len == 0 || off > n) continue;
    auto dir = impl.watched.find(ev.wd);
    if (dir == impl.watched.end()) continue;
    // The kernel pads the name with NULs up to ev.len; strnlen drops them so the lookup matches.
    auto range = dir->second.equal_range(std::string(name, strnlen(name, ev.len)));
    for (auto it = range.first; it != range.second; ++it) changed.push_back(it->second);
  }
  return changed;
}

asio::awaitable<void> Run(std::shared_ptr<Watcher::Impl> impl) {
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await impl->desc.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec || impl->closed.load()) co_return;
    std::vector<std::string> changed = ChangedPaths(*impl, buf, n);
    // Indexed, not a range-for: g++ 12 mishandles range-for locals across co_await.
    for (size_t i = 0; i < changed.size(); ++i) {
      if (impl->closed.load()) co_return;
      // The function reads files: it runs on the blocking pool, one call at a time.
      auto call = [impl, path = changed[i]] {
        std::lock_guard lock(impl->mu);
        // Checked under the lock: Close on another thread either waits for this call or sets the
        // flag first.
        if (!impl->closed.load()) impl->onChange(path);
      };
      co_await runtime::Blocking(std::move(call));
    }
  }
}

}  // namespace

asio::any_io_executor DefaultExecutor() { return runtime::MakeStrand(); }

Result<std::shared_ptr<Watcher>> Watcher::Start(std::vector<std::string> paths, Callback onChange) {
  return Start(std::move(paths), std::move(onChange), DefaultExecutor());
}

Result<std::shared_ptr<Watcher>> Watcher::Start(std::vector<std::string> paths, Callback onChange,
                                                asio::any_io_executor executor) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Errorf("inotify_init1: %s", ErrnoText(errno));
  auto impl = std::make_shared<Impl>(executor);
  // desc owns fd from here, so the error returns below close it when impl is destroyed.
  impl->desc.assign(fd);
  impl->onChange = std::move(onChange);
  for (const std::string& p : paths) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec).lexically_normal();
    if (ec) return Errorf("watch %s: %s", p, ec.message());
    std::string dir = abs.parent_path().string();
    // Watching the folder also catches a new file renamed over the old one, through IN_MOVED_TO.
    int wd = ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    if (wd < 0) return Errorf("watch %s: %s", dir, ErrnoText(errno));
    impl->watched[wd].emplace(abs.filename().string(), p);
  }
  asio::co_spawn(executor, Run(impl), asio::detached);
  return std::shared_ptr<Watcher>(new Watcher(impl));
}

void Watcher::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed.exchange(true)) return;
  }
  // Cancel, then close, on the watcher's own executor.
  asio::post(impl_->desc.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->desc.cancel(ec);
    impl->desc.close(ec);
  });
}

// Run holds its own reference to the Impl, so without Close it would keep going after the Watcher
// is gone.
Watcher::~Watcher() { Close(); }

}  // namespace core::fswatch
