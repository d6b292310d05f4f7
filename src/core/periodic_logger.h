// Timing statistics written at most once per interval: one line with the
// minimum, maximum and average of the samples since the previous line.
//
//   logging::latency_periodic_logger overshoot{logging::debug, "Frame capture sleep overshoot", "ms", 20s};
//   overshoot.mark_start(wake_at);  sleep;  overshoot.mark_end_and_log(clock::now());
//
// One object belongs to one thread (no lock). While its logger's severity is
// below the minimum level the logging accepts it costs one flag test per call and
// reads no clock. The clock is a parameter so tests can drive the interval.
#pragma once

#include "src/core/logging.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <limits>
#include <string>
#include <utility>

namespace logging {

// The severity (0..5) of one of the six loggers; 6 for any other object.
inline int severity_of(const logger_t &logger) {
  for (int s = 0; s <= 5; ++s) {
    if (logger_for(s) == &logger) {
      return s;
    }
  }
  return 6;
}

template <class T, class Clock = std::chrono::steady_clock>
class min_max_avg_periodic_logger {
public:
  min_max_avg_periodic_logger(logger_t &logger, std::string name, std::string unit, std::chrono::seconds interval)
      : logger_(&logger), name_(std::move(name)), unit_(std::move(unit)), interval_(interval.count()),
        enabled_(accepts(severity_of(logger))),
        window_start_(Clock::now()) {}

  // The line is written by the first sample after the interval has passed; that
  // sample opens the next window.
  void collect_and_log(const T &value) {
    if (!enabled_) {
      return;
    }
    const auto now = Clock::now();
    if (count_ > 0 && now > window_start_ + std::chrono::seconds(interval_)) {
      log_stats(min_, max_, sum_ / count_);
      window_start_ = now;
      min_ = std::numeric_limits<T>::max();
      max_ = std::numeric_limits<T>::min();
      sum_ = 0;
      count_ = 0;
    } else if (count_ == 0) {
      window_start_ = now;
    }
    ++count_;
    min_ = std::min(value, min_);
    max_ = std::max(value, max_);
    sum_ += value;
  }

  // "<name> (min/max/avg): 0.50ms/3.10ms/1.53ms"
  void log_stats(const T &min, const T &max, const T &avg) const {
    BOOST_LOG(*logger_) << name_ << " (min/max/avg): " << std::fixed << std::setprecision(2) << min << unit_ << '/'
                        << max << unit_ << '/' << avg << unit_;
  }

  bool enabled() const { return enabled_; }

private:
  logger_t *logger_;
  std::string name_;
  std::string unit_;
  std::int64_t interval_;
  bool enabled_;
  typename Clock::time_point window_start_;
  T min_ = std::numeric_limits<T>::max();
  T max_ = std::numeric_limits<T>::min();  // the smallest positive normal value for floating types
  T sum_ = 0;
  int count_ = 0;
};

// The time between two points, in milliseconds, fed to a periodic logger.
template <class Clock = std::chrono::steady_clock>
class basic_latency_periodic_logger {
public:
  using time_point = typename Clock::time_point;

  basic_latency_periodic_logger(logger_t &logger, std::string name, std::string unit, std::chrono::seconds interval)
      : first_(Clock::now()), stats_(logger, std::move(name), std::move(unit), interval) {}

  void mark_start(time_point point) {
    if (stats_.enabled()) {
      first_ = point;
    }
  }

  void mark_end_and_log(time_point point) {
    if (stats_.enabled()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(point - first_).count();
      stats_.collect_and_log(static_cast<double>(ns) / 1000000.0);
    }
  }

private:
  time_point first_;
  min_max_avg_periodic_logger<double, Clock> stats_;
};

using latency_periodic_logger = basic_latency_periodic_logger<>;

} // namespace logging
