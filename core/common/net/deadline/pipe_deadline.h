// One deadline that waiters can watch: it has passed once its time has come,
// and setting a new time re-opens it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/common/net/deadline/timer.h"
#include "core/common/network/conn.h"

namespace core::deadline {

using network::Time;

class PipeDeadline {
 public:
  // `onPassed` runs (without this deadline's lock) each time the deadline passes.
  explicit PipeDeadline(std::function<void()> onPassed = {});
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // A time in the past passes at once; the zero time means no deadline.
  void Set(Time t);
  bool Passed() const;
  void SetOnPassed(std::function<void()> f);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace core::deadline
