// The shared listen functions: every inbound socket of the core (the local
// ports, the protocol servers, the DNS server) is opened here, so the Fast
// Open, multipath TCP and keep-alive switches apply to all of them. Also the
// named-pipe listener of the control link: a Unix stream socket at a path.
#pragma once

#include <string>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/context.h"

namespace core::inbound {

// Fast Open on TCP listeners ("inbound-tfo"); off until switched on.
void SetTfo(bool open);
bool Tfo();
// Multipath TCP on listeners ("inbound-mptcp"); unset reads as off.
void SetMPTCP(bool open);
bool MPTCP();

// The Fast Open queue length of TCP listeners.
inline constexpr int kFastOpenQueue = 256;

// A TCP listener on "ip:port" (":port" or an empty host: every address;
// "localhost" is the loopback address of the family).
Result<network::ListenerPtr> ListenContext(Context ctx, std::string network, std::string address);
Result<network::ListenerPtr> Listen(std::string network, std::string address);
// A UDP socket bound to the address.
Result<network::PacketConnPtr> ListenPacketContext(Context ctx, std::string network, std::string address);
Result<network::PacketConnPtr> ListenPacket(std::string network, std::string address);

// A stream listener at `path`: mode 0600, buffers of 262144 bytes. An
// existing entry at the path is removed first only when it is a socket.
Result<network::ListenerPtr> ListenNamedPipe(std::string path);
// The same socket as a listening descriptor (non-blocking, close-on-exec),
// for a server that accepts on its own.
Result<int> ListenNamedPipeFd(const std::string& path);

inline constexpr int kNamedPipeBufferSize = 262144;

// The address check of the listen functions: "localhost" becomes the
// loopback address; any other host must be an IP literal.
Result<std::string> preResolve(const std::string& network, const std::string& address);  // NOLINT

}  // namespace core::inbound
