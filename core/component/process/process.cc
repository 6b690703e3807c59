/*
 * Finds the process behind a local connection in three steps: a socket row gives the uid and
 * inode, the inode gives a pid, and the pid gives the executable path. Finder::Find may wait and
 * falls back from the four-tuple to the port; TryFind uses the system layer's quick forms and
 * returns nullopt when they have no answer. Both pass through Started, which runs Init once.
 * PidCache does the inode step for a system layer: it confirms a cached descriptor or scans the
 * process tables, with scanMu_ taken before mu_.
 */
#include "core/component/process/process.h"

#include <algorithm>

#include "core/log/log.h"

namespace core::process {

const Error ErrInvalidNetwork = Error::New("invalid network");
const Error ErrNotFound = Error::New("process not found");
const Error ErrPlatformNotSupport = Error::New("not support on this platform");

std::string_view FindProcessMode::String() const {
  switch (v_) {
    case 1: return "always";
    case 2: return "off";
    default: return "strict";
  }
}

Error FindProcessMode::Set(std::string_view text) {
  const std::string lower = constant::ToLowerASCII(text);
  if (lower == "strict") {
    v_ = 0;
  } else if (lower == "always") {
    v_ = 1;
  } else if (lower == "off") {
    v_ = 2;
  } else {
    // v_ has not been touched on this path, so a rejected text leaves the previous mode in force.
    return Error::New("invalid find process mode");
  }
  return Error();
}

// The result points into rows, so it is valid only while the caller keeps that vector alive and
// unchanged. The first matching row in table order wins; null means none matched.
const SocketRow* SearchRows(const std::vector<SocketRow>& rows, bool udp, const netip::Addr& src, uint16_t srcPort) {
  const netip::Addr want = src.Unmap();
  for (const auto& row : rows) {
    if (!udp && row.state != kTCPEstablished) continue;
    if (row.port != srcPort) continue;
    const netip::Addr local = row.local.Unmap();
    if (local == want) return &row;
    // A UDP socket that was not bound to one address is listed as unspecified.
    if (udp && local.IsUnspecified()) return &row;
  }
  return nullptr;
}

bool Finder::Started() {
  // initErr_ is written only inside call_once, which makes concurrent first callers wait for Init
  // to end. That is why it can be read afterwards without a lock.
  std::call_once(init_, [this] {
    initErr_ = sys_->Init();
    if (initErr_) {
      log::Errorln("Initialize PROCESS-NAME failed: %s", initErr_);
      log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
  });
  return !initErr_;
}

std::optional<Result<ProcessInfo>> Finder::TryFind(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                                                   const netip::AddrPort& to) {
  // The first lookup starts the layer (and logs a failure): that is Find's.
  if (network != "tcp" || !to.IsValid() || to.Port() == 0 || !Started()) return std::nullopt;
  auto rows = sys_->TryTCPConnection(netip::AddrPort(src, srcPort), to);
  // An error from the quick query is not passed on: nullopt sends the caller to Find, which can
  // still search by port.
  if (!rows || !rows->ok()) return std::nullopt;
  const SocketRow* row = SearchRows(**rows, false, src, srcPort);
  if (row == nullptr) return std::nullopt;  // Find goes on to the port's sockets
  const std::optional<int32_t> pid = sys_->TryFindPid(row->inode);
  if (!pid) return std::nullopt;
  auto path = sys_->ExecPath(*pid);
  if (!path.ok()) return Result<ProcessInfo>(path.error());
  return Result<ProcessInfo>(ProcessInfo{row->uid, *pid, std::move(*path)});
}

Result<ProcessInfo> Finder::Find(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                                 const netip::AddrPort& to) {
  if (!Started()) return initErr_;
  bool udp = false;
  if (network == "udp") {
    udp = true;
  } else if (network != "tcp") {
    return ErrInvalidNetwork;
  }
  // A dual-stack inbound reports IPv4 clients as IPv4-mapped; their sockets are IPv4 ones.
  const bool ipv6 = src.IsValid() && !src.Unmap().Is4();
  Result<std::vector<SocketRow>> rows = std::vector<SocketRow>{};
  const SocketRow* row = nullptr;
  if (!udp && to.IsValid() && to.Port() != 0) {
    rows = sys_->TCPConnection(netip::AddrPort(src, srcPort), to);
    // A failed four-tuple query is not final: row stays null and the port query below decides the
    // outcome.
    if (rows.ok()) row = SearchRows(*rows, udp, src, srcPort);
  }
  if (row == nullptr) {
    // Replacing rows would leave an earlier row pointer dangling; here row is still null, and it
    // is set again from the new vector.
    rows = sys_->Sockets(udp, ipv6, srcPort);
    if (!rows.ok()) return rows.error();
    row = SearchRows(*rows, udp, src, srcPort);
  }
  if (row == nullptr) return ErrNotFound;
  auto pid = sys_->FindPid(row->inode);
  if (!pid.ok()) return pid.error();
  auto path = sys_->ExecPath(*pid);
  if (!path.ok()) return path.error();
  return ProcessInfo{row->uid, *pid, std::move(*path)};
}

// mu_ guards the map and the owners only: the descriptor reads happen outside it, so
// a hit is never held up by another lookup's scan (scans take scanMu_).
std::optional<int32_t> PidCache::Check(uint64_t inode, bool wait, bool dropStale) {
  // A copy, because the map entry may be replaced or erased by another lookup once mu_ is
  // released.
  std::optional<Seen> s;
  {
    std::unique_lock lock(mu_, std::defer_lock);
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return std::nullopt;
    }
    const auto it = seen_.find(inode);
    if (it == seen_.end()) return std::nullopt;
    s = it->second;
  }
  const bool fresh = clock::Default().Mono() - s->at <= limits_.maxAge;
  // A process can close a descriptor and get the same number for another file, so a young entry
  // counts only if the descriptor still leads to this inode.
  if (fresh && table_->SocketOf(s->pid, s->fd) == inode) {
    std::lock_guard lock(mu_);
    Owned(s->pid);
    return s->pid;
  }
  if (dropStale) {
    std::lock_guard lock(mu_);
    // Unless another lookup has put a newer answer there meanwhile.
    if (auto it = seen_.find(inode); it != seen_.end() && it->second.pid == s->pid && it->second.fd == s->fd) seen_.erase(it);
  }
  return std::nullopt;
}

Result<int32_t> PidCache::Find(uint64_t inode) {
  if (auto pid = Check(inode, true, true)) return *pid;
  // One scan at a time: a lookup that waited here may find its socket read by the scan
  // before it (a client opens its connections together).
  std::lock_guard scanning(scanMu_);
  if (auto pid = Check(inode, true, true)) return *pid;
  // Taken once before the scan, so entries stored late in a long scan count as slightly older than
  // they are, never as younger.
  const clock::MonoTime now = clock::Default().Mono();
  std::vector<int32_t> recent;
  {
    std::lock_guard lock(mu_);
    // Scan takes mu_ itself and may reorder recent_ through Owned, so the loop below walks a copy
    // made under the lock.
    recent = recent_;
  }
  for (int32_t pid : recent) {
    if (Scan(pid, inode, now)) return pid;
  }
  for (int32_t pid : table_->Pids()) {
    if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
    if (Scan(pid, inode, now)) return pid;
  }
  return ErrNotFound;
}

std::optional<int32_t> PidCache::FindCached(uint64_t inode) { return Check(inode, false, false); }

bool PidCache::Scan(int32_t pid, uint64_t inode, clock::MonoTime now) {
  std::vector<std::pair<int32_t, uint64_t>> read;
  bool found = false;
  // Results are gathered in a local vector first, so mu_ is not held while descriptors are read
  // and is then taken once for the whole batch.
  table_->Sockets(pid, [&](int32_t fd, uint64_t ino) {
    read.emplace_back(fd, ino);
    found = ino == inode;
    return !found;  // the rest of the table waits for a later miss
  });
  std::lock_guard lock(mu_);
  for (const auto& [fd, ino] : read) {
    // With the default limit, reaching 65536 entries empties the map before the next insert.
    // Losing entries costs only a later rescan, and found does not depend on the map.
    if (seen_.size() >= limits_.maxEntries) seen_.clear();
    seen_.insert_or_assign(ino, Seen{pid, fd, now});
  }
  if (found) Owned(pid);
  return found;
}

// The caller must hold mu_, as both Check and Scan do.
void PidCache::Owned(int32_t pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it == recent_.end()) {
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > limits_.recentOwners) recent_.pop_back();
  } else {
    // Moves the owner to the front and keeps the order of the rest: with recent_ = {A, B, C} and
    // owner C, the result is {C, A, B}.
    std::rotate(recent_.begin(), it, it + 1);
  }
}

namespace {
Finder& SystemFinder() {
  // Built on the first call and shared from then on, so all lookups use one system layer and one
  // Init result.
  static Finder finder(NewLinuxSystem());
  return finder;
}
}  // namespace

Result<ProcessInfo> findProcessName(std::string_view network, const netip::Addr& src, uint16_t srcPort,
                                    const netip::AddrPort& to) {
  return SystemFinder().Find(network, src, srcPort, to);
}

std::optional<Result<ProcessInfo>> tryFindProcessName(std::string_view network, const netip::Addr& src,
                                                      uint16_t srcPort, const netip::AddrPort& to) {
  return SystemFinder().TryFind(network, src, srcPort, to);
}

Result<std::string> FindPackageName(const constant::Metadata&) { return ErrPlatformNotSupport; }

}  // namespace core::process
