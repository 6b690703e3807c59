// The Linux process lookup of a new loopback connection of this process, with
// a child process holding 2,000 more socket descriptors on the machine:
//  - Lookup: as the tunnel asks it (one socket query by the connection's four
//    ends, the inode cache, the executable's path);
//  - TryFindCached: the quick form, for a socket the cache holds;
//  - LookupByPort: the same without the connection's destination (the kernel
//    walks its whole TCP table for the port's sockets);
//  - FullScan: the same with a cache that remembers nothing, so that every
//    lookup reads the descriptor tables of the processes in /proc order up to
//    the owner (what each lookup cost before the cache).
// Connecting and closing are outside the timed part.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "core/component/process/process.h"

namespace {

using core::process::Finder;

struct Setup {
  int listener = -1;
  uint16_t port = 0;
  pid_t holder = -1;
  Setup() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 64) != 0) std::abort();
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int gate[2];
    if (pipe(gate) != 0) std::abort();
    holder = fork();
    if (holder == 0) {
      for (int i = 0; i < 2000; ++i) {
        if (socket(AF_INET, SOCK_DGRAM, 0) < 0) break;
      }
      close(gate[1]);  // the parent's read ends
      pause();
      _exit(0);
    }
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);  // the child has made its sockets
    close(gate[0]);
  }
  ~Setup() {
    kill(holder, SIGKILL);
    int status;
    waitpid(holder, &status, 0);
    close(listener);
  }
  // A new connection from this process: (client fd, accepted fd, client port).
  std::tuple<int, int, uint16_t> Connect() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    socklen_t len = sizeof a;
    getsockname(c, reinterpret_cast<sockaddr*>(&a), &len);
    return {c, s, ntohs(a.sin_port)};
  }
};

const core::netip::Addr kLoopback = core::netip::Addr::From4({127, 0, 0, 1});

void BM_Lookup(benchmark::State& state) {
  static Setup setup;
  Finder finder(core::process::NewLinuxSystem());
  for (auto _ : state) {
    state.PauseTiming();
    auto [c, s, port] = setup.Connect();
    state.ResumeTiming();
    auto got = finder.Find("tcp", kLoopback, port, core::netip::AddrPort(kLoopback, setup.port));
    state.PauseTiming();
    if (!got.ok() || got->pid != getpid()) state.SkipWithError("the lookup did not find this process");
    close(c);
    close(s);
    state.ResumeTiming();
  }
}

// The quick form on the I/O thread: a socket the cache already holds (one socket
// query, one check of its descriptor, the executable's path).
void BM_TryFindCached(benchmark::State& state) {
  static Setup setup;
  Finder finder(core::process::NewLinuxSystem());
  const core::netip::AddrPort to(kLoopback, setup.port);
  for (auto _ : state) {
    state.PauseTiming();
    auto [c, s, port] = setup.Connect();
    if (!finder.Find("tcp", kLoopback, port, to).ok()) state.SkipWithError("the lookup did not find this process");
    state.ResumeTiming();
    auto got = finder.TryFind("tcp", kLoopback, port, to);
    state.PauseTiming();
    if (!got || !got->ok() || (*got)->pid != getpid()) state.SkipWithError("the quick lookup did not answer");
    close(c);
    close(s);
    state.ResumeTiming();
  }
}

void BM_LookupByPort(benchmark::State& state) {
  static Setup setup;
  Finder finder(core::process::NewLinuxSystem());
  for (auto _ : state) {
    state.PauseTiming();
    auto [c, s, port] = setup.Connect();
    state.ResumeTiming();
    auto got = finder.Find("tcp", kLoopback, port);
    state.PauseTiming();
    if (!got.ok() || got->pid != getpid()) state.SkipWithError("the lookup did not find this process");
    close(c);
    close(s);
    state.ResumeTiming();
  }
}

void BM_FullScan(benchmark::State& state) {
  static Setup setup;
  auto sys = core::process::NewLinuxSystem();
  if (sys->Init()) std::abort();
  core::process::PidCache cache(core::process::NewLinuxProcTable(),
                                {.maxEntries = 1 << 16, .maxAge = core::clock::Duration(0), .recentOwners = 0});
  for (auto _ : state) {
    state.PauseTiming();
    auto [c, s, port] = setup.Connect();
    state.ResumeTiming();
    auto rows = sys->Sockets(false, false, port);
    const core::process::SocketRow* row = rows.ok() ? core::process::SearchRows(*rows, false, kLoopback, port) : nullptr;
    auto pid = row ? cache.Find(row->inode) : core::Result<int32_t>(core::process::ErrNotFound);
    state.PauseTiming();
    if (!pid.ok() || *pid != getpid()) state.SkipWithError("the scan did not find this process");
    close(c);
    close(s);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Lookup)->UseRealTime();
BENCHMARK(BM_TryFindCached)->UseRealTime();
BENCHMARK(BM_LookupByPort)->UseRealTime();
BENCHMARK(BM_FullScan)->UseRealTime();

BENCHMARK_MAIN();
