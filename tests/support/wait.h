// Waiting in a test for what another thread, task or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace core::testsupport {

// Polls `done` every `step` until it holds or `limit` has passed; whether it held.
// The caller's own assertion after the wait says what was expected.
template <class F>
bool WaitUntil(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(done());
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace core::testsupport
