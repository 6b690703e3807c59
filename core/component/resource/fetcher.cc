#include "core/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace core::resource::detail {

Result<BundleEntry> ReadLocalCopy(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, ErrnoText(errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  BundleEntry out;
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buf, buf + n);
  }
  ::close(fd);
  out.modTime = clock::WallTime(std::chrono::duration_cast<clock::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

void Touch(const std::string& path, clock::WallTime now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace core::resource::detail
