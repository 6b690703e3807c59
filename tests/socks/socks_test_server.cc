// A small SOCKS4/4a/5 server for tests and benchmarks: runs the server
// handshakes, dials the target directly and relays. Listens on 127.0.0.1 at the
// port given as its only argument (0: one the kernel picks) and, once it accepts
// connections, writes that port on a line of its own to its standard output, so
// that a caller waits for the line instead of guessing when the server is up.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/bufio.h"
#include "core/common/net/relay.h"
#include "core/common/netip/netip.h"
#include "core/common/network/socket.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

namespace asio = boost::asio;
using core::network::awaitable;
using core::network::ConnPtr;

namespace {

awaitable<core::Result<ConnPtr>> Dial(std::string hostport) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = core::netip::SplitHostPort(hostport);
  if (!hp) co_return hp.error();
  asio::ip::tcp::resolver resolver(ex);
  auto [ec, results] =
      co_await resolver.async_resolve(hp->host, hp->port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return core::Errorf("resolve %s: %s", hostport, ec.message());
  core::Error last = core::Error::New("no address");
  for (const auto& r : results) {
    auto c = co_await core::network::DialTCP(ex, r.endpoint());
    if (c) co_return ConnPtr(*c);
    last = c.error();
  }
  co_return last;
}

awaitable<void> Handle(ConnPtr raw) {
  auto conn = core::net::NewBufferedConn(raw);
  auto first = co_await conn->Peek(1);
  if (!first) {
    conn->Close();
    co_return;
  }
  std::string target;
  if ((*first)[0] == 5) {
    auto r = co_await core::socks5::ServerHandshake(conn, nullptr);
    if (r.err || r.command != core::socks5::CmdConnect) {
      conn->Close();
      co_return;
    }
    target = r.target.String();
  } else if ((*first)[0] == 4) {
    auto r = co_await core::socks4::ServerHandshake(conn, nullptr);
    if (r.err) {
      conn->Close();
      co_return;
    }
    target = r.addr;
  } else {
    conn->Close();
    co_return;
  }
  auto remote = co_await Dial(target);
  if (!remote) {
    std::fprintf(stderr, "dial %s: %s\n", target.c_str(), std::string(remote.error().Text()).c_str());
    conn->Close();
    co_return;
  }
  // The relay in a task of its own, so that this handshake's frame is gone
  // while the tunnel idles.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, core::net::Relay(conn, *remote), asio::detached);
}

awaitable<void> Serve(asio::io_context& io, std::shared_ptr<core::network::TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // Each connection on its own strand: both relay directions run there.
    asio::co_spawn(asio::make_strand(io), Handle(*c), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(argv[1]));
  asio::io_context io;
  auto l = core::network::TCPListener::Listen(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  if (!l) {
    std::fprintf(stderr, "%s\n", std::string(l.error().Text()).c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*l)->Port()));
  std::fflush(stdout);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, Serve(io, *l), asio::detached);
  std::vector<std::thread> threads;
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < n; i++) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
