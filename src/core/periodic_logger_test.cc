// The periodic timing logger: its line, its windows on a clock the test
// moves, and that it stays silent while its severity is off.
#include "src/core/periodic_logger.h"

#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The gate is global to the process, so a test that changes it would affect later ones. TearDown
// also runs after a failed ASSERT, which makes the restore reliable.
class PeriodicLogger : public ::testing::Test {
protected:
  void TearDown() override { logging::detail::record_gate = saved_; }
  // Read when the fixture is constructed, before the test body can change the gate.
  int saved_ = logging::detail::record_gate.load();
};

TEST_F(PeriodicLogger, LineFormat) {
  vt::test::log_capture_t log;
  logging::min_max_avg_periodic_logger<double> stats(logging::debug, "Frame processing latency", "ms", 20s);
  // log_stats writes the values it is given, with no interval or enabled test. The average is 4.6
  // / 3 = 1.533, printed as 1.53.
  stats.log_stats(0.5, 3.1, (0.5 + 3.1 + 1.0) / 3);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].severity, 1);
  EXPECT_EQ(log.entries()[0].message, "Frame processing latency (min/max/avg): 0.50ms/3.10ms/1.53ms");
}

TEST_F(PeriodicLogger, EnabledOnlyWhenTheLevelLetsItsLinesThrough) {
  // A logger is enabled when its severity is at least the gate. Debug is 1, so gates 0 and 1 let
  // it through and 2 does not.
  const std::tuple<int, logging::logger_t *, bool> cases[] = {
    {0, &logging::debug, true}, {1, &logging::debug, true}, {2, &logging::debug, false},
    {2, &logging::info, true},  {5, &logging::error, false},
  };
  for (auto [level, logger, enabled] : cases) {
    // Must come before the construction below, because the logger tests the gate once in its
    // constructor and keeps the answer.
    logging::detail::record_gate = level;
    logging::min_max_avg_periodic_logger<double> stats(*logger, "x", "ms", 20s);
    EXPECT_EQ(stats.enabled(), enabled) << level;
  }
}

// Samples within the first interval write nothing: the line comes with the
// first sample after it.
TEST_F(PeriodicLogger, SamplesWithinTheIntervalWriteNothing) {
  vt::test::log_capture_t log;
  // Silence has a different cause at each level: at 1 the logger collects but its interval has not
  // passed, at 2 it is disabled.
  for (int level : {1, 2}) {
    logging::detail::record_gate = level;
    logging::latency_periodic_logger overshoot(logging::debug, "Frame capture sleep overshoot", "ms", 20s);
    // These points only give the measured 2 ms. The 20 s window runs on the logger's own reads of
    // the steady clock, and the loop ends long before that.
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      overshoot.mark_start(t);
      overshoot.mark_end_and_log(t + 2ms);
    }
  }
  EXPECT_TRUE(log.entries().empty());
}

// A clock the test moves by hand; it counts how often it is read.
struct manual_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<manual_clock>;
  static constexpr bool is_steady = true;

  // Static because the logger takes its clock as a type and calls now() without an object. The
  // state therefore survives from test to test until SetUp resets it.
  static inline time_point current{};
  static inline int reads = 0;
  static time_point now() {
    ++reads;
    return current;
  }
};

using stats_t = logging::min_max_avg_periodic_logger<double, manual_clock>;

class PeriodicWindow : public testing::Test {
protected:
  void SetUp() override {
    saved_level_ = logging::detail::record_gate.load();
    // Set before the test body constructs its logger, which would otherwise take its enabled flag
    // from whatever gate was in force.
    logging::detail::record_gate = 1;  // debug
    manual_clock::current = {};
    manual_clock::reads = 0;
  }
  void TearDown() override { logging::detail::record_gate = saved_level_; }

  // Also checks that each captured line has debug severity, so tests comparing the texts need not.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto &e : capture_.entries()) {
      EXPECT_EQ(e.severity, 1) << e.message;
      out.push_back(e.message);
    }
    return out;
  }

  vt::test::log_capture_t capture_;
  int saved_level_ = 2;
};

struct sample_t {
  // Equal to the absolute clock value, as the clock is at zero when each logger is constructed.
  std::chrono::nanoseconds at;  // since construction
  double value;
};

TEST_F(PeriodicWindow, WritesOneLinePerIntervalForTheSamplesBeforeIt) {
  struct case_t {
    std::string name;
    std::vector<sample_t> samples;
    std::vector<std::string> expected;
  };
  const std::string n = "Frame processing latency (min/max/avg): ";
  // A line needs a sample strictly later than window start + 20 s, and the first sample sets that
  // start. With samples at 1, 16 and 31 s the window starts at 1 s; 31 > 21, so 1.0 and 3.0 are
  // written with average 2.00. The 2.0 opens the next window and stays unwritten. At exactly 20 s
  // after a start of 0 the sample still joins, and 1 ns later it triggers the line.
  const std::vector<case_t> cases = {
    {"a first sample long after construction only opens a window", {{100s, 4.0}}, {}},
    {"15 seconds apart: the third sample writes the first two",
     {{1s, 1.0}, {16s, 3.0}, {31s, 2.0}},
     {n + "1.00ms/3.00ms/2.00ms"}},
    {"exactly at the interval the window stays open",
     {{0s, 1.0}, {20s, 2.0}, {20s + 1ns, 9.0}},
     {n + "1.00ms/2.00ms/1.50ms"}},
    {"rare samples: one line per sample, min = max = avg",
     {{0s, 0.25}, {30s, 7.0}, {60s, 1.0}},
     {n + "0.25ms/0.25ms/0.25ms", n + "7.00ms/7.00ms/7.00ms"}},
    {"three samples within a window",
     {{0s, 0.5}, {1s, 3.1}, {2s, 1.0}, {25s, 0.0}},
     {n + "0.50ms/3.10ms/1.53ms"}},
  };
  for (const auto &c : cases) {
    vt::test::log_capture_t capture;
    // Rewound before the constructor reads the clock, since the previous case left it at its last
    // sample.
    manual_clock::current = {};
    stats_t stats(logging::debug, "Frame processing latency", "ms", 20s);
    for (const auto &s : c.samples) {
      manual_clock::current = manual_clock::time_point(s.at);
      stats.collect_and_log(s.value);
    }
    std::vector<std::string> got;
    for (const auto &e : capture.entries()) {
      got.push_back(e.message);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(PeriodicWindow, OffBelowTheMinimumLevelWithoutReadingTheClock) {
  logging::detail::record_gate = 2;  // info: debug lines are not written
  stats_t stats(logging::debug, "Network: each FEC block latency", "ms", 20s);
  EXPECT_FALSE(stats.enabled());
  // The constructor reads the clock even when disabled, so the count is compared with this value
  // and not with zero.
  const int reads_after_construction = manual_clock::reads;
  for (int i = 0; i < 5; ++i) {
    // Each step exceeds the interval, so an enabled logger would write a line from the second
    // sample on.
    manual_clock::current += 30s;
    stats.collect_and_log(1.0);
  }
  EXPECT_EQ(manual_clock::reads, reads_after_construction);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PeriodicWindow, LatencyLoggerFeedsMillisecondsBetweenTwoPoints) {
  logging::basic_latency_periodic_logger<manual_clock> latency(logging::debug, "Frame capture sleep overshoot", "ms",
                                                               20s);
  const auto t0 = manual_clock::time_point(5s);
  latency.mark_start(t0);
  // The clock stays at zero for both samples, so they share a window: 2500 us gives 2.5 ms and 500
  // us gives 0.5 ms, average 1.5.
  latency.mark_end_and_log(t0 + 2500us);
  latency.mark_start(t0 + 1s);
  latency.mark_end_and_log(t0 + 1s + 500us);
  // Moves past the interval so the next sample writes the line. That sample measures 0 ms but
  // belongs to the new window, so the minimum stays 0.50.
  manual_clock::current = manual_clock::time_point(60s);
  latency.mark_start(t0);
  latency.mark_end_and_log(t0);
  EXPECT_EQ(lines(), std::vector<std::string>{"Frame capture sleep overshoot (min/max/avg): 0.50ms/2.50ms/1.50ms"});
}

} // namespace
