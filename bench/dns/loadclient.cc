#include "bench/dns/loadclient.h"

#include <arpa/inet.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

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
  // The window is topped up with one sendmmsg and the replies taken with recvmmsg,
  // so that the client spends as few system calls per query as it can and the
  // server is what is measured.
  int64_t sent = 0, done = 0, outstanding = 0;
  uint16_t id = 1;
  const int slots = std::max(1, window);
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(slots), query);
  std::vector<iovec> outVec(static_cast<size_t>(slots));
  std::vector<mmsghdr> outMsg(static_cast<size_t>(slots));
  std::vector<std::array<uint8_t, 4096>> in(static_cast<size_t>(slots));
  std::vector<iovec> inVec(static_cast<size_t>(slots));
  std::vector<mmsghdr> inMsg(static_cast<size_t>(slots));
  for (size_t i = 0; i < static_cast<size_t>(slots); ++i) {
    outVec[i] = iovec{out[i].data(), out[i].size()};
    outMsg[i] = mmsghdr{};
    outMsg[i].msg_hdr.msg_iov = &outVec[i];
    outMsg[i].msg_hdr.msg_iovlen = 1;
    inVec[i] = iovec{in[i].data(), in[i].size()};
    inMsg[i] = mmsghdr{};
    inMsg[i].msg_hdr.msg_iov = &inVec[i];
    inMsg[i].msg_hdr.msg_iovlen = 1;
  }
  while (done < total) {
    const int64_t room = std::min<int64_t>(window - outstanding, total - sent);
    if (room > 0) {
      for (int64_t i = 0; i < room; ++i) {
        auto& q = out[static_cast<size_t>(i)];
        q[0] = static_cast<uint8_t>(id >> 8);
        q[1] = static_cast<uint8_t>(id);
        ++id;
      }
      const int n = ::sendmmsg(fd, outMsg.data(), static_cast<unsigned>(room), 0);
      if (n > 0) {
        sent += n;
        outstanding += n;
      }
    }
    int got = ::recvmmsg(fd, inMsg.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) {
        // Nothing within 200 ms: what is outstanding is lost.
        lost += outstanding;
        done += outstanding;
        outstanding = 0;
        continue;
      }
      got = ::recvmmsg(fd, inMsg.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
    }
    answered += got;
    done += got;
    outstanding = std::max<int64_t>(0, outstanding - got);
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

namespace {
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}
void Pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}
std::string Join(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s.empty() ? "-" : s;
}
}  // namespace

std::vector<int> SplitCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> all;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) all.push_back(c);
  }
  if (all.size() < 4) return {};
  const size_t half = all.size() / 2;
  Pin(std::vector<int>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half)));
  return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(half), all.end());
}

int LoadClientMain(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--load-client") != 0) return -1;
  if (argc != 8) return 2;
  std::vector<int> cpus;
  if (std::strcmp(argv[7], "-") != 0) {
    std::string list = argv[7];
    size_t at = 0;
    while (at < list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      cpus.push_back(std::stoi(list.substr(at, comma - at)));
      at = comma + 1;
    }
  }
  Pin(cpus);
  LoadResult r = RunLoad(static_cast<uint16_t>(std::atoi(argv[2])), Unhex(argv[6]), std::atoi(argv[3]),
                         std::atoi(argv[4]), std::atoll(argv[5]));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%lld %lld %.9f %.6f\n", static_cast<long long>(r.answered), static_cast<long long>(r.lost), r.seconds,
              cpu);
  return 0;
}

LoadResult RunLoadInChild(uint16_t port, const std::vector<uint8_t>& query, int sockets, int window,
                          int64_t perSocket, const std::vector<int>& cpus) {
  LoadResult r;
  r.lost = static_cast<int64_t>(sockets) * perSocket;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string args[] = {"/proc/self/exe",          "--load-client",       std::to_string(port),
                        std::to_string(sockets),   std::to_string(window), std::to_string(perSocket),
                        Hex(query),                Join(cpus)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  long long answered = 0, lost = 0;
  double seconds = 0, cpu = 0;
  if (std::sscanf(out.c_str(), "%lld %lld %lf %lf", &answered, &lost, &seconds, &cpu) == 4) {
    r.clientCpu = cpu;
    r.answered = answered;
    r.lost = lost;
    r.seconds = seconds;
  }
  return r;
}

}  // namespace dnsbench
