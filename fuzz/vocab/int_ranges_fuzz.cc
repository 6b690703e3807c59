// Integer-range texts: parsing never fails hard, and what parses writes back to
// a text that parses to the same list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/utils/ranges.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto r = core::utils::NewUnsignedRanges<T>(text);
  if (!r.ok()) return;
  auto again = core::utils::NewUnsignedRanges<T>(r->String());
  // Text output longer than 28 parts cannot come from a valid input.
  if (!again.ok() || !(*again == *r)) std::abort();
  for (const auto& range : *r) {
    if (range.Start() > range.End()) std::abort();
    if (!r->Check(range.Start()) || !r->Check(range.End())) std::abort();
  }
  auto merged = *r;
  merged.Merge();
  for (size_t i = 1; i < merged.size(); ++i) {
    if (merged[i - 1].End() >= merged[i].Start()) std::abort();
  }
  int budget = 1000;
  r->Range([&](T) { return --budget > 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<uint8_t>(text);
  RoundTrip<uint16_t>(text);
  (void)core::utils::NewUnsignedRange<uint64_t>(text);
  return 0;
}
