// What the input core's tests share: packets built by the reference client's
// packet builder, and a session on the real task pool and mail hubs whose
// devices record every call. The pool runs no worker here: the test runs its
// tasks on a simulated clock, so timers fire exactly when due and no test
// sleeps for them.
#pragma once

#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/core/task_pool.h"
#include "src/input/input.h"
#include "src/platform/testing/recording_input.h"
#include "src/platform/touch_port.h"
#include "src/testing/log_capture.h"
#include "src/video/cursor.h"

#include "support/child_process.h"
#include "support/sim_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vt::test {

using bytes_t = std::vector<std::uint8_t>;
using namespace std::literals;

// The packets of "KIND ARG=VALUE ..." lines (tests/refclient/refclient/input.py),
// in order, built by one run of the reference client's builder.
inline std::vector<bytes_t> golden(const std::vector<std::string> &lines) {
  child_process_t python({"/usr/bin/python3", "-m", "refclient.input"}, {},
                         std::string(VT_TEST_SOURCE_DIR) + "/tests/refclient");
  std::string request;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    request += "p" + std::to_string(i) + " " + lines[i] + "\n";
  }
  python.write_stdin(request);
  python.close_stdin();
  auto end = python.wait(20s);
  if (!end || end->code != 0) {
    ADD_FAILURE() << "packet builder failed: " << python.err();
    return std::vector<bytes_t>(lines.size());
  }
  std::vector<bytes_t> packets;
  std::istringstream out(python.out());
  std::string name, hex;
  while (out >> name >> hex) {
    bytes_t packet;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      packet.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    packets.push_back(std::move(packet));
  }
  EXPECT_EQ(packets.size(), lines.size());
  packets.resize(lines.size());
  return packets;
}

inline bytes_t golden(const char *line) {
  return golden(std::vector<std::string>{line})[0];
}

// A stream of 1920x1080 of a 1280x1024 display at (1920, 0) in a 3200x1080
// desktop: scale 1.0546875, side margins of 285.
inline input::touch_port_t side_display_port() {
  const float scale = 1080.0f / 1024.0f;
  return {1920, 0, 1920, 1080, 3200, 1080, (1920 - scale * 1280) / 2, 0.0f, 1.0f / scale};
}

class input_session_test : public ::testing::Test {
protected:
  void SetUp() override {
    config::input = {};
    video::show_cursor = true;
    task_pool.set_clock_for_test([this] { return clock_.now(); });
    log_ = std::make_shared<input_recording_t>();
    handle_ = input::init(std::make_unique<recording_input_t>(log_, recording_options()));
    input::set_wake_cursor_for_test([this] { wakes_.push_back(clock_.now() - session_start_); });
    mail::hub = mail::make_hub();
    hub_ = mail::make_hub();
    session_start_ = clock_.now();
    session_ = input::alloc(hub_);
    // The session's first nudge of the mouse, then a clean log.
    advance(100ms);
    log_->take();
  }

  void TearDown() override {
    if (session_) {
      input::reset(session_);
      session_.reset();
    }
    advance(60s);
    input::set_wake_cursor_for_test({});
    handle_.reset();
    task_pool.set_clock_for_test({});
    config::input = {};
  }

  virtual recording_input_options_t recording_options() { return {}; }

  // Ends the session (its releases are dropped from the log) and starts a
  // fresh one on the same hub.
  void renew_session() {
    input::reset(session_);
    session_.reset();
    run();
    session_start_ = clock_.now();
    session_ = input::alloc(hub_);
    advance(100ms);
    log_->take();
    wakes_.clear();
  }

  // Hands packets to the session as the control stream does, without running
  // the pool: they wait in the session's queue.
  void queue(const std::vector<bytes_t> &packets) {
    for (const auto &p : packets) {
      input::passthrough(session_, bytes_t(p));
    }
  }
  // Hands packets over one at a time, each handled before the next arrives.
  void send(const std::vector<bytes_t> &packets) {
    for (const auto &p : packets) {
      input::passthrough(session_, bytes_t(p));
      run();
    }
  }
  void send(const bytes_t &packet) { send(std::vector<bytes_t>{packet}); }

  // Runs every task due now.
  void run() {
    while (auto task = task_pool.pop(clock_.now())) {
      task->run();
    }
  }
  // Moves the clock on by d, running each delayed task at its due time.
  void advance(std::chrono::steady_clock::duration d) {
    const auto target = clock_.now() + d;
    run();
    while (auto due = task_pool.next_due()) {
      if (*due > target) {
        break;
      }
      if (*due > clock_.now()) {
        clock_.set(*due);
      }
      run();
    }
    clock_.set(target);
    run();
  }
  std::chrono::steady_clock::duration since_start() const { return clock_.now() - session_start_; }

  void post_touch_port(const input::touch_port_t &port) { hub_->event(mail::touch_port)->raise(port); }

  std::vector<std::string> calls() { return log_->take(); }

  sim_clock_t clock_;
  std::shared_ptr<input_recording_t> log_;
  std::unique_ptr<platf::deinit_t> handle_;
  std::shared_ptr<safe::mail_raw_t> hub_;
  std::shared_ptr<input::input_t> session_;
  std::chrono::steady_clock::time_point session_start_;
  // When the cursor was woken, counted from the session's start.
  std::vector<std::chrono::steady_clock::duration> wakes_;
};

using calls_t = std::vector<std::string>;

} // namespace vt::test
