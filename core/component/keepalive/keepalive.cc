/*
 * Keeps the process-wide keep-alive settings in atomics and copies them into a dialer or listen
 * configuration when asked. Setters and readers need no lock, but each value is loaded on its own,
 * so idle and interval are not read as one snapshot. A configuration already filled does not
 * follow later changes; only the disable flag is announced to listeners.
 */
#include "core/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace core::keepalive {

namespace {
std::atomic<int64_t> gIdle{0};
std::atomic<int64_t> gInterval{0};
std::atomic<bool> gDisable{false};

utils::Callback<bool>& DisableListeners() {
  static auto* cb = new utils::Callback<bool>();  // lives for the process
  return *cb;
}

bool ProbeKeepAliveCount() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to ask; every supported kernel has the option
  int one = 1;
  // Only ENOPROTOOPT counts as a missing option; another failure still reports support. errno is
  // read before close, which may overwrite it.
  bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &one, sizeof one) == 0 || errno != ENOPROTOOPT;
  ::close(fd);
  return ok;
}
}  // namespace

void SetKeepAliveIdle(clock::Duration d) { gIdle.store(d.count()); }
clock::Duration KeepAliveIdle() { return clock::Duration(gIdle.load()); }
void SetKeepAliveInterval(clock::Duration d) { gInterval.store(d.count()); }
clock::Duration KeepAliveInterval() { return clock::Duration(gInterval.load()); }

void SetDisableKeepAlive(bool disable) {
  // Stored before the notice goes out, so a listener that asks DisableKeepAlive does not find the
  // earlier value.
  gDisable.store(disable);
  DisableListeners().Emit(disable);
}
bool DisableKeepAlive() { return gDisable.load(); }

bool SupportTCPKeepAliveCount() {
  static const bool supported = ProbeKeepAliveCount();
  return supported;
}

std::shared_ptr<utils::Closer> RegisterDisableKeepAliveListener(std::function<void(bool)> fn) {
  return DisableListeners().Register(std::move(fn));
}

sysnet::KeepAliveConfig keepAliveConfig() {
  sysnet::KeepAliveConfig cfg;
  cfg.Enable = true;
  cfg.Idle = KeepAliveIdle();
  cfg.Interval = KeepAliveInterval();
  cfg.Count = SupportTCPKeepAliveCount() ? 0 : -1;
  return cfg;
}

namespace {
// Dialer and listen configuration carry the same two keep-alive fields.
template <class Settings>
void Apply(Settings& s) {
  // The switch overrides idle and interval without clearing them, so they apply again once it is
  // off.
  if (DisableKeepAlive()) {
    s.KeepAlive = clock::Duration(-1);
    s.KeepAliveCfg.Enable = false;
  } else {
    s.KeepAliveCfg = keepAliveConfig();
  }
}
}  // namespace

void SetNetDialer(sysnet::Dialer& d) { Apply(d); }
void SetNetListenConfig(sysnet::ListenConfig& lc) { Apply(lc); }

}  // namespace core::keepalive
