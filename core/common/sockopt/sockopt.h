// Socket options on system sockets: address reuse for the packet sockets of
// the dialer, the DNS server and the UDP inbounds.
#pragma once

#include <functional>
#include <memory>

#include "core/common/errors/errors.h"
#include "core/common/network/conn.h"

namespace core::sockopt {

// Access to a system socket's descriptor: Control runs fn with it while it
// cannot be closed, or fails (ErrNetClosing once the socket is closed).
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual Error Control(const std::function<void(int fd)>& fn) = 0;
};
using RawConnPtr = std::shared_ptr<RawConn>;

// A connection over a system socket that hands out its raw access.
class WithSyscallConn {
 public:
  virtual ~WithSyscallConn() = default;
  virtual Result<RawConnPtr> SyscallConn() = 0;
};

// Sets SO_REUSEADDR (level SOL_SOCKET) to the 4-byte integer 1.
Error reuseControl(int fd);  // NOLINT: the system's name

// Runs reuseControl inside the raw connection's Control; the option's failure
// comes first, then Control's own.
Error RawConnReuseaddr(RawConn& rawConn);

// Address reuse for a packet connection over a system socket (a UDP socket
// of the network package, or one offering WithSyscallConn); other packet
// connections are left alone, without error.
Error UDPReuseaddr(network::PacketConn* packetConn);

}  // namespace core::sockopt
