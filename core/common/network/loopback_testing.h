// Test helpers: plain blocking sockets on 127.0.0.1, for tests that play the
// client or server side of a real port without going through the runtime.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>

namespace core::network::testing {

// Where FreeLoopbackPort keeps its reservations, shared by all test processes.
inline constexpr char kLoopbackPortLocks[] = "/tmp/core-test-ports";

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the
// kernel chose, which is written to *port; a stream socket also listens with the
// backlog. -1 on failure.
inline int BindLoopback(int type, uint16_t* port, int backlog = 128) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A connected TCP socket to 127.0.0.1:port whose reads give up after
// recv_timeout_seconds (0: never), or -1 when nothing listens there.
inline int ConnectLoopback(uint16_t port, int recv_timeout_seconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (recv_timeout_seconds > 0) {
    timeval tv{recv_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Whether something accepts TCP connections on 127.0.0.1:port right now.
inline bool CanConnectLoopback(uint16_t port) {
  int fd = ConnectLoopback(port, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a socket of the type can be bound to 127.0.0.1:port right now.
inline bool CanBindLoopback(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a listener that reopens the port binds it: a connection of the closed listener
  // still in TIME_WAIT does not hold the port, a socket still listening does.
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = LoopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Holds port for this process until it exits, against every other test process
// that draws ports here: an exclusive lock on a file named after the port, whose
// descriptor is kept open (the kernel drops the lock when the process ends, however
// it ends, and the descriptor is not passed on to children; only the last few
// hundred are kept). False if another process (or an earlier draw of this one)
// holds it. Where the lock folder cannot be made, nothing is held and every port
// counts as free.
inline bool ReserveLoopbackPort(uint16_t port) {
  static const bool ready = [] {
    ::mkdir(kLoopbackPortLocks, 0777);
    struct stat st {};
    return ::stat(kLoopbackPortLocks, &st) == 0 && S_ISDIR(st.st_mode) && ::access(kLoopbackPortLocks, W_OK) == 0;
  }();
  if (!ready) return true;
  char path[sizeof kLoopbackPortLocks + 16];
  std::snprintf(path, sizeof path, "%s/%u", kLoopbackPortLocks, static_cast<unsigned>(port));
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The lock lasts while fd is open: for the process's life, except that past
  // kHeld reservations the oldest is let go (its peer has long been started).
  static constexpr size_t kHeld = 256;
  static std::mutex mu;
  static std::deque<int> held;
  std::lock_guard g(mu);
  held.push_back(fd);
  if (held.size() > kHeld) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

// A port on 127.0.0.1 that was free a moment ago, for both TCP and UDP (peers such
// as DNS servers bind both). It is drawn below the kernel's ephemeral range, where
// the client sockets of tests running at the same time cannot take it before the
// peer binds it, and it is reserved for this process (ReserveLoopbackPort), so no
// other test process running at the same time draws it too; the socket type is
// kept for the callers that name it.
inline uint16_t FreeLoopbackPort(int /*type*/ = SOCK_STREAM) {
  static std::atomic<uint32_t> seq{0};
  const uint32_t base = static_cast<uint32_t>(::getpid()) * 7919u;
  for (int i = 0; i < 400; ++i) {
    const uint32_t draw = (base + seq.fetch_add(1) * 104729u) % 12000u;
    const auto port = static_cast<uint16_t>(20000u + draw);
    if (CanBindLoopback(port, SOCK_STREAM) && CanBindLoopback(port, SOCK_DGRAM) && ReserveLoopbackPort(port)) {
      return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace core::network::testing
