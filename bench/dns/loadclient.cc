/*
 * Keeps a fixed window of DNS queries in flight over loopback UDP and counts what comes back.
 * RunLoad splits the sockets over threads; each thread runs Drive, an epoll loop that drains
 * replies, refills the windows and expires overdue queries on sockets no other thread touches. The
 * threads meet only in the atomics of Shared, which RunLoad samples at both ends of the measured
 * span. RunLoadInChild starts the same executable with the settings as arguments, LoadClientMain
 * turns them back into a spec and runs it, and one line of text on a pipe carries the result home.
 */
#include "bench/dns/loadclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace dnsbench {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kLostAfterMs = 200;
// Longer replies are cut off here, which does no harm because only the 12 header bytes are looked
// at.
constexpr size_t kReplyRoom = 1500;
// One slot per 16-bit DNS id, so any id read from a reply is a valid index.
constexpr size_t kIds = 65536;

// One client socket: its window of queries, each with its own id; the ids go up by
// one per query, so the outstanding ones lie in [oldest, next).
struct Flow {
  int fd = -1;
  int window = 0;
  int outstanding = 0;
  // Counts in 64 bits and is cut to 16 for the wire: from 65534 the next ids are 65534, 65535, 0,
  // 1.
  uint64_t next = 0;    // queries sent (the next id is next & 0xffff)
  uint64_t oldest = 0;  // no query below it is outstanding
  std::vector<uint8_t> waiting = std::vector<uint8_t>(kIds, 0);
  std::vector<uint32_t> sentMs = std::vector<uint32_t>(kIds, 0);
  std::vector<std::vector<uint8_t>> out;
  std::vector<iovec> outVec;
  std::vector<mmsghdr> outMsg;
  std::vector<std::array<uint8_t, kReplyRoom>> in;
  std::vector<iovec> inVec;
  std::vector<mmsghdr> inMsg;

  // The message headers point into this object's own buffers, so the vectors must not be resized
  // later and a Flow must not be copied. The query needs at least two bytes, since Fill writes the
  // id there.
  Flow(const std::vector<uint8_t>& query, int w) : window(std::max(1, w)) {
    const size_t n = static_cast<size_t>(window);
    out.assign(n, query);
    outVec.resize(n);
    outMsg.resize(n);
    in.resize(n);
    inVec.resize(n);
    inMsg.resize(n);
    for (size_t i = 0; i < n; ++i) {
      outVec[i] = iovec{out[i].data(), out[i].size()};
      outMsg[i] = mmsghdr{};
      outMsg[i].msg_hdr.msg_iov = &outVec[i];
      outMsg[i].msg_hdr.msg_iovlen = 1;
      inVec[i] = iovec{in[i].data(), in[i].size()};
      inMsg[i] = mmsghdr{};
      inMsg[i].msg_hdr.msg_iov = &inVec[i];
      inMsg[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~Flow() {
    if (fd >= 0) ::close(fd);
  }

  // Connecting lets sendmmsg go without addresses and makes the kernel drop datagrams from other
  // senders. On failure the destructor still closes the descriptor.
  bool Open(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  // Tops the window up with one sendmmsg.
  void Fill(uint32_t nowMs) {
    const int room = window - outstanding;
    if (room <= 0) return;
    for (int i = 0; i < room; ++i) {
      const uint16_t id = static_cast<uint16_t>(next + static_cast<uint64_t>(i));
      // Buffers belong to a position in the batch, not to an id; they can be reused at once
      // because the kernel has copied the datagrams when sendmmsg returns.
      auto& q = out[static_cast<size_t>(i)];
      q[0] = static_cast<uint8_t>(id >> 8);
      q[1] = static_cast<uint8_t>(id);
      // A query given up long ago may still hold this id only after 65536 more sends
      // on this socket; by then it was given up, so the slot is free.
      waiting[id] = 1;
      sentMs[id] = nowMs;
    }
    const int n = ::sendmmsg(fd, outMsg.data(), static_cast<unsigned>(room), 0);
    const int sent = n > 0 ? n : 0;
    // A short send leaves the tail unsent, so its marks are undone and those ids are used again.
    // With next at 100, room for 8 and 5 sent, ids 105 to 107 are cleared and next becomes 105.
    for (int i = sent; i < room; ++i) waiting[static_cast<uint16_t>(next + static_cast<uint64_t>(i))] = 0;
    next += static_cast<uint64_t>(sent);
    outstanding += sent;
  }

  // Takes the replies waiting; counts answers and bad replies.
  int64_t Drain(int64_t& bad) {
    int64_t got = 0;
    for (;;) {
      const int n = ::recvmmsg(fd, inMsg.data(), static_cast<unsigned>(window), MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        const auto& m = inMsg[static_cast<size_t>(i)];
        const uint8_t* b = in[static_cast<size_t>(i)].data();
        // Shorter than a DNS header, so there are no flags or counts to read.
        if (m.msg_len < 12) continue;
        const uint16_t id = static_cast<uint16_t>((b[0] << 8) | b[1]);
        if (waiting[id] == 0) continue;  // late (already given up) or not ours
        // Clearing the mark makes a duplicate of this reply fall under the check above, so
        // outstanding goes down once per query.
        waiting[id] = 0;
        --outstanding;
        ++got;
        // Needs the response bit, response code 0 and a nonzero answer count. Flags 0x81 0x80 with
        // count 1 pass; 0x81 0x83 (NXDOMAIN) is bad.
        const bool answer = (b[2] & 0x80) != 0 && (b[3] & 0x0f) == 0 && ((b[6] << 8) | b[7]) > 0;
        if (!answer) ++bad;
      }
      // A batch that is not full means the socket was emptied, which saves a further call just to
      // learn that.
      if (n < window) break;
    }
    return got;
  }

  // Gives up on the queries older than kLostAfterMs; their count.
  int64_t Expire(uint32_t nowMs) {
    int64_t lost = 0;
    while (oldest < next) {
      const uint16_t id = static_cast<uint16_t>(oldest);
      if (waiting[id] != 0) {
        if (nowMs - sentMs[id] < kLostAfterMs) break;
        waiting[id] = 0;
        --outstanding;
        ++lost;
      }
      ++oldest;
    }
    return lost;
  }
};

// Answered is updated while the load runs because RunLoad samples it live; lost and bad are added
// once, as each thread ends. The start time must be set before the threads exist.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> lost{0};
  std::atomic<int64_t> bad{0};
  std::atomic<int> failed{0};
  SteadyClock::time_point start;
  uint32_t Ms() const {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
  }
};

// Runs one thread's sockets until stop is set. A setup failure is counted and ends this thread
// only, but it makes the whole result not ok.
void Drive(const LoadSpec& spec, int sockets, Shared& sh) {
  std::vector<std::unique_ptr<Flow>> flows;
  for (int i = 0; i < sockets; ++i) {
    // Held by pointer so that growing the vector does not move a Flow away from its internal
    // pointers.
    flows.push_back(std::make_unique<Flow>(spec.query, spec.window));
    if (!flows.back()->Open(spec.port)) {
      sh.failed.fetch_add(1);
      return;
    }
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    sh.failed.fetch_add(1);
    return;
  }
  for (int i = 0; i < sockets; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, flows[static_cast<size_t>(i)]->fd, &ev);
  }
  for (auto& f : flows) f->Fill(sh.Ms());
  std::vector<epoll_event> ready(static_cast<size_t>(sockets));
  int64_t bad = 0, lost = 0;
  while (!sh.stop.load(std::memory_order_relaxed)) {
    // The 5 ms limit keeps the stop flag and the expiry checked even when no reply arrives.
    const int n = ::epoll_wait(ep, ready.data(), sockets, 5);
    const uint32_t now = sh.Ms();
    int64_t got = 0;
    for (int i = 0; i < n; ++i) {
      Flow& f = *flows[ready[static_cast<size_t>(i)].data.u32];
      got += f.Drain(bad);
      f.Fill(now);
    }
    if (got > 0) sh.answered.fetch_add(got, std::memory_order_relaxed);
    // Every socket is checked, not just the ready ones: one whose whole window was lost gets no
    // event and would otherwise stay stalled.
    for (auto& f : flows) {
      if (const int64_t l = f->Expire(now); l > 0) {
        lost += l;
        f->Fill(now);
      }
    }
  }
  ::close(ep);
  sh.lost.fetch_add(lost);
  sh.bad.fetch_add(bad);
}

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Reads two digits per byte, the inverse of Hex; an odd last digit is dropped.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace

LoadResult RunLoad(const LoadSpec& spec) {
  // Done before the threads are created, as they inherit the CPU set.
  Pin(spec.cpus);
  Shared sh;
  sh.start = SteadyClock::now();
  // No more threads than sockets, so that none is idle, and at least one.
  const int threads = std::clamp(spec.threads, 1, std::max(1, spec.sockets));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 16 sockets over 3 threads give 6, 5 and 5.
    const int mine = spec.sockets / threads + (t < spec.sockets % threads ? 1 : 0);
    pool.emplace_back([&spec, &sh, mine] { Drive(spec, mine, sh); });
  }
  auto sleepFor = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  sleepFor(spec.warmupSeconds);
  const int64_t a0 = sh.answered.load();
  const auto t0 = SteadyClock::now();
  sleepFor(spec.seconds);
  const int64_t a1 = sh.answered.load();
  const auto t1 = SteadyClock::now();
  sh.stop = true;
  // Lost and bad are complete only after the join, and the threads hold references to locals of
  // this function.
  for (auto& t : pool) t.join();
  LoadResult r;
  r.answered = a1 - a0;
  r.total = sh.answered.load();
  r.lost = sh.lost.load();
  r.bad = sh.bad.load();
  // The rate uses the time that really passed, since a sleep may overrun the requested span.
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.ok = sh.failed.load() == 0;
  return r;
}

void Pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> all;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return all;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) all.push_back(c);
  }
  return all;
}

// Empty items are skipped and a descending range adds nothing. "0,2-4" gives 0, 2, 3, 4: atoi
// stops at the dash for the low end and starts after it for the high end.
std::vector<int> ParseCpus(const std::string& list) {
  std::vector<int> cpus;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(at, comma - at);
    const size_t dash = item.find('-');
    if (!item.empty()) {
      const int lo = std::atoi(item.c_str());
      const int hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
      for (int c = lo; c <= hi; ++c) cpus.push_back(c);
    }
    at = comma + 1;
  }
  return cpus;
}

std::string JoinCpus(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  // The dash stands for an empty list, and LoadClientMain tests for it to leave the client
  // unpinned.
  return s.empty() ? "-" : s;
}

int LoadClientMain(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--load-client") != 0) return -1;
  // Program name, flag and eight values, in the order in which RunLoadInChild builds them; both
  // must change together.
  if (argc != 10) return 2;
  LoadSpec spec;
  spec.port = static_cast<uint16_t>(std::atoi(argv[2]));
  spec.sockets = std::atoi(argv[3]);
  spec.window = std::atoi(argv[4]);
  spec.threads = std::atoi(argv[5]);
  spec.warmupSeconds = std::atof(argv[6]);
  spec.seconds = std::atof(argv[7]);
  spec.query = Unhex(argv[8]);
  if (std::strcmp(argv[9], "-") != 0) spec.cpus = ParseCpus(argv[9]);
  LoadResult r = RunLoad(spec);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // The sscanf in RunLoadInChild expects exactly these seven fields in this order.
  std::printf("%d %lld %lld %lld %lld %.9f %.6f\n", r.ok ? 1 : 0, static_cast<long long>(r.answered),
              static_cast<long long>(r.total), static_cast<long long>(r.lost), static_cast<long long>(r.bad),
              r.seconds, cpu);
  return 0;
}

// Any failure, from the pipe to an incomplete report, returns the default result, whose ok is
// false.
LoadResult RunLoadInChild(const LoadSpec& spec) {
  LoadResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, so its printed line arrives here.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string args[] = {"/proc/self/exe",
                        "--load-client",
                        std::to_string(spec.port),
                        std::to_string(spec.sockets),
                        std::to_string(spec.window),
                        std::to_string(spec.threads),
                        std::to_string(spec.warmupSeconds),
                        std::to_string(spec.seconds),
                        Hex(spec.query),
                        JoinCpus(spec.cpus)};
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must outlive the spawn call.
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
  int ok = 0;
  long long answered = 0, total = 0, lost = 0, bad = 0;
  double seconds = 0, cpu = 0;
  if (std::sscanf(out.c_str(), "%d %lld %lld %lld %lld %lf %lf", &ok, &answered, &total, &lost, &bad, &seconds,
                  &cpu) == 7) {
    r.ok = ok == 1;
    r.answered = answered;
    r.total = total;
    r.lost = lost;
    r.bad = bad;
    r.seconds = seconds;
    r.clientCpu = cpu;
  }
  return r;
}

}  // namespace dnsbench
