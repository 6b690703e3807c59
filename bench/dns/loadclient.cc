#include "bench/dns/loadclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace dnsbench {
namespace {

void OneSocket(uint16_t port, std::vector<uint8_t> query, int window, int64_t total, std::atomic<int64_t>& answered,
               std::atomic<int64_t>& lost) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    lost += total;
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    lost += total;
    return;
  }
  int64_t sent = 0, done = 0, outstanding = 0;
  uint16_t id = 1;
  std::vector<uint8_t> buf(4096);
  while (done < total) {
    while (outstanding < window && sent < total) {
      query[0] = static_cast<uint8_t>(id >> 8);
      query[1] = static_cast<uint8_t>(id);
      ++id;
      if (::send(fd, query.data(), query.size(), 0) < 0) break;
      ++sent;
      ++outstanding;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) {
      // Nothing within 200 ms: what is outstanding is lost.
      lost += outstanding;
      done += outstanding;
      outstanding = 0;
      continue;
    }
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      ++answered;
      ++done;
      if (outstanding > 0) --outstanding;
    }
  }
  ::close(fd);
}

}  // namespace

LoadResult RunLoad(uint16_t port, const std::vector<uint8_t>& query, int sockets, int window, int64_t perSocket) {
  std::atomic<int64_t> answered{0}, lost{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < sockets; ++i) {
    threads.emplace_back([&, i] {
      (void)i;
      OneSocket(port, query, window, perSocket, answered, lost);
    });
  }
  for (auto& t : threads) t.join();
  LoadResult r;
  r.answered = answered.load();
  r.lost = lost.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace dnsbench
