// HTTP/2 frames from a client (after the preface) to the HTTP server with a
// duplex route: every request is a duplex stream whose handler echoes its body.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <cstring>
#include <string>

#include "core/common/httpserver/httpserver.h"
#include "core/common/runtime/runtime.h"

namespace {

namespace hs = core::httpserver;

boost::asio::awaitable<void> EchoBody(hs::Request, std::shared_ptr<hs::Duplex> io) {
  io->Respond(200, {{"Content-Type", "application/grpc"}});
  uint8_t buf[1000];
  for (int i = 0; i < 1000; i++) {
    auto r = co_await io->Read(buf);
    if (!r || *r == 0) break;
    if (*r > sizeof buf) __builtin_trap();
    if (co_await io->Write(std::span<const uint8_t>(buf, *r))) break;
  }
}

std::shared_ptr<hs::Server> MakeServer() {
  hs::Options o;
  o.idleTimeout = std::chrono::seconds(2);
  o.duplexRoute = [](const hs::Request& head) -> hs::DuplexHandler {
    if (head.path.empty()) return nullptr;
    return EchoBody;
  };
  o.http2StreamWindow = 4096;
  return hs::Server::Create(core::runtime::GetExecutor(), [](hs::Request) -> boost::asio::awaitable<hs::Response> {
    co_return hs::Response::Text(404, "404 page not found\n");
  }, o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  static auto server = MakeServer();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  hs::Socket inner(boost::asio::make_strand(core::runtime::GetExecutor()));
  boost::system::error_code ec;
  inner.assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), sv[0], ec);
  server->ServeConnection(std::move(inner));
  std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data), size);
  // Writes and reads interleaved, so that the server's answers never block it;
  // then the end of the input, and its answers until it closes (or 2 s pass).
  size_t off = 0;
  bool shut = false;
  char buf[65536];
  for (int rounds = 0; rounds < 2000; rounds++) {
    pollfd p{sv[1], static_cast<short>(POLLIN | (off < in.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    if (p.revents & POLLIN) {
      if (::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    if ((p.revents & POLLOUT) && off < in.size()) {
      const ssize_t n = ::send(sv[1], in.data() + off, in.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) off += static_cast<size_t>(n);
    }
    if (off == in.size() && !shut) {
      ::shutdown(sv[1], SHUT_WR);
      shut = true;
    }
  }
  ::close(sv[1]);
  return 0;
}
