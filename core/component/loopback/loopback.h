// The loopback detector of a direct-type outbound: it records both ends of
// every connection the outbound opens, and refuses a new connection that is
// one of them seen from the other side (its source is the recorded local end
// and the inbound took it on the recorded remote end, or, for captured
// connections, that is its destination), and a UDP flow whose source port is
// one of the outbound's own; such traffic would otherwise leave the core, come
// back into it and be sent out again without end.
//
//   auto d = loopback::NewDetector();           // null with DISABLE_LOOPBACK_DETECTOR
//   if (Error e = loopback::CheckConn(d, *metadata)) return e;
//   ... dial ...
//   conn = loopback::NewConn(d, conn);          // recorded until its first Close
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/common/errors/errors.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"

namespace core::loopback {

// "reject loopback connection": the rejection wraps it ("%w to: %s").
extern const Error ErrReject;

class Detector : public std::enable_shared_from_this<Detector> {
 public:
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  Error CheckConn(const constant::Metadata& metadata);
  Error CheckPacketConn(const constant::Metadata& metadata);

  // Local then remote end: address halves, port with the family.
  using ConnKey = std::array<uint64_t, 6>;

 private:
  xsync::Map<ConnKey, bool> connMap_;
  xsync::Map<uint16_t, bool> packetConnMap_;
};
using DetectorPtr = std::shared_ptr<Detector>;

// A new detector, or null when "DISABLE_LOOPBACK_DETECTOR" was true at start.
DetectorPtr NewDetector();

// The operations on a detector that may be absent (then they do nothing).
constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn);
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn);
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata);
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata);

// Go's strconv.ParseBool truth: "1", "t", "T", "TRUE", "true", "True".
bool ParseBoolTrue(const char* value);

}  // namespace core::loopback
