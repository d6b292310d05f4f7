// Gamepad packets: virtual pads from the shared slots, arrivals and
// disconnects, the home button emulation, and the session's end.
#include "src/input/input_test_support.h"

#include <algorithm>

namespace vt::test {
namespace {

// Sends gamepad packets through a session to a recording platform and compares the exact list of
// platform calls that results. Packets are written as text and built by golden, send delivers
// them, and advance moves the clock that the home button timers run on. calls() hands over what
// was recorded since it was last asked, so the order of sends, clock steps and checks within a
// test matters. Warnings are checked through a log capture that has to exist before the packets
// are sent.
class gamepad_test : public input_session_test {
protected:
  // The expected line for a pad with triggers and sticks at rest. With no buttons given it also
  // matches the neutral state that release_gamepad sends before freeing a slot.
  std::string state(int slot, const std::string &buttons = "0x0") {
    return "gamepad_update " + std::to_string(slot) + " buttons=" + buttons + " lt=0 rt=0 ls=0,0 rs=0,0";
  }
  // The line for a pad first seen in a state packet, which is allocated with an empty arrival.
  // Tests with a typed arrival spell out their own line. The slot is process-wide, the pad is the
  // client's own number.
  std::string alloc(int slot, int pad) {
    return "alloc_gamepad slot=" + std::to_string(slot) + " pad=" + std::to_string(pad) + " type=0 caps=0x0 buttons=0x0";
  }
};

TEST_F(gamepad_test, pads_take_the_lowest_free_of_the_slots_all_sessions_share) {
  auto other_hub = mail::make_hub();
  auto other = input::alloc(other_hub);
  // Bit n of the mask says that pad n is connected, so mask=1 goes with number=0.
  const auto pad0 = golden("multi_controller number=0 mask=1");
  send(pad0);
  input::passthrough(other, bytes_t(pad0));
  run();
  EXPECT_EQ(calls(), (calls_t{alloc(0, 0), state(0), alloc(1, 0), state(1)}));
  // Each pad's feedback goes to its own session's queue.
  const auto queues = log_->feedback_queues();
  // An assertion that stops the test, because the next lines index both entries.
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0], hub_->queue(mail::gamepad_feedback));
  EXPECT_EQ(queues[1], other_hub->queue(mail::gamepad_feedback));

  std::vector<std::string> lines;
  // Slots 0 and 1 are taken, so 14 are left for these 15 pads. Pads 1 to 14 get slots 2 to 15 with
  // an allocation and an update each, 14 * 2 = 28 calls, and pad 15 gets none. The full mask marks
  // each of these numbers as connected.
  for (int n = 1; n < 16; ++n) {
    lines.push_back("multi_controller number=" + std::to_string(n) + " mask=0xffff");
  }
  log_capture_t capture;
  send(golden(lines));
  EXPECT_EQ(calls().size(), 28u) << "fourteen more pads fill the slots; the fifteenth is ignored";
  // ... without a word, and so is an arrival beyond them.
  send(golden("controller_arrival number=15 type=1"));
  EXPECT_EQ(calls(), calls_t{});
  for (const auto &entry : capture.entries()) {
    EXPECT_LT(entry.severity, 2) << entry.message;  // packet dumps only
  }

  // The other session ends: its pad's slot is free again.
  input::reset(other);
  other.reset();
  run();
  EXPECT_EQ(calls(), (calls_t{state(1), "free_gamepad 1"}));
  // Pad 15 was refused above and still has no slot, so its next state packet tries again and gets
  // slot 1, the only free one.
  send(golden("multi_controller number=15 mask=0xffff"));
  EXPECT_EQ(calls(), (calls_t{alloc(1, 15), state(1)}));
}

TEST_F(gamepad_test, arrivals_and_disconnects) {
  log_capture_t capture;
  // In order: a disconnect of a pad that was never there warns, the arrival allocates, the second
  // arrival warns, the disconnect sends a neutral state and frees the slot, then another
  // disconnect and a motion sample both warn. Only the arrival and the first real disconnect reach
  // the platform.
  send(golden({"multi_controller number=0 mask=0", "controller_arrival number=0 type=1 capabilities=8 supported=0x20",
               "controller_arrival number=0", "multi_controller number=0 mask=0", "multi_controller number=0 mask=0",
               "controller_motion number=0"}));
  EXPECT_EQ(calls(), (calls_t{"alloc_gamepad slot=0 pad=0 type=1 caps=0x8 buttons=0x20", state(0), "free_gamepad 0"}));
  std::vector<std::string> warnings;
  for (const auto &e : capture.entries()) {
    if (e.severity == 3) warnings.push_back(e.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"ControllerNumber [0] not allocated", "ControllerNumber already allocated [0]",
                                                "ControllerNumber [0] not allocated", "ControllerNumber [0] not allocated"}));
}

TEST_F(gamepad_test, touch_motion_and_battery_reach_the_pad_bounded) {
  // Touch values are clamped to 0..1, with nan becoming 0: 1.7 gives 1, -0.2 gives 0. Motion is
  // not clamped, so 90 passes, but nan and -inf become 0. The battery percentage is passed on
  // unchanged, even 255.
  send(golden({"controller_arrival number=2 type=2 capabilities=0x38",
               "controller_touch number=2 event=1 pointer=2 x=1.7 y=-0.2 pressure=1.5",
               "controller_touch number=2 event=2 pointer=2 x=nan y=0.5 pressure=-1",
               "controller_motion number=2 motion_type=2 x=90 y=nan z=-inf",
               "controller_battery number=2 state=3 percentage=255"}));
  EXPECT_EQ(calls(), (calls_t{"alloc_gamepad slot=0 pad=2 type=2 caps=0x38 buttons=0x0",
                              "gamepad_touch slot=0 pad=2 event=1 pointer=2 1,0 pressure=1",
                              "gamepad_touch slot=0 pad=2 event=2 pointer=2 0,0.5 pressure=0",
                              "gamepad_motion slot=0 pad=2 type=2 90,0,0",
                              "gamepad_battery slot=0 pad=2 state=3 percentage=255"}));
}

TEST_F(gamepad_test, pad_numbers_outside_0_to_15_are_refused_for_every_kind) {
  struct case_t {
    std::string packet;
    std::string warning;
  };
  // State packets carry a signed number, hence -1. The range check comes before the number is used
  // to index the pads or to shift the mask, so none of these may reach the platform.
  const std::vector<case_t> cases{
    {"multi_controller number=16 mask=0xffff", "ControllerNumber out of range [16]"},
    {"multi_controller number=-1 mask=0xffff", "ControllerNumber out of range [-1]"},
    {"controller_arrival number=16", "ControllerNumber out of range [16]"},
    {"controller_arrival number=255", "ControllerNumber out of range [255]"},
    {"controller_touch number=16 pressure=1", "ControllerNumber out of range [16]"},
    {"controller_motion number=255 motion_type=1", "ControllerNumber out of range [255]"},
    {"controller_battery number=16 state=3 percentage=50", "ControllerNumber out of range [16]"},
    // In range, but with no pad behind it.
    {"controller_touch number=15 pressure=1", "ControllerNumber [15] not allocated"},
    {"controller_battery number=7 state=3 percentage=50", "ControllerNumber [7] not allocated"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.packet);
    // A fresh capture for each case, so that a warning from an earlier packet is not counted.
    log_capture_t capture;
    send(golden(c.packet.c_str()));
    EXPECT_EQ(calls(), calls_t{});
    std::vector<std::string> warnings;
    for (const auto &e : capture.entries()) {
      if (e.severity == 3) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

TEST(gamepad_features, the_pad_touchpad_is_offered_only_when_a_dualsense_can_be_made) {
  config::input = {};
  auto log = std::make_shared<input_recording_t>();
  recording_input_options_t no_dualsense;
  no_dualsense.gamepad_types = {{"auto", true, {}}, {"xone", true, {}}, {"ds5", false, "no uhid"}, {"switch", true, {}}};
  {
    auto handle = input::init(std::make_unique<recording_input_t>(log, no_dualsense));
    // Choosing "ds5" does not help when the platform cannot make one: the flags are the same for
    // all three settings. Bit 0x2 appears only in the next block, where the recording platform has
    // its default pad types.
    for (const char *setting : {"auto", "ds5", "xone"}) {
      config::input.gamepad = setting;
      EXPECT_EQ(platf::input_feature_flags(), 0x10000001u) << setting;
    }
  }
  {
    auto handle = input::init(std::make_unique<recording_input_t>(log));
    config::input.gamepad = "auto";
    EXPECT_EQ(platf::input_feature_flags(), 0x10000003u);
    config::input.controller = false;
    config::input.gamepad = "ds5";
    EXPECT_EQ(platf::input_feature_flags(), 0x3u);
  }
  {
    recording_input_options_t no_generic_devices;
    no_generic_devices.generic_devices = false;
    auto handle = input::init(std::make_unique<recording_input_t>(log, no_generic_devices));
    // The block above switched the controller off, which already removes 0x10000000. It has to be
    // on again here, or the missing bit would not show the effect of generic_devices.
    config::input.controller = true;
    EXPECT_EQ(platf::input_feature_flags(), 0x3u) << "generic devices are offered only where they can be made";
  }
  // The handle of the last block is destroyed by now, so this also checks the flags with no
  // platform input, and later tests get default settings.
  config::input = {};
  EXPECT_EQ(platf::input_feature_flags(), 0x1u) << "no platform input: no pad and no generic device";
}

TEST_F(gamepad_test, controller_off_drops_pad_packets) {
  config::input.controller = false;
  send(golden({"controller_arrival number=0", "multi_controller number=0 mask=1", "controller_battery number=0"}));
  EXPECT_EQ(calls(), calls_t{});
}

TEST_F(gamepad_test, holding_back_presses_home) {
  // 0x20 is back and 0x400 is home; 0x1 is just another button. So p[0] holds back, p[1] holds
  // back and the other button, p[2] only the other button, p[3] nothing.
  const auto p = golden({"multi_controller number=0 mask=1 buttons=0x20", "multi_controller number=0 mask=1 buttons=0x21",
                         "multi_controller number=0 mask=1 buttons=0x1", "multi_controller number=0 mask=1"});
  config::input.back_button_timeout = 1000ms;
  send(p[0]);
  EXPECT_EQ(calls(), (calls_t{alloc(0, 0), state(0, "0x20")}));
  advance(999ms);
  EXPECT_EQ(calls(), calls_t{});
  advance(1ms);
  // Two updates, back up first and then home down, so the pad is not shown with both held.
  EXPECT_EQ(calls(), (calls_t{state(0), state(0, "0x400")}));
  // Home stays down for 100 ms while the worker goes on: a state meanwhile
  // keeps it down, and back stays reported up.
  send(p[1]);
  // 0x21 loses back (0x20) because it is suppressed and gains home (0x400) while the emulated
  // press lasts: 0x401.
  EXPECT_EQ(calls(), (calls_t{state(0, "0x401")}));
  advance(99ms);
  EXPECT_EQ(calls(), calls_t{});
  advance(1ms);
  EXPECT_EQ(calls(), (calls_t{state(0, "0x1")}));
  // Back stays reported up until the client lets go of it.
  send({p[1], p[2], p[0]});
  // p[1] still holds back and is reported as 0x1; p[2] lets go of it, which ends the suppression;
  // so p[0] counts as a new press, is reported as 0x20 and starts a new timer.
  EXPECT_EQ(calls(), (calls_t{state(0, "0x1"), state(0, "0x1"), state(0, "0x20")}));

  // Released in time: no home.
  send(p[3]);
  advance(500ms);
  send(p[0]);
  advance(500ms);
  send(p[3]);
  advance(2s);
  EXPECT_EQ(calls(), (calls_t{state(0), state(0, "0x20"), state(0)}));

  // At once with a time-out of 0; never with a negative one.
  config::input.back_button_timeout = 0ms;
  send(p[0]);
  // The delayed task is due at once but runs after the packet's handler, so the press of back is
  // still reported before it is taken back.
  EXPECT_EQ(calls(), (calls_t{state(0, "0x20"), state(0), state(0, "0x400")}));
  advance(100ms);
  EXPECT_EQ(calls(), (calls_t{state(0)}));
  // Back is still suppressed after the emulated press. Without this release the next p[0] would be
  // reported with no button held.
  send(p[3]);
  config::input.back_button_timeout = -1ms;
  send(p[0]);
  advance(5s);
  EXPECT_EQ(calls(), (calls_t{state(0), state(0, "0x20")}));
}

TEST_F(gamepad_test, a_pad_that_goes_takes_its_home_presses_with_it) {
  const auto back = golden("multi_controller number=0 mask=1 buttons=0x20");
  const auto gone = golden("multi_controller number=0 mask=0");
  config::input.back_button_timeout = 1000ms;
  // Disconnected while back is held: no home press follows.
  send(back);
  advance(500ms);
  send(gone);
  advance(2s);
  // The state(0) here is the neutral one sent on disconnect, not the first half of a home press.
  EXPECT_EQ(calls(), (calls_t{alloc(0, 0), state(0, "0x20"), state(0), "free_gamepad 0"}));

  // Disconnected while home is down: its release does not reach the pad
  // that takes the slot next, which starts from nothing held.
  send(back);
  advance(1s);
  send(gone);
  send(golden("multi_controller number=0 mask=1"));
  advance(1s);
  // After the new pad's state(0) nothing may follow: a home release left over from the old pad
  // would add another update 100 ms after the press, well within the last second.
  EXPECT_EQ(calls(), (calls_t{alloc(0, 0), state(0, "0x20"), state(0), state(0, "0x400"), state(0), "free_gamepad 0",
                              alloc(0, 0), state(0)}));

  // The session ends while back is held: its pad is let go, home never pressed.
  send(back);
  EXPECT_EQ(calls(), (calls_t{state(0, "0x20")}));
  // The pending home task holds the session by shared pointer, so dropping session_ does not stop
  // it by itself. The 5 s go well past the 1000 ms time-out, and only the neutral state and the
  // free may be seen.
  input::reset(session_);
  session_.reset();
  advance(5s);
  EXPECT_EQ(calls(), (calls_t{state(0), "free_gamepad 0"}));
}

class failing_gamepad_test : public gamepad_test {
protected:
  recording_input_options_t recording_options() override {
    recording_input_options_t options;
    // allocate treats any result other than 0 as a failure, so no pad can be made in this fixture.
    options.alloc_gamepad_result = -1;
    return options;
  }
};

TEST_F(failing_gamepad_test, a_pad_the_platform_cannot_make_gives_its_slot_back) {
  // Pad 1 needs bit 1 of the mask, hence mask=2. Both ways to allocate are tried, by arrival and
  // by state, and no update follows the state packet because its handler returns when the
  // allocation fails.
  send(golden({"controller_arrival number=0", "multi_controller number=1 mask=2"}));
  EXPECT_EQ(calls(), (calls_t{alloc(0, 0), alloc(0, 1)})) << "slot 0 is free again each time";
}

} // namespace
} // namespace vt::test
