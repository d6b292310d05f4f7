/*
 * Keeps the current stage and the time it was entered as one pair under a mutex, so a reader gets
 * both from the same update. Elapsed time and the stall flag are worked out afresh for each
 * snapshot, not stored.
 */
#include "src/core/startup.h"

namespace startup {

stage_tracker_t tracker;

std::string_view stage_name(stage_e stage) {
  switch (stage) {
    case stage_e::starting: return "starting";
    case stage_e::applications: return "applications";
    case stage_e::platform: return "platform";
    case stage_e::input: return "input";
    case stage_e::encoders: return "encoders";
    case stage_e::virtual_machines: return "virtual_machines";
    case stage_e::services: return "services";
    case stage_e::complete: return "complete";
    case stage_e::stopping: return "stopping";
  }
  return "unknown";
}

stage_tracker_t::stage_tracker_t(time_point now) : since_(now) {}

void stage_tracker_t::set(stage_e stage, time_point now) {
  vt_sync::lock_t lock(mutex_);
  stage_ = stage;
  since_ = now;
}

snapshot_t stage_tracker_t::snapshot(time_point now) const {
  constexpr std::int64_t ns_per_ms = 1'000'000;
  constexpr std::int64_t stall_after_ns = 29'999'999'999;

  vt_sync::lock_t lock(mutex_);
  std::int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_).count();
  snapshot_t s{};
  s.stage = stage_;
  // The comparison also catches negative spans: -5 s would otherwise divide to -5000.
  s.elapsed_ms = elapsed_ns < ns_per_ms ? 0 : elapsed_ns / ns_per_ms;
  // Strictly greater, so exactly 30,000,000,000 ns already counts as stalled.
  s.stalled = elapsed_ns > stall_after_ns && stage_ != stage_e::complete && stage_ != stage_e::stopping;
  return s;
}

} // namespace startup
