// Back-off for repeated failures: Backoff gives the delay for the n-th attempt
// (exponential, optionally jittered, clamped), SlowDown waits those delays and
// Do runs an operation that only starts waiting after a run of failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/runtime.h"

namespace core::slowdown {

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, clock::Duration min, clock::Duration max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o) : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {
    attempt_.store(o.attempt_.load());
  }
  Backoff& operator=(const Backoff& o) {
    Factor = o.Factor;
    Jitter = o.Jitter;
    Min = o.Min;
    Max = o.Max;
    attempt_.store(o.attempt_.load());
    return *this;
  }

  // The delay for the current attempt; the counter then advances.
  clock::Duration Duration();
  // The delay for attempt n (0 is Min): Min·Factor^n, jittered between Min and
  // that when Jitter is on, clamped to [Min, Max]. Min 100 ms, Max 10 s and
  // Factor 2 stand in for values that are not positive.
  clock::Duration ForAttempt(double attempt) const;
  void Reset() { attempt_.store(0); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  // Same settings, counter at 0.
  Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

  double Factor = 0;
  bool Jitter = false;
  clock::Duration Min{};
  clock::Duration Max{};

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  explicit SlowDown(Backoff backoff) : backoff_(std::move(backoff)) {}
  // Waits the next back-off delay; the context's error when it ends first.
  runtime::awaitable<Error> Wait(Context ctx);

  int64_t ErrTimes() const { return errTimes_.load(); }
  Backoff& GetBackoff() { return backoff_; }

 private:
  friend class DoAccess;
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
};

// Min 10 ms, Max 1 s, Factor 2, Jitter on.
std::shared_ptr<SlowDown> New();

class DoAccess {
 public:
  static bool NeedWait(SlowDown& s) { return s.errTimes_.load() > 10; }
  static void Failed(SlowDown& s) { s.errTimes_.fetch_add(1); }
  static void Succeeded(SlowDown& s) {
    s.errTimes_.store(0);
    s.backoff_.Reset();
  }
};

// Runs op; after more than 10 failures in a row each call first waits the
// next back-off delay (returning the context's error when it ends first).
template <class T>
runtime::awaitable<Result<T>> Do(std::shared_ptr<SlowDown> s, Context ctx, std::function<runtime::awaitable<Result<T>>()> op) {
  if (DoAccess::NeedWait(*s)) {
    Error e = co_await s->Wait(ctx);
    if (e) co_return e;
  }
  Result<T> r = co_await op();
  if (r) {
    DoAccess::Succeeded(*s);
  } else {
    DoAccess::Failed(*s);
  }
  co_return r;
}

}  // namespace core::slowdown
