// The start-up stage tracker: which stage of its start-up (or
// shutdown) the host is in and since when, read by the web configuration
// server's readiness endpoint.
//
// Time is an input: `set` and `snapshot` take the current steady-clock time
// from the caller, so tests pass synthetic times.
#pragma once

#include "src/core/thread_annotations.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace startup {

// The numbers do not follow the order main passes through the stages
// (virtual_machines comes between applications and platform).
enum class stage_e : std::int32_t {
  starting = 0,
  applications = 1,
  platform = 2,
  input = 3,
  encoders = 4,
  virtual_machines = 5,
  services = 6,
  complete = 7,
  stopping = 8,
};

// The stage's text ("starting", ..., "stopping"), "unknown" for any other value.
std::string_view stage_name(stage_e stage);

struct snapshot_t {
  stage_e stage;
  // Whole milliseconds in the stage, truncated; 0 below 1 ms and when the time
  // passed lies before the stage's start.
  std::int64_t elapsed_ms;
  // 30 seconds or more in a stage other than complete and stopping.
  bool stalled;
};

class stage_tracker_t {
public:
  using time_point = std::chrono::steady_clock::time_point;

  // Stage starting, entered at `now`.
  explicit stage_tracker_t(time_point now = std::chrono::steady_clock::now());

  // Enters `stage` at `now` (setting the same stage again restarts its time).
  void set(stage_e stage, time_point now) VT_EXCLUDES(mutex_);

  // The stage with its own start time, seen at `now`.
  snapshot_t snapshot(time_point now) const VT_EXCLUDES(mutex_);

private:
  mutable vt_sync::mutex_t mutex_;
  stage_e stage_ VT_GUARDED_BY(mutex_) = stage_e::starting;
  time_point since_ VT_GUARDED_BY(mutex_);
};

// The process tracker, initialised before main with the stage starting at
// process start.
extern stage_tracker_t tracker;

} // namespace startup
