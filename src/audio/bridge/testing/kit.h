// What the bridge's tests share: log checks and waits for a condition.
#pragma once

#include "src/testing/log_capture.h"

#include <chrono>
#include <string>
#include <thread>

namespace vt::test {

// True when a record of that severity carries exactly the message.
inline bool has_line(const log_capture_t &log, int severity, const std::string &message) {
  for (const auto &entry : log.entries()) {
    if (entry.severity == severity && entry.message == message) {
      return true;
    }
  }
  return false;
}

// Polls `check` until it holds or `limit` (a failure bound) passes.
template <class Check>
bool eventually(Check &&check, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using namespace std::chrono_literals;
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

} // namespace vt::test
