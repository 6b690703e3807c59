// The in-process hand-off: a connection of the core's own that goes where the rules
// (or a named outbound) send it, exactly like a user's. One end of an in-memory pipe
// goes to the tunnel as if a listener had accepted it; the caller gets the other.
#pragma once

#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/constant/listener.h"

namespace core::inner {

// "tunnel uninitialized": no tunnel has been stored yet.
extern const Error ErrTunnelUninitialized;

// Stores the hand-off's tunnel (the configuration does this when the tunnel first
// serves inner connections).
void New(constant::InboundHandlerPtr tunnel);
// The stored tunnel, or null.
constant::InboundHandlerPtr GetTunnel();

// A stream to address ("host:port") through tunnel; proxy names an outbound to use
// instead of the rules, or is empty. The tunnel side runs in its own task; closing the
// returned end ends it.
Result<network::ConnPtr> HandleTcp(const constant::InboundHandlerPtr& tunnel, std::string_view address,
                                   std::string_view proxy);
// The same with the tunnel's end given: conn goes to the tunnel (in its own task) as
// the inner connection to address; the caller keeps whatever else it has of it.
Error HandleTcpConn(const constant::InboundHandlerPtr& tunnel, std::string_view address, std::string_view proxy,
                    network::ConnPtr conn);

}  // namespace core::inner
