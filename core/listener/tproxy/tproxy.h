// The TProxy listeners. This build cannot set the transparent-proxy socket
// option, so both constructors fail with "not supported on current platform"
// after checking the address, and never leave the port bound.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound/inbound.h"
#include "core/common/errors/errors.h"
#include "core/constant/listener.h"

namespace core::listener::tproxy {

extern const Error ErrNotSupported;  // "not supported on current platform"

// Never made in this build; the type exists for the callers' signatures.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::string RawAddress() const = 0;
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;
using UDPListener = Listener;
using UDPListenerPtr = ListenerPtr;

Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr tunnel, std::vector<inbound::Addition> additions = {});
Result<UDPListenerPtr> NewUDP(std::string addr, constant::InboundHandlerPtr tunnel,
                              std::vector<inbound::Addition> additions = {});

}  // namespace core::listener::tproxy
