// The packet timer of the Linux platform: a sleep of nanosecond resolution for
// pacing sends (the video broadcast thread makes one for itself).
#pragma once

#include "src/platform/timer.h"

#include <chrono>
#include <ctime>
#include <memory>

namespace platf {

class linux_high_precision_timer : public high_precision_timer {
public:
  // nanosleep, resumed with the time left after a signal interrupted it;
  // returns at once for zero or less.
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool is_valid() const override { return true; }
};

std::unique_ptr<high_precision_timer> create_high_precision_timer();

// The duration as whole seconds and the nanoseconds left over.
timespec to_timespec(std::chrono::nanoseconds duration);

} // namespace platf
