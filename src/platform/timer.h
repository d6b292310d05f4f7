// A sleep finer than the scheduler's default slack, for pacing sends.
#pragma once

#include <chrono>

namespace platf {

class high_precision_timer {
public:
  virtual ~high_precision_timer() = default;
  // Sleeps for the duration, resuming after a signal interrupts it.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  virtual bool is_valid() const = 0;
};

} // namespace platf
