/*
 * Reads provider content from a local file or by HTTP GET, and replaces the local copy on disk.
 * Both Read methods return the bytes with their hash and leave saving to a separate Write call.
 * HTTP reads share a process-wide switch and a validator store: a successful download records its
 * ETag beside the content's hash, and a later Read offers that ETag only if the caller still holds
 * content with that hash. File work goes through runtime::Blocking, with paths and bytes captured
 * by value so that the work does not refer back to the vehicle.
 */
#include "core/component/resource/vehicle.h"

#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "core/common/runtime/runtime.h"

namespace core::resource {

const Error ErrSizeLimitExceeded = Error::New("size limit exceeded");

namespace {

std::atomic<bool> etagOn{true};
std::mutex storeMu;
// Callers must hold storeMu while they use the returned reference.
std::shared_ptr<ETagStore>& Store() {
  static std::shared_ptr<ETagStore> store;
  return store;
}
// Returns a shared_ptr copy, so a download under way keeps its store alive even if SetETagStore
// replaces it meanwhile.
std::shared_ptr<ETagStore> CurrentStore() {
  std::lock_guard lock(storeMu);
  return Store();
}

}  // namespace

Result<std::vector<uint8_t>> detail::ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  std::vector<uint8_t> out;
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

namespace {

// Every missing folder on the way to dir, made 0700.
Error MakeFolders(const std::filesystem::path& dir) {
  // A bare file name such as "list.txt" has an empty parent; this also ends the recursion.
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (Error e = MakeFolders(dir.parent_path())) return e;
  // EEXIST is accepted because another thread or process may create the folder after the check
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("mkdir %s: %s", dir.string(), ErrnoText(errno));
  return {};
}

Error WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::filesystem::path target(path);
  if (Error e = MakeFolders(target.parent_path())) return e;
  std::random_device rd;
  // Kept in the target's folder because rename cannot cross file systems.
  const std::string tmp = path + ".tmp-" + std::to_string(rd()) + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from the count done so far.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write %s: %s", path, ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("write %s: %s", path, ErrnoText(err));
  }
  // Comes after fsync, so the final name is not given to data that has yet to be flushed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("rename %s: %s", path, ErrnoText(err));
  }
  return {};
}

}  // namespace

void SetETagStore(std::shared_ptr<ETagStore> store) {
  std::lock_guard lock(storeMu);
  Store() = std::move(store);
}

void SetETag(bool on) { etagOn.store(on); }
bool ETag() { return etagOn.load(); }

Error safeWrite(const std::string& path, std::span<const uint8_t> bytes) { return WriteFileAtomically(path, bytes); }

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

awaitable<Result<provider::VehicleContent>> FileVehicle::Read(Context, utils::HashType) {
  auto read = [path = path_] { return detail::ReadWholeFile(path); };
  auto bytes = co_await runtime::Blocking(std::move(read));
  if (!bytes) co_return bytes.error();
  const utils::HashType hash = utils::MakeHash(*bytes);
  co_return provider::VehicleContent{std::move(*bytes), hash};
}

awaitable<Error> FileVehicle::Write(std::vector<uint8_t> bytes) {
  auto write = [path = path_, b = std::move(bytes)] { return safeWrite(path, b); };
  Error e = co_await runtime::Blocking(std::move(write));
  co_return e;
}

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            http::HeaderMap header, clock::Duration timeout, int64_t sizeLimit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header), timeout,
                                       sizeLimit);
}

void HTTPVehicle::SetInRead(InRead hook) {
  std::lock_guard lock(mu_);
  inRead_ = std::move(hook);
}

awaitable<Error> HTTPVehicle::Write(std::vector<uint8_t> bytes) {
  auto write = [path = path_, b = std::move(bytes)] { return safeWrite(path, b); };
  Error e = co_await runtime::Blocking(std::move(write));
  co_return e;
}

awaitable<Result<provider::VehicleContent>> HTTPVehicle::Read(Context ctx, utils::HashType oldHash) {
  auto [rctx, cancel] = WithTimeout(ctx, timeout_);
  // Cancels the timeout context on every way out of the coroutine.
  struct Release {
    CancelFunc c;
    ~Release() { c(); }
  } release{cancel};
  http::HeaderMap header = header_;
  bool conditional = false;
  // Fetched once, so the lookup and the later save use the same store. With the switch off it is
  // null, and neither happens.
  const std::shared_ptr<ETagStore> store = ETag() ? CurrentStore() : nullptr;
  // A zero hash means the caller holds no content, so a 304 would leave it with nothing to use.
  if (store && !oldHash.Equal(utils::HashType{})) {
    const EtagWithHash v = store->GetETagWithHash(url_);
    // The store may describe a download the caller rejected. If "bad" was fetched after "a" and
    // failed to parse, oldHash is still that of "a", so the request goes out unconditional.
    if (v.Hash.Equal(oldHash) && !v.ETag.empty()) {
      header["If-None-Match"] = {v.ETag};
      conditional = true;
    }
  }
  std::vector<http::RequestOption> options{http::WithSpecialProxy(proxy_)};
  // A body over the limit is an error rather than a cut: a cut proxy list or rule set
  // would be adopted as if it were whole.
  options.push_back(http::WithResponseLimit(sizeLimit_ > 0 ? static_cast<size_t>(sizeLimit_) : SIZE_MAX));
  auto resp = co_await http::HttpRequest(rctx, url_, "GET", std::move(header), "", std::move(options));
  if (!resp) {
    if (sizeLimit_ > 0 && As<httpclient::TooLargeError>(resp.error()) != nullptr) co_return ErrSizeLimitExceeded;
    co_return resp.error();
  }
  {
    // Copied under the lock but called outside it, so a hook may itself call SetInRead without
    // deadlock. It runs before the status check and so sees error replies too.
    InRead hook;
    {
      std::lock_guard lock(mu_);
      hook = inRead_;
    }
    if (hook) hook(*resp);
  }
  if (resp->status >= 200 && resp->status <= 299) {
    std::vector<uint8_t> bytes(resp->body.begin(), resp->body.end());
    const utils::HashType hash = utils::MakeHash(bytes);
    if (store) store->SetETagWithHash(url_, EtagWithHash{hash, resp->Get("ETag"), clock::Now()});
    co_return provider::VehicleContent{std::move(bytes), hash};
  }
  // Empty bytes with the old hash signal unchanged content. A 304 to an unconditional request
  // falls through to the error.
  if (resp->status == 304 && conditional) co_return provider::VehicleContent{{}, oldHash};
  co_return Errorf("%d %s", resp->status, resp->reason);
}

}  // namespace core::resource
