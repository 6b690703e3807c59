/*
 * Renders a map's statistics as multi-line text and turns the processor count into a small cached
 * limit for resize helpers.
 */
#include <algorithm>

#include "core/common/format/format.h"
#include "core/common/runtime/runtime.h"
#include "core/common/xsync/map.h"

namespace core::xsync {

std::string MapStats::ToString() const {
  std::string s = "MapStats{\n";
  s += Sprintf("RootBuckets:  %d\n", RootBuckets);
  s += Sprintf("TotalBuckets: %d\n", TotalBuckets);
  s += Sprintf("EmptyBuckets: %d\n", EmptyBuckets);
  s += Sprintf("Capacity:     %d\n", Capacity);
  s += Sprintf("Size:         %d\n", Size);
  s += Sprintf("Counter:      %d\n", Counter);
  s += Sprintf("CounterLen:   %d\n", CounterLen);
  s += Sprintf("MinEntries:   %d\n", MinEntries);
  s += Sprintf("MaxEntries:   %d\n", MaxEntries);
  s += Sprintf("TotalGrowths: %d\n", TotalGrowths);
  s += Sprintf("TotalShrinks: %d\n", TotalShrinks);
  s += "}\n";
  return s;
}

uint32_t parallelism() { return static_cast<uint32_t>(runtime::ProcessorCount()); }

// One less than `p`, clamped to 1..31: 8 gives 7 and 64 gives 31. Widening to 64 bits first lets a
// `p` of 0 become -1 and then 1 instead of wrapping round.
int32_t ResizeHelperLimitFor(uint32_t p) {
  const int64_t n = static_cast<int64_t>(p) - 1;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, 1), 31));
}

// Computed on the first call and kept for the life of the process.
int32_t resizeHelperLimit() {
  static const int32_t limit = ResizeHelperLimitFor(parallelism());
  return limit;
}

}  // namespace core::xsync
