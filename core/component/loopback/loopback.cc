#include "core/component/loopback/loopback.h"

#include <cstdlib>
#include <cstring>

#include "core/common/callback/callback.h"
#include "core/component/iface/iface.h"

namespace core::loopback {

const Error ErrReject = Error::New("reject loopback connection");

namespace {

const bool kDisabled = ParseBoolTrue(std::getenv("DISABLE_LOOPBACK_DETECTOR"));

// An endpoint, IPv4-mapped taken as IPv4.
std::optional<netip::AddrPort> EndpointOf(const network::AddrPtr& addr) {
  if (!addr) return std::nullopt;
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return std::nullopt;
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(scratch.DstIP.Unmap(), scratch.DstPort);
}

void PutEndpoint(uint64_t* out, const netip::Addr& ip, uint16_t port) {
  out[0] = ip.Hi();
  out[1] = ip.Lo();
  out[2] = static_cast<uint64_t>(port) | (ip.Is4() ? (uint64_t{1} << 32) : 0);
}

Detector::ConnKey KeyOf(const netip::Addr& localIP, uint16_t localPort, const netip::Addr& remoteIP,
                        uint16_t remotePort) {
  Detector::ConnKey k{};
  PutEndpoint(k.data(), localIP, localPort);
  PutEndpoint(k.data() + 3, remoteIP, remotePort);
  return k;
}

// Inbounds that hand over a captured connection with its original
// destination: a connection of the core's own caught there still goes to the
// address the core dialled.
bool CarriesOriginalDestination(const constant::Metadata& m) {
  return m.Type == constant::TUN || m.Type == constant::REDIR || m.Type == constant::TPROXY;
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
  // A connection is known by both its ends: on Linux a socket the core dials
  // and a client's socket to one of the core's ports may share one local
  // address and port, and only the remote end tells them apart.
  auto local = EndpointOf(conn->LocalAddr());
  if (!local) return conn;
  auto remote = EndpointOf(conn->RemoteAddr());
  if (!remote) return conn;
  auto key = KeyOf(local->GetAddr(), local->Port(), remote->GetAddr(), remote->Port());
  connMap_.Store(key, true);
  // The connection may outlive the outbound and its detector.
  return callback::NewCloseCallbackConn(std::move(conn), [weak = weak_from_this(), key] {
    if (auto d = weak.lock()) d->connMap_.Delete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto ep = EndpointOf(conn->LocalAddr());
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
  // Back through one of the core's ports: the inbound accepted it on the
  // address the core's own socket is connected to.
  netip::Addr in = metadata.InIP.Unmap();
  if (in.IsValid() && connMap_.Load(KeyOf(src, metadata.SrcPort, in, metadata.InPort)).second) {
    return Rejection(metadata);
  }
  netip::Addr dst = metadata.DstIP.Unmap();
  if (CarriesOriginalDestination(metadata) && dst.IsValid() &&
      connMap_.Load(KeyOf(src, metadata.SrcPort, dst, metadata.DstPort)).second) {
    return Rejection(metadata);
  }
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
