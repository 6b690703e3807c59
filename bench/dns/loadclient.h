// A small bounded UDP load client for DNS servers on loopback: a few threads, each
// driving some sockets with at most `window` queries outstanding per socket, for a
// warm-up and then a measured span of fixed length. A query whose reply has not come
// within 200 ms counts as lost and its slot is sent again (a late reply is ignored),
// so one lost datagram costs one query, not a stalled window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dnsbench {

struct LoadSpec {
  uint16_t port = 0;
  std::vector<uint8_t> query;  // a packed DNS message; its id is rewritten per send
  int sockets = 16;
  int window = 8;             // outstanding queries per socket
  int threads = 1;            // sockets are dealt out over the threads
  double warmupSeconds = 0.1;  // answered but not counted
  double seconds = 0.4;        // the measured span
  std::vector<int> cpus;       // the client's CPUs (empty: not pinned)
};

struct LoadResult {
  int64_t answered = 0;  // replies inside the measured span
  int64_t total = 0;     // replies of the whole run (warm-up and drain included)
  int64_t lost = 0;      // queries given up after 200 ms
  int64_t bad = 0;       // replies that were not a NOERROR answer
  double seconds = 0;    // length of the measured span
  double clientCpu = 0;  // CPU seconds of the client process (user + system), when separate
  bool ok = false;       // the client ran and reported
  double Qps() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// Runs the load in this process (threads unpinned unless spec.cpus is set).
LoadResult RunLoad(const LoadSpec& spec);

// The same load from a separate process (this program started again with
// --load-client), pinned to spec.cpus, so that the server under test is measured
// alone. The program's main must call LoadClientMain first.
LoadResult RunLoadInChild(const LoadSpec& spec);

// When argv asks for the load client: runs it, prints its result and returns the exit
// code; otherwise -1.
int LoadClientMain(int argc, char** argv);

// The CPUs this process may run on.
std::vector<int> AllowedCpus();
// Pins the calling thread (and what it starts afterwards) to cpus; nothing when empty.
void Pin(const std::vector<int>& cpus);
// "2,3,4" <-> {2,3,4}; ranges "2-4" are read too.
std::vector<int> ParseCpus(const std::string& list);
std::string JoinCpus(const std::vector<int>& cpus);

}  // namespace dnsbench
