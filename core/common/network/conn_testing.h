// Test helpers for stream connections: byte views of text, reading to the end,
// and a connected pair of loopback TCP sockets.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/network/conn.h"
#include "core/common/network/socket.h"

namespace core::network::testing {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes the text whole (the string lives in the coroutine until then).
inline awaitable<IOResult> WriteStr(ConnPtr c, std::string s) { co_return co_await c->Write(Bytes(s)); }

// Everything the connection yields until its first error (end of stream included).
inline awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IOResult r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

// A client and the server side it was accepted as, over 127.0.0.1.
inline awaitable<std::pair<ConnPtr, ConnPtr>> TcpPair(boost::asio::any_io_executor ex) {
  auto l = TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto c = co_await DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), (*l)->Port()});
  auto s = co_await (*l)->Accept();
  (*l)->Close();
  co_return std::make_pair(ConnPtr(*c), *s);
}

}  // namespace core::network::testing
