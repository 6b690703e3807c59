/*
 * Turns a point in time into a flag that waiters can check and a callback that wakes them. Set
 * arms a timer, or raises the flag at once when the time is not in the future. Callbacks run after
 * the mutex is released, so they may take other locks or call Passed.
 */
#include "core/common/net/deadline/pipe_deadline.h"

namespace core::deadline {

struct PipeDeadline::Inner {
  std::mutex mu;
  bool passed = false;
  // Raised by each Set and by the destructor; a timer that carries an older number does nothing.
  uint64_t gen = 0;
  AfterTimer timer;
  std::function<void()> onPassed;
};

PipeDeadline::PipeDeadline(std::function<void()> onPassed) : inner_(std::make_shared<Inner>()) {
  inner_->onPassed = std::move(onPassed);
}

PipeDeadline::~PipeDeadline() {
  std::lock_guard<std::mutex> g(inner_->mu);
  inner_->timer.Stop();
  inner_->gen++;
  inner_->onPassed = nullptr;
}

void PipeDeadline::Set(Time t) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> g(inner_->mu);
    // A timer that fired already is ignored through the generation.
    inner_->timer.Stop();
    uint64_t gen = ++inner_->gen;
    if (!network::IsZero(t)) {
      auto d = t - clock::Now();
      if (d <= clock::Duration::zero()) {
        // Only a change to passed is reported, so setting a second past time stays silent.
        if (!inner_->passed) notify = inner_->onPassed;
        inner_->passed = true;
      } else {
        inner_->passed = false;
        // A weak pointer keeps the timer, which Inner owns, from keeping Inner alive.
        std::weak_ptr<Inner> weak = inner_;
        inner_->timer = AfterFunc(d, [weak, gen] {
          auto in = weak.lock();
          if (!in) return;
          std::function<void()> cb;
          {
            std::lock_guard<std::mutex> g(in->mu);
            if (in->gen != gen) return;
            in->passed = true;
            cb = in->onPassed;
          }
          if (cb) cb();
        });
      }
    } else {
      inner_->passed = false;
    }
  }
  if (notify) notify();
}

bool PipeDeadline::Passed() const {
  std::lock_guard<std::mutex> g(inner_->mu);
  return inner_->passed;
}

}  // namespace core::deadline

namespace core::deadline {
void PipeDeadline::SetOnPassed(std::function<void()> f) {
  std::lock_guard<std::mutex> g(inner_->mu);
  inner_->onPassed = std::move(f);
}
}  // namespace core::deadline
