// The periodic timing logger: its line, and that it stays silent while its
// severity is off.
#include "src/periodic_logger.h"

#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class PeriodicLogger : public ::testing::Test {
protected:
  void TearDown() override { config::core.min_log_level = saved_; }
  // Read when the fixture is constructed, before the test body changes the level, so TearDown
  // restores the original value.
  int saved_ = config::core.min_log_level;
};

TEST_F(PeriodicLogger, LineFormat) {
  vt::test::log_capture_t log;
  logging::min_max_avg_periodic_logger<double> stats(logging::debug, "Frame processing latency", "ms", 20s);
  // Calls the formatter directly, with no interval to wait for. The average is 4.6 / 3 = 1.533...,
  // which the two-decimal format prints as 1.53.
  stats.log_stats(0.5, 3.1, (0.5 + 3.1 + 1.0) / 3);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].severity, 1);
  EXPECT_EQ(log.entries()[0].message, "Frame processing latency (min/max/avg): 0.50ms/3.10ms/1.53ms");
}

TEST_F(PeriodicLogger, EnabledOnlyWhenTheLevelLetsItsLinesThrough) {
  // Minimum level, logger, expected answer. Debug has severity 1, so it passes at levels 0 and 1
  // and is off at 2.
  const std::tuple<int, logging::logger_t *, bool> cases[] = {
    {0, &logging::debug, true}, {1, &logging::debug, true}, {2, &logging::debug, false},
    {2, &logging::info, true},  {5, &logging::error, false},
  };
  for (auto [level, logger, enabled] : cases) {
    config::core.min_log_level = level;
    logging::min_max_avg_periodic_logger<double> stats(*logger, "x", "ms", 20s);
    EXPECT_EQ(stats.enabled(), enabled) << level;
  }
}

// Samples within the first interval write nothing: the line comes with the
// first sample after it.
TEST_F(PeriodicLogger, SamplesWithinTheIntervalWriteNothing) {
  vt::test::log_capture_t log;
  // At 1 debug lines may pass, so the silence comes from the interval; at 2 the logger itself is
  // off.
  for (int level : {1, 2}) {
    config::core.min_log_level = level;
    logging::latency_periodic_logger overshoot(logging::debug, "Frame capture sleep overshoot", "ms", 20s);
    // Taken once, so the five samples share the same start and end times, 2 ms apart and far
    // inside the 20 s interval.
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      overshoot.mark_start(t);
      overshoot.mark_end_and_log(t + 2ms);
    }
  }
  EXPECT_TRUE(log.entries().empty());
}

} // namespace
