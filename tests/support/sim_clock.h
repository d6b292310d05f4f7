// A steady-clock stand-in that moves only when the test moves it, for code
// whose timers run on a clock it is given (the task pool's set_clock_for_test).
#pragma once

#include <atomic>
#include <chrono>

namespace vt::test {

class sim_clock_t {
public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  explicit sim_clock_t(time_point start = std::chrono::steady_clock::now()) : ticks_(start.time_since_epoch().count()) {}

  // Safe from any thread.
  time_point now() const { return time_point(duration(ticks_.load())); }
  void advance(duration d) { ticks_ += d.count(); }
  void set(time_point t) { ticks_ = t.time_since_epoch().count(); }

private:
  std::atomic<duration::rep> ticks_;
};

} // namespace vt::test
