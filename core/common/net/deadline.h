// Deadline emulation for packet connections, and the in-memory pipe, as the
// rest of the core reaches them.
#pragma once

#include "core/common/net/deadline/conn.h"
#include "core/common/net/deadline/packet_conn.h"
#include "core/common/net/deadline/pipe.h"

namespace core::net {

using NetPacketConn = deadline::NetPacketConn;
inline constexpr auto* NewDeadlineNetPacketConn = &deadline::NewNetPacketConn;
inline constexpr auto* NewDeadlineEnhancePacketConn = &deadline::NewEnhancePacketConn;
inline constexpr auto* Pipe = &deadline::Pipe;

}  // namespace core::net
