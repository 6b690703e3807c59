/*
 * Computes exponential back-off delays and sleeps for them; each delay asked for advances an
 * atomic attempt counter, so successive waits grow until it is reset.
 */
#include "core/component/slowdown/slowdown.h"

#include <cmath>
#include <mutex>
#include <random>

namespace core::slowdown {
namespace {

// Uniform in [0, 1) with 53 random bits.
double RandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  // The shift keeps 53 bits, which a double holds exactly, so the result cannot round up to 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

// With New()'s settings, attempt 3 gives 10 ms · 2^3 = 80 ms, jittered to between 10 and 80 ms;
// attempt 7 reaches up to 1280 ms and is cut to 1 s.
clock::Duration Backoff::ForAttempt(double attempt) const {
  using std::chrono::nanoseconds;
  auto min = Min > clock::Duration::zero() ? Min : clock::Duration(std::chrono::milliseconds(100));
  auto max = Max > clock::Duration::zero() ? Max : clock::Duration(std::chrono::seconds(10));
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(std::chrono::duration_cast<nanoseconds>(min).count());
  double d = minf * std::pow(factor, attempt);
  if (Jitter) d = RandomUnit() * (d - minf) + minf;
  // The largest double below 2^63.
  if (!(d <= 9223372036854774784.0)) return max;
  auto dur = std::chrono::duration_cast<clock::Duration>(nanoseconds(static_cast<int64_t>(d)));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

clock::Duration Backoff::Duration() {
  // fetch_add returns the old count, so the first delay uses attempt 0.
  uint64_t n = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(n));
}

runtime::awaitable<Error> SlowDown::Wait(Context ctx) {
  clock::Duration d = backoff_.Duration();
  co_return co_await runtime::Sleep(std::move(ctx), d);
}

std::shared_ptr<SlowDown> New() {
  return std::make_shared<SlowDown>(
      Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
}

}  // namespace core::slowdown
