// SOCKS5 clients for the tests that drive the real core: a CONNECT, one UDP
// exchange, and one association to several targets, through a port, without
// authentication.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/common/network/loopback_testing.h"

namespace core_process {

// At least atLeast bytes from the socket, or what came before it closed.
inline std::string ReadSome(int fd, size_t atLeast) {
  std::string out;
  char buf[4096];
  while (out.size() < atLeast) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A SOCKS5 CONNECT (no authentication) through the port to 127.0.0.1:target; the
// connected socket, or -1.
inline int Socks5Connect(uint16_t port, uint16_t target) {
  int fd = core::network::testing::ConnectLoopback(port, 5);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  if (ReadSome(fd, 2) != std::string("\x05\x00", 2)) {
    ::close(fd);
    return -1;
  }
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xff)};
  ::send(fd, req, sizeof req, MSG_NOSIGNAL);
  const std::string reply = ReadSome(fd, 10);
  if (reply.size() < 10 || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A SOCKS5 UDP association through the port (no authentication), kept open
// for exchanges with several targets; ok() once the relay address came.
class Socks5Association {
 public:
  explicit Socks5Association(uint16_t port) {
    control_ = core::network::testing::ConnectLoopback(port, 5);
    if (control_ < 0) return;
    const unsigned char hello[] = {5, 1, 0};
    ::send(control_, hello, sizeof hello, MSG_NOSIGNAL);
    const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    if (ReadSome(control_, 2) != std::string("\x05\x00", 2) || ::send(control_, req, sizeof req, MSG_NOSIGNAL) <= 0) return;
    const std::string reply = ReadSome(control_, 10);
    if (reply.size() < 10 || reply[1] != 0 || reply[3] != 1) return;
    relay_.sin_family = AF_INET;
    std::memcpy(&relay_.sin_addr, reply.data() + 4, 4);
    std::memcpy(&relay_.sin_port, reply.data() + 8, 2);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Socks5Association() {
    if (udp_ >= 0) ::close(udp_);
    if (control_ >= 0) ::close(control_);
  }
  Socks5Association(const Socks5Association&) = delete;
  Socks5Association& operator=(const Socks5Association&) = delete;
  bool ok() const { return udp_ >= 0; }
  bool connected() const { return control_ >= 0; }

  // One exchange with 127.0.0.1:target: the answer's payload (without its
  // SOCKS header), empty when none came. The datagram is sent up to
  // `attempts` times, each waiting waitMs for the answer.
  std::string Exchange(uint16_t target, const std::string& payload, int attempts = 1, int waitMs = 5000) {
    std::string out;
    if (!ok()) return out;
    std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    datagram.push_back(static_cast<char>(target >> 8));
    datagram.push_back(static_cast<char>(target & 0xff));
    datagram += payload;
    for (int attempt = 0; attempt < attempts && out.empty(); attempt++) {
      ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
      pollfd pf{udp_, POLLIN, 0};
      if (::poll(&pf, 1, waitMs) > 0) {
        char buf[2048];
        const ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
        if (n > 10) out.assign(buf + 10, static_cast<size_t>(n - 10));
      }
    }
    return out;
  }

 private:
  int control_ = -1, udp_ = -1;
  sockaddr_in relay_{};
};

// One SOCKS5 UDP exchange through the port to 127.0.0.1:target (an association
// of its own): the payload of the answer, empty when none came.
inline std::string Socks5UDP(uint16_t port, uint16_t target, const std::string& payload, int attempts = 1,
                             int waitMs = 5000) {
  Socks5Association a(port);
  if (!a.connected()) return "<no connection>";
  return a.Exchange(target, payload, attempts, waitMs);
}

// One SOCKS5 UDP association through port; one datagram to each of the
// targets on 127.0.0.1 from the same client socket. The payloads that come
// back within 3 s, keyed by the port they came from.
inline std::map<uint16_t, std::string> Socks5UDPTo(uint16_t port, const std::vector<std::pair<uint16_t, std::string>>& sends) {
  std::map<uint16_t, std::string> got;
  int fd = core::network::testing::ConnectLoopback(port, 5);
  if (fd < 0) return got;
  const unsigned char hello[] = {5, 1, 0};
  ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (ReadSome(fd, 2) == std::string("\x05\x00", 2) && ::send(fd, req, sizeof req, MSG_NOSIGNAL) > 0) {
    const std::string reply = ReadSome(fd, 10);
    if (reply.size() >= 10 && reply[1] == 0 && reply[3] == 1) {
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
      std::memcpy(&relay.sin_port, reply.data() + 8, 2);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      for (int attempt = 0; attempt < 3 && got.size() < sends.size(); attempt++) {
        for (const auto& [target, payload] : sends) {
          if (got.count(target)) continue;
          std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
          datagram.push_back(static_cast<char>(target >> 8));
          datagram.push_back(static_cast<char>(target & 0xff));
          datagram += payload;
          ::sendto(u, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
        }
        for (;;) {
          pollfd pf{u, POLLIN, 0};
          if (::poll(&pf, 1, 1500) <= 0) break;
          char buf[4096];
          const ssize_t n = ::recv(u, buf, sizeof buf, 0);
          if (n <= 10) continue;
          const uint16_t from = static_cast<uint16_t>(static_cast<unsigned char>(buf[8]) << 8 | static_cast<unsigned char>(buf[9]));
          got[from].assign(buf + 10, static_cast<size_t>(n - 10));
          if (got.size() == sends.size()) break;
        }
      }
      ::close(u);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace core_process
