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
    return Error::New("invalid find process mode");
  }
  return Error();
}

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
    if (rows.ok()) row = SearchRows(*rows, udp, src, srcPort);
  }
  if (row == nullptr) {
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

Result<int32_t> PidCache::Find(uint64_t inode) {
  std::lock_guard lock(mu_);
  const clock::MonoTime now = clock::Default().Mono();
  if (auto it = seen_.find(inode); it != seen_.end()) {
    const Seen s = it->second;
    if (now - s.at <= limits_.maxAge && table_->SocketOf(s.pid, s.fd) == inode) {
      Owned(s.pid);
      return s.pid;
    }
    seen_.erase(it);
  }
  const std::vector<int32_t> recent = recent_;
  for (int32_t pid : recent) {
    if (Scan(pid, inode, now)) return pid;
  }
  for (int32_t pid : table_->Pids()) {
    if (std::find(recent.begin(), recent.end(), pid) != recent.end()) continue;
    if (Scan(pid, inode, now)) return pid;
  }
  return ErrNotFound;
}

std::optional<int32_t> PidCache::FindCached(uint64_t inode) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const auto it = seen_.find(inode);
  if (it == seen_.end()) return std::nullopt;
  const Seen s = it->second;
  if (clock::Default().Mono() - s.at > limits_.maxAge || table_->SocketOf(s.pid, s.fd) != inode) return std::nullopt;
  Owned(s.pid);
  return s.pid;
}

bool PidCache::Scan(int32_t pid, uint64_t inode, clock::MonoTime now) {
  bool found = false;
  table_->Sockets(pid, [&](int32_t fd, uint64_t ino) {
    if (seen_.size() >= limits_.maxEntries) seen_.clear();
    seen_.insert_or_assign(ino, Seen{pid, fd, now});
    found = ino == inode;
    return !found;  // the rest of the table waits for a later miss
  });
  if (found) Owned(pid);
  return found;
}

void PidCache::Owned(int32_t pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it == recent_.end()) {
    recent_.insert(recent_.begin(), pid);
    if (recent_.size() > limits_.recentOwners) recent_.pop_back();
  } else {
    std::rotate(recent_.begin(), it, it + 1);
  }
}

namespace {
Finder& SystemFinder() {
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
