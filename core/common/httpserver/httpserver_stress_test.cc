// Many clients at once on both protocols' code paths, with a shutdown in the
// middle: every reply that arrives is whole, and the server ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "core/common/httpserver/httpserver.h"
#include "core/common/network/loopback_testing.h"

namespace core::httpserver {
namespace {

using core::network::testing::ConnectLoopback;

// Runs an echo server on four io threads while eight client threads each open up to 40
// connections, one after another, with two requests on each. The handler counts its calls, and
// once 100 have begun the main thread shuts the server down under the remaining load. Clients
// tally whole and broken replies in shared atomics, which are checked after the clients are
// joined.
TEST(ServerStressTest, ConcurrentClientsAndAShutdownInTheMiddle) {
  asio::io_context io;
  // Without the guard, run() could return at once, since the threads start before any work is
  // posted.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  std::atomic<int> handled{0};
  Router router;
  router.Route("echo", [&handled](Request r) -> asio::awaitable<Response> {
    handled.fetch_add(1);
    co_return Response::Text(200, r.body);
  });
  auto server = Server::Create(io.get_executor(), router.AsHandler());
  ASSERT_TRUE(server->Listen({asio::ip::make_address_v4("127.0.0.1"), 0}).IsNil());
  uint16_t port = server->LocalEndpoint().port();
  std::promise<void> done;
  asio::co_spawn(server->Executor(), server->Serve(), [&done](std::exception_ptr) { done.set_value(); });

  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < 40; ++k) {
        int fd = ConnectLoopback(port);
        if (fd < 0) return;  // the listener is gone
        std::string body = "client " + std::to_string(c) + " request " + std::to_string(k);
        std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size());
        // Both requests go out in one send; only the second asks for close, which lets the read
        // loop below reach end of stream.
        std::string req = head + "\r\n\r\n" + body + head + "\r\nConnection: close\r\n\r\n" + body;
        std::string out;
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
          char buf[4096];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        // Each reply that came is whole: status line, then the body it echoes.
        size_t pos = 0;
        // A connection cut before any status line adds to neither counter. Resuming at the echoed
        // body moves past this status line, so two full replies count as 2.
        while ((pos = out.find("HTTP/1.1 200 OK", pos)) != std::string::npos) {
          size_t at = out.find(body, pos);
          if (at == std::string::npos) {
            broken.fetch_add(1);
            break;
          }
          whole.fetch_add(1);
          pos = at;
        }
      }
    });
  }
  while (handled.load() < 100) std::this_thread::yield();
  server->Shutdown();
  for (auto& t : clients) t.join();
  // Serve() must finish while the io threads still run; after stop() its completion handler might
  // never fire.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GE(whole.load(), 100);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace core::httpserver
