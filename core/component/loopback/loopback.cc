#include "core/component/loopback/loopback.h"

#include <cstdlib>
#include <cstring>

#include "core/common/callback/callback.h"
#include "core/component/iface/iface.h"

namespace core::loopback {

const Error ErrReject = Error::New("reject loopback connection");

namespace {

const bool kDisabled = ParseBoolTrue(std::getenv("DISABLE_LOOPBACK_DETECTOR"));

std::array<uint64_t, 3> KeyOf(const netip::Addr& ip, uint16_t port) {
  return {ip.Hi(), ip.Lo(), static_cast<uint64_t>(port) | (ip.Is4() ? (uint64_t{1} << 32) : 0)};
}

// The local endpoint of a connection, IPv4-mapped taken as IPv4.
std::optional<netip::AddrPort> LocalEndpoint(const network::AddrPtr& local) {
  if (!local) return std::nullopt;
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(local)) return std::nullopt;
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(scratch.DstIP.Unmap(), scratch.DstPort);
}

Error Rejection(const constant::Metadata& m) { return Errorf("%w to: %s", ErrReject, m.RemoteAddress()); }

}  // namespace

bool ParseBoolTrue(const char* v) {
  if (v == nullptr) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (std::strcmp(v, t) == 0) return true;
  }
  return false;
}

DetectorPtr NewDetector() {
  if (kDisabled) return nullptr;
  return std::make_shared<Detector>();
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto ep = LocalEndpoint(conn->LocalAddr());
  if (!ep) return conn;
  auto key = KeyOf(ep->GetAddr(), ep->Port());
  connMap_.Store(key, true);
  // The connection may outlive the outbound and its detector.
  return callback::NewCloseCallbackConn(std::move(conn), [weak = weak_from_this(), key] {
    if (auto d = weak.lock()) d->connMap_.Delete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto ep = LocalEndpoint(conn->LocalAddr());
  if (!ep) return conn;
  uint16_t port = ep->Port();
  packetConnMap_.Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn), [weak = weak_from_this(), port] {
    if (auto d = weak.lock()) d->packetConnMap_.Delete(port);
  });
}

Error Detector::CheckConn(const constant::Metadata& metadata) {
  netip::Addr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Error();
  if (connMap_.Load(KeyOf(src, metadata.SrcPort)).second) return Rejection(metadata);
  return Error();
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) {
  netip::Addr src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return Error();
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && packetConnMap_.Load(metadata.SrcPort).second) return Rejection(metadata);
  return Error();
}

constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn) {
  return d ? d->NewConn(std::move(conn)) : conn;
}
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckConn(metadata) : Error();
}
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Error();
}

}  // namespace core::loopback
