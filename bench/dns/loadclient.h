// A small bounded UDP load client for DNS servers on loopback: a few sockets, each
// with at most `window` queries outstanding, until `perSocket` queries were answered
// or given up (a reply that does not come within 200 ms counts as lost).
#pragma once

#include <cstdint>
#include <vector>

namespace dnsbench {

struct LoadResult {
  int64_t answered = 0;
  int64_t lost = 0;
  double seconds = 0;
  // CPU seconds the client itself used (user + system), when it ran in a process of
  // its own: near seconds x its CPUs means the client, not the server, set the pace.
  double clientCpu = 0;
  double Qps() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// query is a packed DNS message; its id is rewritten per send. Runs in this process.
LoadResult RunLoad(uint16_t port, const std::vector<uint8_t>& query, int sockets, int window, int64_t perSocket);

// The same load from a separate process (this program started again with
// --load-client), pinned to `cpus` when not empty, so that the server under test is
// measured alone. The program's main must call LoadClientMain first.
LoadResult RunLoadInChild(uint16_t port, const std::vector<uint8_t>& query, int sockets, int window,
                          int64_t perSocket, const std::vector<int>& cpus);

// When argv asks for the load client: runs it, prints its result and returns the exit
// code; otherwise -1.
int LoadClientMain(int argc, char** argv);

// Splits the CPUs this process may use in two halves (none when fewer than 4): the
// first for the servers (this process is pinned to it, so that the servers it starts
// inherit it), the second is returned for the load client.
std::vector<int> SplitCpus();

}  // namespace dnsbench
