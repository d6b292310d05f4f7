// When the input core wakes the cursor: when the capture is ready (checked
// every 100 ms for the first 2.1 s, and on every mouse move), 2 s after that,
// and on the first pointer interaction within 10 s of the session's start.
#include "src/input/input_test_support.h"

namespace vt::test {
namespace {

using durations_t = std::vector<std::chrono::steady_clock::duration>;

class cursor_wake_test : public input_session_test {
protected:
  void advance_to(std::chrono::steady_clock::duration since) { advance(since - since_start()); }
};

TEST_F(cursor_wake_test, a_capture_ready_within_the_checks_wakes_twice) {
  advance_to(250ms);
  post_touch_port(side_display_port());
  advance(5s);
  EXPECT_EQ(wakes_, (durations_t{300ms, 2300ms}));
}

TEST_F(cursor_wake_test, a_later_capture_waits_for_the_first_mouse_packet) {
  advance_to(2500ms);
  post_touch_port(side_display_port());
  advance_to(3500ms);
  EXPECT_EQ(wakes_, durations_t{});
  send(golden("rel_mouse dx=1 dy=1"));
  advance_to(10s);
  // The capture-ready wake and its follow-up, and the first interaction's.
  EXPECT_EQ(wakes_, (durations_t{3500ms, 3500ms, 5500ms}));
}

TEST_F(cursor_wake_test, the_first_interaction_wakes_only_within_ten_seconds) {
  const auto release = golden({"button_down button=2", "button_up button=2"});
  post_touch_port(side_display_port());
  advance_to(5s);
  EXPECT_EQ(wakes_, (durations_t{200ms, 2200ms}));
  send(release);
  send(release);
  EXPECT_EQ(wakes_, (durations_t{200ms, 2200ms, 5s})) << "once";

  renew_session();
  post_touch_port(side_display_port());
  advance_to(30s);
  wakes_.clear();
  send(release);
  advance(1s);
  EXPECT_EQ(wakes_, durations_t{});
}

TEST_F(cursor_wake_test, no_wake_after_the_session_is_gone) {
  post_touch_port(side_display_port());
  advance_to(200ms);
  EXPECT_EQ(wakes_, (durations_t{200ms}));
  input::reset(session_);
  session_.reset();
  advance(5s);
  EXPECT_EQ(wakes_, (durations_t{200ms}));
}

} // namespace
} // namespace vt::test
