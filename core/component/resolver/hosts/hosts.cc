/*
 * Answers host names from a parsed copy of the hosts file. A lookup takes the lock, lets Refresh
 * decide whether the copy still holds, then searches by the normalised name. A new table is built
 * aside and replaces the old one just after a successful read, so a failed read leaves the
 * previous answers in place.
 */
#include "core/component/resolver/hosts/hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/common/clock/clock.h"
#include "core/common/netip/netip.h"

namespace core::hosts {
namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kReadBuffer = 64 * 1024;

struct Cache {
  std::string path = "/etc/hosts";
  std::string readPath;  // the path the table was read from
  clock::WallTime expire{};
  int64_t mtimeNs = 0;
  // No real file has size -1, so this value never passes for an unchanged file.
  int64_t size = -1;
  std::unordered_map<std::string, StaticHost> byName;
};

// Guards the whole cache; Refresh expects it to be held.
std::mutex mu;
Cache& TheCache() {
  static Cache c;
  return c;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// A name with a dot gets a final dot; one without stays as it is.
std::string Absolute(std::string name) {
  // "host.example" becomes "host.example.", while "alias" stays. back() is valid since a found dot
  // means the name is not empty.
  if (name.find('.') != std::string::npos && name.back() != '.') name.push_back('.');
  return name;
}

void ParseLine(std::string_view line, std::unordered_map<std::string, StaticHost>& table) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 2) return;
  auto addr = netip::ParseAddr(fields[0]);
  if (!addr.ok()) return;
  std::string addrText = addr->String();
  std::string canonical;
  for (size_t f = 1; f < fields.size(); ++f) {
    std::string key = Absolute(LowerASCII(fields[f]));
    if (f == 1) canonical = key;
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(std::move(key), StaticHost{{addrText}, canonical});
    } else {
      it->second.addrs.push_back(addrText);
    }
  }
}

// Reads the file line by line through one 64 KiB buffer. A line that does not fit
// the buffer ends the reading; the lines before it count. False when the file
// could not be opened for a reason other than absence or access rights.
bool ReadFile(const std::string& path, std::unordered_map<std::string, StaticHost>& table) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or forbidden file counts as an empty one: true lets the empty table replace the old
  // entries.
  if (fd < 0) return errno == ENOENT || errno == EACCES || errno == EPERM || errno == ENOTDIR;
  std::string buf;
  buf.reserve(kReadBuffer);
  std::vector<char> chunk(kReadBuffer);
  bool atEOF = false;
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      ParseLine(std::string_view(buf).substr(0, nl), table);
      buf.erase(0, nl + 1);
      continue;
    }
    if (atEOF) {
      // The last line may lack its line feed.
      if (!buf.empty()) ParseLine(buf, table);
      break;
    }
    // Must come before the read: with no room left, a read of 0 bytes would return 0 and pass for
    // the end of the file, and the cut line would be parsed.
    if (buf.size() >= kReadBuffer) break;  // a line longer than the buffer
    ssize_t n = ::read(fd, chunk.data(), kReadBuffer - buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) {
      atEOF = true;
      continue;
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void Refresh(Cache& c) {
  auto now = clock::Now();
  // An empty table never takes this shortcut, so a file that appears later is noticed at the next
  // lookup.
  if (now < c.expire && c.readPath == c.path && !c.byName.empty()) return;
  // Taken before the reading: a change made in between leaves an older stamp in the cache, and a
  // later check reads again.
  struct stat st {};
  bool statOk = ::stat(c.path.c_str(), &st) == 0;
  int64_t mtimeNs = statOk ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  // An unchanged file just gets another 5 s without being parsed.
  if (statOk && c.readPath == c.path && mtimeNs == c.mtimeNs && st.st_size == c.size) {
    c.expire = now + kCacheMaxAge;
    return;
  }
  std::unordered_map<std::string, StaticHost> table;
  if (!ReadFile(c.path, table)) return;  // tried again on the next lookup
  c.byName = std::move(table);
  c.readPath = c.path;
  c.mtimeNs = mtimeNs;
  c.size = statOk ? st.st_size : -1;
  c.expire = now + kCacheMaxAge;
}

}  // namespace

std::optional<StaticHost> LookupStaticHost(std::string_view host) {
  std::lock_guard lk(mu);
  Cache& c = TheCache();
  Refresh(c);
  if (c.byName.empty() || host.empty()) return std::nullopt;
  auto it = c.byName.find(Absolute(LowerASCII(host)));
  if (it == c.byName.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

std::string Path() {
  std::lock_guard lk(mu);
  return TheCache().path;
}

void SetPath(std::string path) {
  std::lock_guard lk(mu);
  // The table stays for now; readPath differs from path, which makes Refresh skip both shortcuts.
  TheCache().path = std::move(path);
}

}  // namespace core::hosts
