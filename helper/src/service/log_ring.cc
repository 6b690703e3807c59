// The ring of the core's last standard-error lines and the reader that fills it.
#include "helper/src/service/log_ring.h"

#include <unistd.h>

#include <cerrno>

#include "core/common/format/format.h"

namespace helper::service {

// ---------------------------------------------------------------------------
// The log ring and the standard-error reader.

void LogRing::Push(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    std::string entry(text);
    entry.push_back('\n');
    entries_.push_back(std::move(entry));
  }
  cv_.notify_all();
}

std::string LogRing::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t k = 0; k < entries_.size(); ++k) {
    if (k > 0) out.push_back('\n');
    out += entries_[k];
  }
  return out;
}

size_t LogRing::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool LogRing::WaitFor(const std::function<bool(const std::deque<std::string>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(entries_); });
}

namespace {

// Where to cut a full line so that a character whose bytes go on past the end stays whole.
size_t CharBoundaryCut(std::string_view line) {
  for (size_t back = 1; back <= 3 && back <= line.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(line[line.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back && back < line.size() ? line.size() - back : line.size();
  }
  return line.size();
}

}  // namespace

void PumpCoreStderr(int fd, std::shared_ptr<LogRing> ring) {
  std::string line;
  char buf[8192];
  auto pushLine = [&](std::string_view raw) { ring->Push(core::SanitizeUtf8(raw)); };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      line.clear();  // a read error drops the unfinished line
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      size_t room = kMaxLine - line.size();
      if (piece.size() > room) {
        // An endless line is cut at the bound (not inside a character) and goes on as the next entry.
        line.append(piece.substr(0, room));
        chunk.remove_prefix(room);
        size_t cut = CharBoundaryCut(line);
        pushLine(std::string_view(line).substr(0, cut));
        line.erase(0, cut);
        continue;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pushLine(line);
      line.clear();
    }
  }
  if (!line.empty()) pushLine(line);
  ::close(fd);
}

}  // namespace helper::service
