// The hand-off between inbounds and the tunnel, and the named inbounds as the
// listener management and the control interfaces see them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/constant/adapters.h"

namespace core::constant {

// Where every inbound hands what it accepts: the tunnel. Safe to call from many
// tasks at once.
class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // Takes the accepted stream and its record and handles the connection to its
  // end before returning; the tunnel owns the stream from the call on and
  // closes it. Listeners call it from a task of their own per connection.
  virtual awaitable<void> HandleTCPConn(network::ConnPtr conn, MetadataPtr metadata) = 0;
  // Takes one inbound datagram with its record; the tunnel owns the datagram
  // and drops it when it discards it. Queues it without waiting: it is dropped
  // when the queue is full or closed.
  virtual awaitable<void> HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  // The table of UDP flows.
  virtual NatTablePtr NatTable() const = 0;
};
using InboundHandlerPtr = std::shared_ptr<InboundHandler>;

// The option record of one named inbound.
class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same settings: a reload keeps an inbound running when its new
  // configuration is Equal to the old one.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};
using InboundConfigPtr = std::shared_ptr<const InboundConfig>;

// One named inbound.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address it actually listens on.
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual InboundConfigPtr Config() const = 0;
  // Opens the listener and hands everything it accepts to the tunnel.
  virtual Error Listen(InboundHandlerPtr tunnel) = 0;
  virtual std::string Name() const = 0;
  // The listen address as configured.
  virtual std::string RawAddress() const = 0;
};
using InboundListenerPtr = std::shared_ptr<InboundListener>;

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<network::AddrPtr> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace core::constant
