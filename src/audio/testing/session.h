// A stand-in for the streaming session around audio::capture: its own hub and
// shutdown event, a token that names it in packets, and the capture running on
// a thread of its own. Every wait has a deadline.
#pragma once

#include "src/audio/audio.h"
#include "src/core/mail.h"
#include "src/testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

using namespace std::chrono_literals;

class audio_session_t {
public:
  explicit audio_session_t(const audio::config_t &config)
      : hub_(mail::make_hub()), shutdown_(hub_->event(mail::shutdown)), token_(std::make_shared<int>(0)) {
    done_ = std::async(std::launch::async, [hub = hub_, config, session = std::weak_ptr<void>(token_)] {
      audio::capture(hub, config, session);
    });
  }
  ~audio_session_t() {
    if (done_.valid()) {
      end();
    }
  }
  audio_session_t(const audio_session_t &) = delete;
  audio_session_t &operator=(const audio_session_t &) = delete;

  // Raises the session's shutdown; true when the capture returned in time.
  bool end(std::chrono::seconds timeout = 15s) {
    shutdown_->raise(true);
    return finished(timeout);
  }

  // True when the capture has returned (waiting up to `timeout`).
  bool finished(std::chrono::milliseconds timeout = 0ms) {
    if (!done_.valid()) {
      return true;
    }
    if (done_.wait_for(timeout) != std::future_status::ready) {
      return false;
    }
    done_.get();
    return true;
  }

  bool owns(const mail::audio_packet_t &packet) const { return packet.first.lock() == token_; }

private:
  safe::mail_t hub_;
  safe::mail_raw_t::event_t<bool> shutdown_;
  std::shared_ptr<int> token_;
  std::future<void> done_;
};

// The next packet on mail::hub's "audio_packets", or nothing after `timeout`.
inline std::optional<mail::audio_packet_t> next_packet(std::chrono::milliseconds timeout = 5000ms) {
  auto packet = mail::hub->queue(mail::audio_packets)->pop(timeout);
  if (!packet) {
    return std::nullopt;
  }
  return std::move(*packet);
}

// Waits until a record with exactly this severity and message has been logged.
inline bool wait_for_log(const log_capture_t &log, int severity, const std::string &message,
                         std::chrono::milliseconds timeout = 60000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto &entry : log.entries()) {
      if (entry.severity == severity && entry.message == message) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

inline bool logged(const log_capture_t &log, int severity, const std::string &message) {
  return wait_for_log(log, severity, message, 0ms);
}

} // namespace vt::test
