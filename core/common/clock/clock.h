// The one injectable clock of the process: wall time and monotonic time. Code
// that needs time asks Default(); tests install a FakeClock and move it by hand,
// so nothing waits for real time to pass.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace core::clock {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime Now() const override;
  MonoTime Mono() const override;
};

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));
  WallTime Now() const override;
  MonoTime Mono() const override;
  void Advance(Duration d);
  void SetWall(WallTime t);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

// The process clock. Defaults to the system clock.
const Clock& Default();
inline WallTime Now() { return Default().Now(); }
inline MonoTime Mono() { return Default().Mono(); }

// Installs `c` as the process clock until the guard is destroyed (tests).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock* c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* prev_;
};

}  // namespace core::clock
