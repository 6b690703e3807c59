// Memory use of a process, as the connection registry reports it.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/errors/errors.h"

namespace core::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident set, bytes; JSON "rss"
  uint64_t VMS = 0;  // virtual size, bytes; JSON "vms"

  // {"rss":N,"vms":N}
  std::string MarshalJSON() const;
};

// Reads the counters of process `pid` from /proc/<pid>/statm. The resident set is
// the working-set figure; the total virtual size stands in for the committed memory
// that other platforms report, so both agree with ps's RSS and VSZ columns.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace core::memory
