#include "core/listener/tproxy/tproxy.h"

#include "core/adapter/inbound/listen.h"

namespace core::listener::tproxy {

const Error ErrNotSupported = Error::New("not supported on current platform");

Result<ListenerPtr> New(std::string addr, constant::InboundHandlerPtr, std::vector<inbound::Addition>) {
  // A bad or busy address reports its own error; otherwise the option step fails.
  auto socket = inbound::Listen("tcp", addr);
  if (!socket) return socket.error();
  (*socket)->Close();
  return ErrNotSupported;
}

Result<UDPListenerPtr> NewUDP(std::string addr, constant::InboundHandlerPtr, std::vector<inbound::Addition>) {
  auto socket = inbound::ListenPacket("udp", addr);
  if (!socket) return socket.error();
  (*socket)->Close();
  return ErrNotSupported;
}

}  // namespace core::listener::tproxy
