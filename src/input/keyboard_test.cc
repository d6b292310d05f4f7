// Keys with synthetic modifiers and bindings, key repeat, typed text, the
// host shortcuts and the taps the cursor wake asks for.
#include "src/input/input_test_support.h"

#include <functional>

namespace vt::test {
namespace {

class keyboard_test : public input_session_test {};

// Each case runs in its own session: its lines become packets, and the complete ordered list of
// platform calls must match, so an extra call fails as surely as a missing one.
TEST_F(keyboard_test, key_sequences) {
  struct case_t {
    std::string name;
    std::function<void()> settings;
    std::vector<std::string> lines;
    calls_t expected;
  };
  const std::vector<case_t> cases = {
    {"a modifier the host has not seen is pressed around the key", {},
     {"key_down code=0x41 modifiers=1", "key_up code=0x41 modifiers=1"},
     {"press 0x10", "press 0x41", "release 0x10", "release 0x41"}},
    {"control and alt likewise, in order", {},
     {"key_down code=0x41 modifiers=7"},
     {"press 0x10", "press 0x11", "press 0x12", "press 0x41", "release 0x10", "release 0x11", "release 0x12"}},
    {"a held shift is not pressed again", {},
     {"key_down code=0xA0", "key_down code=0x41 modifiers=1"},
     {"press 0xa0", "press 0x41"}},
    {"a modifier key gets no synthetic modifiers", {},
     {"key_down code=0x11 modifiers=3"},
     {"press 0xa2"}},
    {"a binding makes the key a control key", [] { config::input.keybindings[0x14] = 0x11; },
     {"key_down code=0x14", "key_down code=0x41 modifiers=2", "key_up code=0x14"},
     {"press 0x11", "press 0x41", "release 0x11"}},
    {"the high byte of the code is ignored, the flags are part of the key",
     {},
     {"key_down code=0x1C1 flags=2", "key_down code=0xC1 flags=2", "key_down code=0xC1", "key_up code=0xC1 flags=2"},
     {"press 0xc1/0x02", "press 0xc1", "release 0xc1/0x02"}},
    {"a repeated down and an unmatched up are ignored", {},
     {"key_down code=0x42", "key_down code=0x42", "key_up code=0x43", "key_up code=0x42", "key_up code=0x42"},
     {"press 0x42", "release 0x42"}},
    {"keyboard off: keys and text are dropped", [] { config::input.keyboard = false; },
     {"key_down code=0x41", "text hex=61"},
     {}},
    {"text as UTF-8 bytes", {},
     {"text hex=c3a90d0a62", "text hex=f09f9880"},
     {"unicode c3a90d0a62", "unicode f09f9880"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the defaults first, so that a binding or a disabled keyboard from an earlier case
    // does not leak into this one.
    config::input = {};
    // Calling an empty std::function throws, and most cases leave settings empty.
    if (c.settings) {
      c.settings();
    }
    send(golden(c.lines));
    EXPECT_EQ(calls(), c.expected);
    // Some cases end with keys still down, 0x41 among them. Without a new session the next press
    // of that key would count as a repeated down and be ignored.
    renew_session();
  }
}

TEST_F(keyboard_test, host_shortcuts) {
  log_capture_t capture;
  auto display = mail::hub->event(mail::switch_display);
  // The three modifiers p[0] to p[2] are never released, so every later packet arrives with the
  // shortcut combination held.
  const auto p = golden({"key_down code=0xA2", "key_down code=0xA4", "key_down code=0xA0", "key_down code=0x70",
                         "key_up code=0x70", "key_down code=0x7C", "key_down code=0x4E", "key_up code=0x4E",
                         "key_down code=0x58", "key_up code=0x58"});
  send({p[0], p[1], p[2]});
  // Reading the calls also empties the record, so the later empty checks cover only what follows.
  EXPECT_EQ(calls(), (calls_t{"press 0xa2", "press 0xa4", "press 0xa0"}));

  send(p[3]);
  EXPECT_EQ(display->pop(0ms), 0) << "F1 selects the first display";
  send({p[4], p[5]});
  // The display index is the distance from F1: 0x7C - 0x70 = 12.
  EXPECT_EQ(display->pop(0ms), 12) << "F13 the thirteenth";
  EXPECT_EQ(calls(), calls_t{}) << "a shortcut is not typed, nor is its release";

  send({p[6], p[7]});
  // 0x4E toggles the flag on its down packet; the second down and up pair below brings it back.
  EXPECT_FALSE(video::show_cursor);
  send({p[6], p[7]});
  EXPECT_TRUE(video::show_cursor);
  EXPECT_EQ(calls(), calls_t{});

  // Any other key is typed; its code is not logged.
  send({p[8], p[9]});
  EXPECT_EQ(calls(), (calls_t{"press 0x58", "release 0x58"}));
  std::vector<std::string> applied;
  for (const auto &e : capture.entries()) {
    // rfind with position 0 matches only at the start of the message, which makes it a prefix
    // test.
    if (e.message.rfind("Apply Shortcut", 0) == 0) {
      applied.push_back(e.message);
    }
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"Apply Shortcut: 0x70", "Apply Shortcut: 0x7C", "Apply Shortcut: 0x4E",
                                               "Apply Shortcut: 0x4E"}));
}

TEST_F(keyboard_test, a_held_key_repeats_until_released_or_another_key_goes_down) {
  // 10^9 / 24.9 is 40160642.57, cut to whole nanoseconds.
  const auto period = std::chrono::nanoseconds(40160642);  // 1 / 24.9 s
  const auto p = golden({"key_down code=0x41 modifiers=1", "key_down code=0x42", "key_up code=0x42",
                         "key_down code=0x41", "key_up code=0x41 modifiers=1"});
  send(p[0]);
  // Drops the calls of the first press, so that only repeats are compared from here on.
  calls();
  advance(499ms);
  EXPECT_EQ(calls(), calls_t{});
  // Completes the 500 ms delay before the first repeat; from then on the shorter period applies.
  advance(1ms);
  EXPECT_EQ(calls(), (calls_t{"press 0x10", "press 0x41", "release 0x10"})) << "with the same synthetic shift";
  advance(period - 1ns);
  EXPECT_EQ(calls(), calls_t{});
  advance(1ns);
  EXPECT_EQ(calls(), (calls_t{"press 0x10", "press 0x41", "release 0x10"}));

  // A second down of the held key changes nothing, the repeat goes on.
  send(p[3]);
  EXPECT_EQ(calls(), calls_t{});
  advance(period);
  // Three calls are the shift press, the key and the shift release. p[3] carried no modifiers, so
  // the repeat still uses those of the first down.
  EXPECT_EQ(calls().size(), 3u);

  // B takes over the repeat; releasing it does not bring A's back.
  send(p[1]);
  EXPECT_EQ(calls(), (calls_t{"press 0x42"}));
  // B waits out a full delay of its own. Had A's repeat gone on, about a dozen of its presses
  // would show up here too.
  advance(500ms);
  EXPECT_EQ(calls(), (calls_t{"press 0x42"}));
  send(p[2]);
  advance(2s);
  EXPECT_EQ(calls(), (calls_t{"release 0x42"}));
  send(p[4]);
  // A stayed down all along. The synthetic shift goes around a down only, so this release has none
  // although its packet carries modifiers=1.
  EXPECT_EQ(calls(), (calls_t{"release 0x41"}));
}

TEST_F(keyboard_test, no_repeat_without_a_delay) {
  config::input.key_repeat_delay = 0ms;
  send(golden("key_down code=0x41"));
  // With the default delay of 500 ms, five seconds would bring over a hundred repeats.
  advance(5s);
  EXPECT_EQ(calls(), (calls_t{"press 0x41"}));
}

TEST_F(keyboard_test, synthesized_taps) {
  input::synthesize_keypress(0x5B);
  input::synthesize_keypress_delayed(0x1B, 100);
  input::synthesize_keypress_delayed(0x41, 0);
  // Runs what is due without moving the clock: the tap with delay 0 overtakes the one queued
  // before it with 100 ms.
  run();
  EXPECT_EQ(calls(), (calls_t{"press 0x5b", "release 0x5b", "press 0x41", "release 0x41"}));
  advance(99ms);
  EXPECT_EQ(calls(), calls_t{});
  advance(1ms);
  EXPECT_EQ(calls(), (calls_t{"press 0x1b", "release 0x1b"}));

  config::input.keyboard = false;
  input::synthesize_keypress(0x5B);
  input::synthesize_keypress_delayed(0x1B, 100);
  // Goes well past the 100 ms, so a delayed tap that was merely late would be caught.
  advance(1s);
  EXPECT_EQ(calls(), calls_t{});
}

} // namespace
} // namespace vt::test
