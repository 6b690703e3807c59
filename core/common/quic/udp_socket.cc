#include "core/common/quic/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "core/common/network/socket.h"

namespace core::quic {

namespace {

bool On(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (std::strcmp(v, t) == 0) return true;
  }
  return false;
}

}  // namespace

SocketSwitches ReadSocketSwitches() {
  SocketSwitches s;
  s.DisableGSO = On("QUIC_GO_DISABLE_GSO");
  s.DisableECN = On("QUIC_GO_DISABLE_ECN");
  return s;
}

bool PrepareSocket(network::PacketConn& pc) {
  auto* udp = dynamic_cast<network::UDPConn*>(&pc);
  if (udp == nullptr) return false;
  udp->WithFd([](int fd) {
    // Room for the bursts of a fast connection (the kernel caps it at rmem_max/wmem_max).
    int buf = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    int v4 = IP_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    int v6 = IPV6_PMTUDISC_DO;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
  });
  return true;
}

}  // namespace core::quic
