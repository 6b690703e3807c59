#include "core/common/clock/clock.h"

namespace core::clock {
namespace {
const SystemClock kSystem;
std::atomic<const Clock*> current{&kSystem};
}  // namespace

WallTime SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}
MonoTime SystemClock::Mono() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

FakeClock::FakeClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}
WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
MonoTime FakeClock::Mono() const {
  std::lock_guard lk(mu_);
  return mono_;
}
void FakeClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  wall_ += d;
  mono_ += d;
}
void FakeClock::SetWall(WallTime t) {
  std::lock_guard lk(mu_);
  wall_ = t;
}

const Clock& Default() { return *current.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock* c) : prev_(current.exchange(c, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() { current.store(prev_, std::memory_order_release); }

}  // namespace core::clock
