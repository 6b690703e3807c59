// The stream copy: forwards the bytes that the source's wrappers hold, skips
// wrappers that may be bypassed, and then, when both ends are plain TCP sockets
// (Linux), moves small pieces with recv and send and a bulk stream with
// splice(2), else goes through pooled buffers taken only once data has arrived.
#pragma once

#include <cstdint>

#include "core/common/network/conn.h"

namespace core::network {

struct CopyResult {
  int64_t n = 0;
  Error err;  // none when the source reached its end
};

// Which path the last copies took (for tests and benchmarks).
struct CopyStats {
  uint64_t spliced = 0;
  uint64_t buffered = 0;
};
CopyStats GetCopyStats();

// Copies from src to dst until src ends (success) or a read or write fails.
awaitable<CopyResult> Copy(ConnPtr dst, ConnPtr src);

// Turns splice off for the process (benchmarks compare both paths).
void SetSpliceEnabled(bool on);

}  // namespace core::network
