// What the QUIC endpoints do with kernel UDP sockets beyond plain sends and reads: the
// don't-fragment bit that path-MTU probes need, and the switches that turn the
// segmentation offload and ECN off.
#pragma once

#include "core/common/network/conn.h"

namespace core::quic {

// The environment's switches, read at every call: "QUIC_GO_DISABLE_GSO" and
// "QUIC_GO_DISABLE_ECN" set to "true" (or "1", "t", "TRUE", "True") turn the feature
// off; anything else, or nothing, leaves it on.
struct SocketSwitches {
  bool DisableGSO = false;
  bool DisableECN = false;
};
SocketSwitches ReadSocketSwitches();

// Sets the don't-fragment bit (IPv4 and IPv6) on a kernel UDP socket, so a datagram
// larger than the path fails or is dropped rather than fragmented; other packet
// connections are left as they are. Whether it was a kernel UDP socket.
bool PrepareSocket(network::PacketConn& pc);

}  // namespace core::quic
