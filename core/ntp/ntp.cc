/*
 * Keeps one process-wide clock correction in an atomic, so threads can read the corrected time
 * while another replaces the offset, without a mutex.
 */
#include "core/ntp/ntp.h"

#include <atomic>
#include <cstdint>

namespace core::ntp {
namespace {
std::atomic<int64_t> offsetNanos{0};
}  // namespace

void SetOffset(clock::Duration offset) { offsetNanos.store(offset.count()); }

clock::Duration GetOffset() { return clock::Duration(offsetNanos.load()); }

clock::WallTime Now() {
  const clock::WallTime now = clock::Now();
  const int64_t off = offsetNanos.load();
  if (off == 0) return now;
  return now + clock::Duration(off);
}

}  // namespace core::ntp
