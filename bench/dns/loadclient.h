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
  double Qps() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// query is a packed DNS message; its id is rewritten per send.
LoadResult RunLoad(uint16_t port, const std::vector<uint8_t>& query, int sockets, int window, int64_t perSocket);

}  // namespace dnsbench
