// Deadline emulation as the rest of the core reaches it.
#pragma once

#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/packet_conn.h"
#include "core/common/net/deadline/pipe.h"

namespace core::net {

// Streams that already honour read deadlines (pipes, emulated ones) are
// returned as they are.
inline network::ConnPtr NewDeadlineConn(network::ConnPtr conn) { return deadline::NewConn(std::move(conn)); }

using NetPacketConn = deadline::NetPacketConn;
inline constexpr auto* NewDeadlineNetPacketConn = &deadline::NewNetPacketConn;
inline constexpr auto* NewDeadlineEnhancePacketConn = &deadline::NewEnhancePacketConn;
inline constexpr auto* Pipe = &deadline::Pipe;

}  // namespace core::net
