// Test support for the listeners: a blocking loopback client's reads and writes, the
// start-up record of a port and the inbound address lists opened to every client.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/adapter/inbound/inbound.h"
#include "core/listener/auth/auth.h"

namespace core::listener::testing {

// Bytes that may hold NULs, from a literal and its length.
inline std::string S(const char* p, size_t n) { return std::string(p, n); }

inline void SendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
}

// Up to n bytes: fewer when the peer closes (or the receive timeout passes) first.
inline std::string RecvN(int fd, size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Everything until the peer closes (or the receive timeout passes).
inline std::string RecvAll(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// An enabled port on addr, its users from store (none when null).
inline config::AuthServer Cfg(std::string addr, auth::AuthStorePtr store = nullptr) {
  config::AuthServer c;
  c.Enable = true;
  c.Listen = std::move(addr);
  c.AuthStore = std::move(store);
  return c;
}

// The port of "host:port".
inline uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The configuration's default: every address may connect, none is turned away.
inline void AllowAll() {
  inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
  inbound::SetDisAllowedIPs({});
}

}  // namespace core::listener::testing
