// What every capture loop paces its frames with. Header only: the back-ends
// are separate libraries and share nothing else.
#pragma once

#include "src/core/periodic_logger.h"

#include <chrono>
#include <thread>

namespace platf {

// Paces a capture loop: the first frame at once, then one frame interval after
// the previous planned time, or after now when the loop fell behind (a late
// frame causes no burst). Each sleep's lateness feeds the overshoot statistics.
class frame_pacer_t {
public:
  frame_pacer_t(std::chrono::nanoseconds interval, logging::latency_periodic_logger &overshoot)
      : interval_(interval), next_(std::chrono::steady_clock::now()), overshoot_(overshoot) {}

  void wait() {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now) {
      overshoot_.mark_start(next_);
      std::this_thread::sleep_until(next_);
      overshoot_.mark_end_and_log(std::chrono::steady_clock::now());
    }
    next_ += interval_;
    if (now > next_) {
      next_ = now + interval_;
    }
  }

private:
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_;
  logging::latency_periodic_logger &overshoot_;
};

} // namespace platf
