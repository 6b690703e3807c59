#include "core/component/process/process.h"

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

Result<ProcessInfo> Finder::Find(std::string_view network, const netip::Addr& src, uint16_t srcPort) {
  std::call_once(init_, [this] {
    initErr_ = sys_->Init();
    if (initErr_) {
      log::Errorln("Initialize PROCESS-NAME failed: %s", initErr_);
      log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
  });
  if (initErr_) return initErr_;
  bool udp = false;
  if (network == "udp") {
    udp = true;
  } else if (network != "tcp") {
    return ErrInvalidNetwork;
  }
  // A dual-stack inbound reports IPv4 clients as IPv4-mapped; their sockets are IPv4 ones.
  const bool ipv6 = src.IsValid() && !src.Unmap().Is4();
  auto rows = sys_->Sockets(udp, ipv6);
  if (!rows.ok()) return rows.error();
  const SocketRow* row = SearchRows(*rows, udp, src, srcPort);
  if (row == nullptr) return ErrNotFound;
  auto pid = sys_->FindPid(row->inode);
  if (!pid.ok()) return pid.error();
  auto path = sys_->ExecPath(*pid);
  if (!path.ok()) return path.error();
  return ProcessInfo{row->uid, *pid, std::move(*path)};
}

Result<ProcessInfo> findProcessName(std::string_view network, const netip::Addr& src, uint16_t srcPort) {
  static Finder finder(NewLinuxSystem());
  return finder.Find(network, src, srcPort);
}

Result<std::string> FindPackageName(const constant::Metadata&) { return ErrPlatformNotSupport; }

}  // namespace core::process
