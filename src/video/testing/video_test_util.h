// What the video tests share: the configuration and the encoder table's
// capability bits put back after each test, and log-line lookups.
#pragma once

#include "src/config/config.h"
#include "src/testing/log_capture.h"
#include "src/video/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::test {

// config::video and every family's caps as they were; restored at destruction.
class video_state_guard_t {
public:
  video_state_guard_t() : video_(config::video) {
    for (std::size_t i = 0; i < video::probe_order.size(); ++i) {
      auto *e = video::probe_order[i];
      caps_[i] = {e->av1.caps, e->hevc.caps, e->h264.caps};
    }
  }
  ~video_state_guard_t() {
    config::video = video_;
    for (std::size_t i = 0; i < video::probe_order.size(); ++i) {
      auto *e = video::probe_order[i];
      e->av1.caps = caps_[i][0];
      e->hevc.caps = caps_[i][1];
      e->h264.caps = caps_[i][2];
    }
  }
  video_state_guard_t(const video_state_guard_t &) = delete;
  video_state_guard_t &operator=(const video_state_guard_t &) = delete;

private:
  config::video_t video_;
  std::array<std::array<std::uint32_t, 3>, 3> caps_{};
};

// The messages logged at `severity` that start with `prefix`.
inline std::vector<std::string> lines_starting(const log_capture_t &log, int severity, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto &e : log.entries()) {
    if (e.severity == severity && std::string_view(e.message).substr(0, prefix.size()) == prefix) {
      found.push_back(e.message);
    }
  }
  return found;
}

inline bool logged(const log_capture_t &log, int severity, std::string_view message) {
  auto entries = log.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const log_entry_t &e) { return e.severity == severity && e.message == message; });
}

inline constexpr int sev_debug = 1, sev_info = 2, sev_warning = 3, sev_error = 4;

} // namespace vt::test
