/*
 * Turns on address reuse for a packet connection by running setsockopt on its descriptor inside
 * RawConn::Control. A UDP socket of the network package is wrapped on the spot, and other
 * connections are asked for their own raw access.
 */
#include "core/common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/common/network/socket.h"

namespace core::sockopt {

namespace {

Error ErrnoError(int code) { return Error::New(ErrnoText(code)); }

class UDPRawConn final : public RawConn {
 public:
  explicit UDPRawConn(network::UDPConn* udp) : udp_(udp) {}
  Error Control(const std::function<void(int fd)>& fn) override {
    if (!udp_->WithFd([&](int fd) { fn(fd); })) return ErrNetClosing;
    return Error();
  }

 private:
  // Not owned: the connection must outlive this wrapper, which UDPReuseaddr keeps only for one
  // call.
  network::UDPConn* udp_;
};

}  // namespace

Error reuseControl(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return ErrnoError(errno);
  return Error();
}

Error RawConnReuseaddr(RawConn& rawConn) {
  Error innerErr;
  Error err = rawConn.Control([&](int fd) { innerErr = reuseControl(fd); });
  if (innerErr) return innerErr;
  return err;
}

Error UDPReuseaddr(network::PacketConn* packetConn) {
  if (auto* udp = network::ExactCast<network::UDPConn>(packetConn)) {
    UDPRawConn raw(udp);
    return RawConnReuseaddr(raw);
  }
  if (auto* sc = dynamic_cast<WithSyscallConn*>(packetConn)) {
    auto raw = sc->SyscallConn();
    if (!raw.ok()) return raw.error();
    // Success with a null pointer means there is no descriptor to set.
    if (!*raw) return Error();
    return RawConnReuseaddr(**raw);
  }
  return Error();
}

}  // namespace core::sockopt
