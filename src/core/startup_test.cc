// The start-up stage tracker. Every time is synthetic: the tests
// pass steady-clock time points and never sleep.

#include "src/core/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using startup::stage_e;
using time_point = std::chrono::steady_clock::time_point;

// An arbitrary origin, well inside the clock's range.
const time_point t0 = time_point(std::chrono::hours(1000));

// Ties number, enumerator and text together, so renumbering a stage or changing its text fails a
// case.
struct name_case {
  std::int32_t value;
  stage_e stage;
  const char *text;
};

TEST(StartupStage, NumbersAndTexts) {
  const name_case cases[] = {
    {0, stage_e::starting, "starting"},
    {1, stage_e::applications, "applications"},
    {2, stage_e::platform, "platform"},
    {3, stage_e::input, "input"},
    {4, stage_e::encoders, "encoders"},
    {5, stage_e::virtual_machines, "virtual_machines"},
    {6, stage_e::services, "services"},
    {7, stage_e::complete, "complete"},
    {8, stage_e::stopping, "stopping"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(static_cast<std::int32_t>(c.stage), c.value);
    EXPECT_EQ(startup::stage_name(c.stage), c.text);
    // Goes in by the raw number, as a reader of the stored integer would, and must reach the same
    // text.
    EXPECT_EQ(startup::stage_name(static_cast<stage_e>(c.value)), c.text);
  }
  static_assert(sizeof(stage_e) == 4);
}

TEST(StartupStage, OtherValuesAreUnknown) {
  // -1 and 9 sit just outside the valid range 0 to 8. The enum has a fixed 32-bit underlying type,
  // so casting even the extremes is well defined; they match no case and fall through to the final
  // return.
  for (std::int32_t v : {-1, 9, 10, 255, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(startup::stage_name(static_cast<stage_e>(v)), "unknown") << v;
  }
}

// after_ns is an offset from the stage's start and may be negative.
struct elapsed_case {
  std::int64_t after_ns;
  std::int64_t elapsed_ms;
};

TEST(StartupTracker, ElapsedMillisecondsAreTruncated) {
  const elapsed_case cases[] = {
    {0, 0},
    {1, 0},
    {999'999, 0},
    {1'000'000, 1},
    {1'999'999, 1},
    {2'999'999, 2},
    {3'000'000, 3},
    {29'999'999'999, 29'999},
    {86'400'000'000'000, 86'400'000},
    {-1, 0},             // a time before the stage's start
    {-5'000'000'000, 0},
  };
  // A fresh tracker for each row keeps the cases independent. Truncation shows at the edges:
  // 1,999,999 ns gives 1 ms, not 2.
  for (const auto &c : cases) {
    startup::stage_tracker_t tracker(t0);
    tracker.set(stage_e::encoders, t0);
    auto s = tracker.snapshot(t0 + std::chrono::nanoseconds(c.after_ns));
    EXPECT_EQ(s.stage, stage_e::encoders);
    EXPECT_EQ(s.elapsed_ms, c.elapsed_ms) << c.after_ns << " ns";
  }
}

struct stall_case {
  stage_e stage;
  std::int64_t after_ns;
  bool stalled;
};

// The first three rows straddle the limit by one nanosecond on either side. The
// 864,000,000,000,000 ns rows are ten days, showing that the two exempt stages stay exempt however
// long they last. The value 42 is no named stage and still stalls, because the exemption names two
// stages and covers nothing else.
TEST(StartupTracker, StalledFrom30SecondsExceptCompleteAndStopping) {
  const stall_case cases[] = {
    {stage_e::services, 29'999'999'999, false},
    {stage_e::services, 30'000'000'000, true},
    {stage_e::services, 30'000'000'001, true},
    {stage_e::starting, 30'000'000'000, true},
    {stage_e::applications, 31'000'000'000, true},
    {stage_e::platform, 30'000'000'000, true},
    {stage_e::input, 30'000'000'000, true},
    {stage_e::encoders, 30'000'000'000, true},
    {stage_e::virtual_machines, 30'000'000'000, true},
    {stage_e::starting, 0, false},
    {stage_e::complete, 30'000'000'000, false},
    {stage_e::complete, 864'000'000'000'000, false},
    {stage_e::stopping, 30'000'000'000, false},
    {stage_e::stopping, 864'000'000'000'000, false},
    {static_cast<stage_e>(42), 30'000'000'000, true},
  };
  for (const auto &c : cases) {
    startup::stage_tracker_t tracker(t0);
    tracker.set(c.stage, t0);
    auto s = tracker.snapshot(t0 + std::chrono::nanoseconds(c.after_ns));
    EXPECT_EQ(s.stalled, c.stalled) << startup::stage_name(c.stage) << " after " << c.after_ns << " ns";
  }
}

// No call to set here: the stage comes from the member's default and the time from the constructor
// argument.
TEST(StartupTracker, StartsInStartingAtConstruction) {
  startup::stage_tracker_t tracker(t0);
  auto s = tracker.snapshot(t0 + 5ms);
  EXPECT_EQ(s.stage, stage_e::starting);
  EXPECT_EQ(s.elapsed_ms, 5);
  EXPECT_FALSE(s.stalled);
}

TEST(StartupTracker, SettingTheSameStageAgainRestartsItsTime) {
  startup::stage_tracker_t tracker(t0);
  tracker.set(stage_e::services, t0);
  EXPECT_TRUE(tracker.snapshot(t0 + 40s).stalled);
  // Without the restart, the snapshot one second later would report 41000 ms and a stall instead
  // of 1000 ms and none.
  tracker.set(stage_e::services, t0 + 40s);
  auto s = tracker.snapshot(t0 + 41s);
  EXPECT_EQ(s.stage, stage_e::services);
  EXPECT_EQ(s.elapsed_ms, 1000);
  EXPECT_FALSE(s.stalled);
}

TEST(StartupTracker, ProcessTrackerStartsAtProcessStart) {
  // Reads the shared global without setting it, so this test leaves no trace for others in the
  // same process.
  auto s = startup::tracker.snapshot(std::chrono::steady_clock::now());
  // Other tests of this program may have moved it on; it is a valid stage with
  // a non-negative elapsed time either way.
  EXPECT_NE(startup::stage_name(s.stage), "unknown");
  EXPECT_GE(s.elapsed_ms, 0);
}

TEST(StartupTracker, SnapshotsSeeAStageWithItsOwnTime) {
  // Each stage is set with a time that encodes it; a snapshot must never pair a
  // stage with another stage's time.
  startup::stage_tracker_t tracker(t0);
  // Stage number n is entered at t0 + n seconds. The tracker's initial state, stage 0 at t0, fits
  // the same rule, so snapshots taken before the writer's first set pass too.
  auto time_of = [](stage_e s) { return t0 + std::chrono::seconds(static_cast<int>(s)); };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Cycles through the numbers 0 to 8, so each set changes the stage and its time together.
      auto s = static_cast<stage_e>(i % 9);
      tracker.set(s, time_of(s));
    }
    done = true;
  });
  // Later than the latest entry time, t0 + 8 s, so no elapsed value is clamped to 0, which would
  // hide a wrong pair.
  const auto probe = t0 + 100s;
  int checks = 0;
  // Reads for as long as the writer runs, and at least 100 times even if it finishes first.
  while (!done || checks < 100) {
    auto s = tracker.snapshot(probe);
    // For encoders (4) the answer is 96000 ms; paired with the time of services (6) it would be
    // 94000.
    ASSERT_EQ(s.elapsed_ms, (100 - static_cast<int>(s.stage)) * 1000);
    ++checks;
  }
  // The writer uses the tracker and the flag by reference, so it must end before they go out of
  // scope.
  writer.join();
}

}  // namespace
