/*
 * Does the blocking file work for a fetcher's local copy: reading it with its modification time,
 * and stamping it with a new one.
 */
#include "core/component/resource/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace core::resource::detail {

Result<BundleEntry> ReadLocalCopy(const std::string& path) {
  struct stat st {};
  // The time is taken before the bytes, so a write in between makes the copy look older than it
  // is, not newer.
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, ErrnoText(errno));
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  BundleEntry out;
  out.bytes = std::move(*bytes);
  out.modTime = clock::WallTime(std::chrono::duration_cast<clock::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

void Touch(const std::string& path, clock::WallTime now) {
  // Split into whole seconds and the rest: 1500000000 ns gives 1 s and 500000000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const timespec times[2] = {t, t};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace core::resource::detail
