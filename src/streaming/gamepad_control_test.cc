// Gamepads over the control stream: the reference client (tests/refclient,
// its own code) sends pad arrivals, states, touches, motion and battery
// over a real ENet connection on loopback, encrypted as a current client
// does; they reach the pads on the recording uinput and uhid layers. What
// games ask of the pads goes back as the control messages the client reads,
// byte for byte.
#include "src/platform/linux/input/gamepads.h"
#include "src/streaming/testing/control_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platf::uinput::event_t;
using bytes_t = std::vector<std::uint8_t>;

const std::string xbox_name = "Quellaris Host X-Box One (virtual) pad";

class GamepadControl : public vt::test::control_client_test {
protected:
  std::size_t reports() const {
    const auto devices = hid_->devices();
    return devices.empty() ? 0 : devices.front()->input_reports().size();
  }
  bytes_t last_report() const { return hid_->devices().front()->input_reports().back(); }
  std::vector<event_t> xbox_events() const {
    const auto pad = uinput_->device(xbox_name);
    return pad ? pad->events() : std::vector<event_t> {};
  }
};

TEST_F(GamepadControl, PadPacketsFromTheClientReachTheirPads) {
  // A PlayStation pad with motion sensors and a touchpad: a DualSense, which
  // asks the client for its sensors.
  client_sends("p0 controller_arrival number=0 type=2 capabilities=0x38 supported=0x1fffff",
               [&] { return hid_->devices().size() == 1; });
  EXPECT_THAT(client_receives(4), ElementsAre("message 015505000000640001", "feedback motion_event_state pad=0 rate=100 sensor=1",
                                              "message 015505000000640002", "feedback motion_event_state pad=0 rate=100 sensor=2"));
  // An Xbox pad as the client's second.
  client_sends("p1 controller_arrival number=1 type=1", [&] { return uinput_->device(xbox_name) != nullptr; });

  // Cross, the d-pad up, the left trigger and the left stick to the right.
  client_sends("p2 multi_controller number=0 mask=3 buttons=0x1001 lt=255 lsx=32767", [&] { return reports() == 1; });
  auto r = last_report();
  EXPECT_EQ(r[1], 255);
  EXPECT_EQ(r[5], 255);
  EXPECT_EQ(r[8], 0x20) << "cross, the hat up";
  client_sends("p3 multi_controller number=1 mask=3 buttons=0x1000", [&] { return !xbox_events().empty(); });
  EXPECT_THAT(xbox_events(), ElementsAre(event_t {EV_KEY, BTN_A, 1}, event_t {EV_SYN, SYN_REPORT, 0}));

  // A finger half across and a quarter down; another off the pad, held on its edge.
  const auto point = [&](std::size_t at) {
    const int x = r[at + 1] | (r[at + 2] & 0x0F) << 8;
    const int y = r[at + 2] >> 4 | r[at + 3] << 4;
    return std::to_string(!(r[at] & 0x80)) + ":" + std::to_string(x) + "," + std::to_string(y);
  };
  client_sends("p4 controller_touch number=0 event=1 pointer=4 x=0.5 y=0.25 pressure=1", [&] { return reports() == 2; });
  r = last_report();
  EXPECT_EQ(point(33), "1:960,270");
  client_sends("p5 controller_touch number=0 event=1 pointer=5 x=1.7 y=-0.2 pressure=1", [&] { return reports() == 3; });
  r = last_report();
  EXPECT_EQ(point(37), "1:1919,0");

  // One g along x; 90 degrees per second about y.
  const auto le16 = [&](std::size_t at) { return static_cast<std::int16_t>(r[at] | r[at + 1] << 8); };
  client_sends("p6 controller_motion number=0 motion_type=1 x=9.80665", [&] { return reports() == 4; });
  r = last_report();
  EXPECT_EQ(le16(22), 8192);
  client_sends("p7 controller_motion number=0 motion_type=2 y=90", [&] { return reports() == 5; });
  r = last_report();
  EXPECT_EQ(le16(18), 1440);

  // Charging at 45 %; a report without a percentage changes nothing.
  client_sends("p8 controller_battery number=0 state=3 percentage=45", [&] { return reports() == 6; });
  EXPECT_EQ(last_report()[53], 0x14);
  client_sends("p9 controller_battery number=0 state=3 percentage=255", [] { return true; });
  client_sends("p10 controller_battery number=0 state=2 percentage=100", [&] { return reports() >= 7; });
  EXPECT_EQ(reports(), 7u);
  EXPECT_EQ(last_report()[53], 0x0A);

  // The Xbox pad has no touchpad, sensors or battery.
  client_sends("p11 controller_touch number=1 event=1 pointer=1 x=0.5 y=0.5 pressure=1", [] { return true; });
  client_sends("p12 controller_battery number=1 state=3 percentage=45", [] { return true; });
  client_sends("p13 multi_controller number=1 mask=3", [&] { return xbox_events().size() == 4; });
  EXPECT_EQ(reports(), 7u);
}

TEST_F(GamepadControl, FeedbackReachesTheClientByteForByte) {
  client_sends("p0 controller_arrival number=0 type=2 capabilities=0x38", [&] { return hid_->devices().size() == 1; });
  client_sends("p1 controller_arrival number=3 type=1", [&] { return uinput_->device(xbox_name) != nullptr; });
  client_receives(4);  // the DualSense's sensor requests

  // The DualSense: rumble, light bar and trigger effects, as its driver or a game writes them.
  auto ds5 = hid_->devices().front();
  const auto output = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    bytes_t report(platf::uinput::dualsense::output_report_size);
    report[0] = 0x02;
    for (const auto &[at, value] : bytes) {
      report[at] = value;
    }
    ds5->output_report(report);
  };
  output({{1, 0x03}, {3, 0x40}, {4, 0x80}});
  output({{2, 0x04}, {45, 255}, {46, 128}, {47, 0}});
  output({{1, 0x0C}, {11, 0x26}, {12, 0x01}, {21, 0x0A}, {22, 0x21}, {23, 0x02}, {32, 0x14}});
  // The Xbox pad: a game's rumble effect.
  auto xbox = uinput_->device(xbox_name);
  xbox->upload({0, 0x1234, 0xFFFF, 0ms, 0ms});
  xbox->play(0, 1);
  // Trigger rumble, which no pad here makes, still travels when queued.
  stream_->gamepad_feedback->raise(platf::gamepad_feedback_msg_t::make_rumble_triggers(1, 0xABCD, 0x0102));

  EXPECT_THAT(client_receives(10),
              ElementsAre("message 0b010a00eeffc00000008080" "4040", "feedback rumble pad=0 low=0x8080 high=0x4040",
                          "message 025505000000ff8000", "feedback rgb pad=0 r=255 g=128 b=0",
                          "message 0355190000000c2126"
                          "02000000000000000014"
                          "0100000000000000000a",
                          "feedback trigger_effect pad=0 flags=0x0c left=0x21:02000000000000000014 "
                          "right=0x26:0100000000000000000a",
                          "message 0b010a00eeffc00003003412ffff", "feedback rumble pad=3 low=0x1234 high=0xffff",
                          "message 00550600010" "0cdab0201", "feedback rumble_triggers pad=1 left=0xabcd right=0x0102"));
}

} // namespace
