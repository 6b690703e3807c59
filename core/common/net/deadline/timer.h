// Runs a function once a duration has passed on the process clock.
#pragma once

#include <functional>
#include <memory>

#include "core/common/clock/clock.h"

namespace core::deadline {

class AfterTimer {
 public:
  AfterTimer() = default;
  // True when this call kept the function from running.
  bool Stop();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend AfterTimer AfterFunc(clock::Duration d, std::function<void()> fn);
  std::shared_ptr<State> state_;
};

AfterTimer AfterFunc(clock::Duration d, std::function<void()> fn);

}  // namespace core::deadline
