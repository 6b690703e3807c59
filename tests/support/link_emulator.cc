/*
 * Relays UDP datagrams between a client and one fixed target while imitating a poor link: loss, a
 * limited rate with a bounded queue, delay, jitter, reordering and duplication. A single thread in
 * Run polls both sockets, gives each datagram it keeps a time to leave, and holds it in a priority
 * queue until then. Direction 0 is client to target, direction 1 the way back. The other methods
 * talk to that thread through state guarded by mu_, which covers the options, the counters, the
 * flags and the outgoing socket.
 */
#include "tests/support/link_emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <random>
#include <stdexcept>

namespace core::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int BoundSocket(const std::string& ip, uint16_t port) {
  // Non-blocking, because Run reads until recvfrom fails; a blocking socket would hold it there
  // while queued datagrams fell due.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("link emulator: socket");
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("link emulator: bind " + ip);
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct Pending {
  Clock::time_point at;
  uint64_t seq;
  int dir;
  std::vector<uint8_t> data;
  // With std::greater the queue gives the earliest time first; for equal times the lower seq wins,
  // which keeps the order of arrival.
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

}  // namespace

LinkEmulator::LinkEmulator(const std::string& targetIP, uint16_t targetPort, LinkOptions o, const std::string& ip)
    : targetIP_(targetIP), bindIP_(ip), targetPort_(targetPort), o_(o) {
  listenFd_ = BoundSocket(ip, 0);
  outFd_ = BoundSocket(ip, 0);
  port_ = PortOf(listenFd_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

LinkEmulator::~LinkEmulator() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  // Wakes a poll that waits without a timeout. stop_ must be set before this, or Run could go
  // round once more and sleep again.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(outFd_);
  ::close(wakeFd_);
}

void LinkEmulator::Rebind() {
  std::lock_guard g(mu_);
  // Run swaps the socket at the start of its next pass; until then OutgoingPort gives the old
  // port.
  rebind_ = true;
}

uint16_t LinkEmulator::OutgoingPort() {
  std::lock_guard g(mu_);
  return PortOf(outFd_);
}

LinkCounters LinkEmulator::Counters() {
  std::lock_guard g(mu_);
  return counters_;
}

void LinkEmulator::SetOptions(LinkOptions o) {
  std::lock_guard g(mu_);
  o_ = o;
}

void LinkEmulator::Run() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(targetPort_);
  ::inet_pton(AF_INET, targetIP_.c_str(), &target.sin_addr);
  std::mt19937_64 rng;
  {
    std::lock_guard g(mu_);
    // Read once, so a seed passed to SetOptions later has no effect.
    rng.seed(o_.seed);
  }
  std::uniform_real_distribution<double> u(0, 1);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> q;
  Clock::time_point linkFree[2] = {Clock::now(), Clock::now()};
  sockaddr_in client{};
  bool haveClient = false;
  uint64_t seq = 0;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    int timeout = -1;
    if (!q.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(q.top().at - Clock::now()).count();
      // Rounded up to whole milliseconds: 1500 us gives 2, and 300 us gives 1 rather than a 0 that
      // would spin.
      timeout = wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
    }
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard g(mu_);
      if (stop_) return;
      if (rebind_) {
        rebind_ = false;
        // Bound while the old socket is still open, so the kernel cannot hand out the same port
        // again.
        int fresh = BoundSocket(bindIP_, 0);
        ::close(outFd_);
        outFd_ = fresh;
      }
      fds[2].fd = outFd_;
    }
    ::poll(fds, 3, timeout);
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    // Reads what is there on both sides, without waiting.
    for (int dir = 0; dir < 2; ++dir) {
      int fd = dir == 0 ? listenFd_ : fds[2].fd;
      // At most 256 from each side in a pass, so a flood cannot hold up the datagrams that are
      // due.
      for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (dir == 0) {
          client = from;
          haveClient = true;
        }
        std::lock_guard g(mu_);
        const LinkOptions& o = o_;
        counters_.received[dir]++;
        auto now = Clock::now();
        if (u(rng) < o.loss) {
          counters_.dropped[dir]++;
          counters_.droppedSizes[dir].push_back(static_cast<size_t>(n));
          continue;
        }
        Clock::time_point sent = now;
        if (o.rate > 0) {
          Clock::time_point start = std::max(now, linkFree[dir]);
          // The backlog in bytes, from the time the link is still busy. At a rate of 1000000 bytes
          // a second, 5 ms of backlog is 5000 bytes, and the datagram is dropped if queueBytes is
          // 4000; a 1000-byte datagram that fits keeps the link busy for 1 ms more.
          auto queued = std::chrono::duration<double>(start - now).count() * static_cast<double>(o.rate);
          if (queued > static_cast<double>(o.queueBytes)) {
            counters_.dropped[dir]++;
            counters_.droppedSizes[dir].push_back(static_cast<size_t>(n));
            continue;
          }
          sent = start + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * static_cast<double>(n) /
                                                                       static_cast<double>(o.rate)));
          linkFree[dir] = sent;
        }
        auto at = sent + o.delay +
                  std::chrono::microseconds(static_cast<int64_t>(u(rng) * static_cast<double>(o.jitter.count())));
        if (o.reorder > 0 && u(rng) < o.reorder) {
          at += o.reorderDelay;
          counters_.reordered[dir]++;
        }
        std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
        if (u(rng) < o.duplicate) {
          counters_.duplicated[dir]++;
          q.push({at + std::chrono::milliseconds(1), seq++, dir, d});
        }
        q.push({at, seq++, dir, std::move(d)});
      }
    }
    auto now = Clock::now();
    while (!q.empty() && q.top().at <= now) {
      const Pending& p = q.top();
      int fd;
      sockaddr_in to{};
      {
        std::lock_guard g(mu_);
        // Chosen when sending, so what was queued before a Rebind leaves from the new socket.
        fd = p.dir == 0 ? outFd_ : listenFd_;
        to = p.dir == 0 ? target : client;
        if (p.dir == 0 || haveClient) counters_.forwarded[p.dir]++;
      }
      if (p.dir == 0 || haveClient) {
        ::sendto(fd, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      q.pop();
    }
  }
}

}  // namespace core::testsupport
