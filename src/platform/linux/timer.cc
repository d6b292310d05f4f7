/*
 * Splits a duration into a timespec, so 1'500'000'000 ns becomes 1 s and 500'000'000 ns, and hands
 * it to nanosleep.
 */
#include "src/platform/linux/timer.h"

#include <cerrno>

namespace platf {

timespec to_timespec(std::chrono::nanoseconds duration) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
  return ts;
}

void linux_high_precision_timer::sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) {
    return;
  }
  timespec request = to_timespec(duration), remaining{};
  // An error other than an interruption ends the loop, and the sleep then returns early.
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

std::unique_ptr<high_precision_timer> create_high_precision_timer() {
  return std::make_unique<linux_high_precision_timer>();
}

} // namespace platf
