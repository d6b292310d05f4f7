// A sleep of nanosecond resolution for pacing packets (the video broadcast
// thread makes one for itself).
#pragma once

#include <chrono>
#include <ctime>
#include <memory>

namespace platf {

class high_precision_timer {
public:
  high_precision_timer() = default;
  high_precision_timer(const high_precision_timer &) = delete;
  high_precision_timer &operator=(const high_precision_timer &) = delete;
  virtual ~high_precision_timer() = default;

  // Sleeps for the duration; returns at once for zero or less.
  virtual void sleep_for(const std::chrono::nanoseconds &duration) = 0;
  // Whether the timer can sleep at all.
  virtual bool is_valid() = 0;
};

class linux_high_precision_timer : public high_precision_timer {
public:
  // nanosleep, resumed with the time left after a signal interrupted it.
  void sleep_for(const std::chrono::nanoseconds &duration) override;
  bool is_valid() override { return true; }
};

std::unique_ptr<high_precision_timer> create_high_precision_timer();

// The duration as whole seconds and the nanoseconds left over.
timespec to_timespec(std::chrono::nanoseconds duration);

} // namespace platf
