// Runs a function once a duration has passed on the process clock (a fake
// clock in tests moves it by hand).
#pragma once

#include <functional>

#include "core/common/clock/clock.h"

namespace core::deadline {

using AfterTimer = clock::Timer;

inline AfterTimer AfterFunc(clock::Duration d, std::function<void()> fn) {
  return clock::Default().ScheduleAfter(d, std::move(fn));
}

}  // namespace core::deadline
