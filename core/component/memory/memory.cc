/*
 * Turns the first two page counts of /proc/<pid>/statm into byte figures and renders them as JSON;
 * a file that cannot be opened, read or parsed gives an error naming its path.
 */
#include "core/component/memory/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core::memory {
std::string MemoryInfoStat::MarshalJSON() const { return Sprintf("{\"rss\":%d,\"vms\":%d}", RSS, VMS); }

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  if (pid < 0) return Errorf("invalid process id %d", pid);
  std::string path = Sprintf("/proc/%d/statm", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  char buf[256];
  size_t n = 0;
  // A read may return less than asked, so this goes on to end of file or 255 bytes; the last byte
  // is kept for the terminator that sscanf needs.
  while (n < sizeof(buf) - 1) {
    ssize_t r = ::read(fd, buf + n, sizeof(buf) - 1 - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, ErrnoText(e));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  buf[n] = '\0';
  // statm: size resident shared text lib data dt, in pages.
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return Errorf("malformed %s", path);
  // With 4096-byte pages, a resident count of 300 becomes 1228800 bytes.
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return MemoryInfoStat{resident * page, size * page};
}

}  // namespace core::memory
