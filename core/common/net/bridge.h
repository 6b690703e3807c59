// The network-layer operations that callers of this package use, so that they
// need not reach into core/common/network themselves.
#pragma once

#include "core/common/net/deadline/conn.h"
#include "core/common/network/conn.h"

namespace core::net {

using network::CalculateFrontHeadroom;
using network::CalculateRearHeadroom;
using network::CreateReadWaiter;
using network::NewExtendedConn;
using network::NewExtendedReader;
using network::NewExtendedWriter;
using network::NewReadWaitOptions;
using network::UnwrapReader;
using network::WriteBuffer;

// A connection with working read deadlines: pipes and connections that
// emulate them already are handed back as they are.
inline network::ConnPtr NewDeadlineConn(network::ConnPtr conn) { return deadline::NewConn(std::move(conn)); }

}  // namespace core::net
