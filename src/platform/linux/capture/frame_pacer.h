// What every capture loop paces its frames with. Header only: the back-ends
// are separate libraries and share nothing else.
#pragma once

#include "src/core/periodic_logger.h"

#include <chrono>
#include <thread>

namespace platf {

// The time a capture loop paces itself on: the steady clock, or a test's.
class pacing_clock_t {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~pacing_clock_t() = default;
  virtual time_point now() = 0;
  // Returns at `when` or later.
  virtual void sleep_until(time_point when) = 0;

  // The steady clock, slept on with sleep_until.
  static pacing_clock_t &steady();
};

namespace detail {
class steady_pacing_clock_t final : public pacing_clock_t {
public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point when) override { std::this_thread::sleep_until(when); }
};
} // namespace detail

inline pacing_clock_t &pacing_clock_t::steady() {
  static detail::steady_pacing_clock_t clock;
  return clock;
}

// Paces a capture loop: the first frame at once, then one frame interval after
// the previous planned time, or after now when the loop fell behind (a late
// frame causes no burst). Each sleep's lateness feeds the overshoot statistics.
class frame_pacer_t {
public:
  frame_pacer_t(std::chrono::nanoseconds interval, logging::latency_periodic_logger &overshoot,
                pacing_clock_t &clock = pacing_clock_t::steady())
      : interval_(interval), clock_(clock), next_(clock.now()), overshoot_(overshoot) {}

  void wait() {
    const auto now = clock_.now();
    if (next_ > now) {
      overshoot_.mark_start(next_);
      clock_.sleep_until(next_);
      overshoot_.mark_end_and_log(clock_.now());
    }
    next_ += interval_;
    if (now > next_) {
      next_ = now + interval_;
    }
  }

private:
  std::chrono::nanoseconds interval_;
  pacing_clock_t &clock_;
  pacing_clock_t::time_point next_;
  logging::latency_periodic_logger &overshoot_;
};

} // namespace platf
