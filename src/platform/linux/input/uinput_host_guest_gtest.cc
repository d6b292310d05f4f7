// Client input packets, built by the reference client, through the input
// core's queue and dispatch to the real devices, read back from the
// kernel's event nodes in the input guest.
#include "src/input/input_test_support.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/testing/guest.h"
#include "src/platform/linux/input/testing/sessions.h"

#include <linux/input.h>

namespace platf::uinput {
namespace {

using testing::events_by_device_t;

// Sends client packets through the input core to uinput devices and compares the events that come
// back with a table of expected frames. SetUp first replaces the base fixture's platform input
// with one built on backend_, then renews the session, and only then opens the readers, which find
// the devices through that same backend. The test sends one packet at a time and drains the
// readers after it, so each event can be laid to one step. The devices keep their state from step
// to step, so the order of the table matters.
class GuestHost : public vt::test::input_session_test {
protected:
  void SetUp() override {
    VT_REQUIRE_UINPUT();
    input_session_test::SetUp();
    // The recording devices of the base give way to real ones.
    handle_.reset();
    options_t options;
    options.backend = backend_;
    // A held key's repeats would arrive at times the exact comparison can't foresee, and the table
    // expects none between key_down and key_up.
    options.key_repeat_period = std::chrono::milliseconds(0);
    handle_ = input::init(make_input(std::move(options)));
    renew_session();
    readers_ = testing::open_readers(*backend_);
  }

  void TearDown() override {
    // The uinput check in SetUp runs before the base's own SetUp, so after a skip there the base
    // has nothing to tear down.
    if (!IsSkipped()) {
      input_session_test::TearDown();
    }
  }

  events_by_device_t take() { return testing::take_all(readers_); }

  std::shared_ptr<testing::noted_backend_t> backend_ = std::make_shared<testing::noted_backend_t>();
  testing::readers_t readers_;
};

TEST_F(GuestHost, ClientPacketsReachTheDevicesAsEvents) {
  // The touch and pen steps are scaled to this port: x=0.25 becomes 4800 and x=0.5 becomes 9600,
  // both on a scale of 19200 for the width.
  post_touch_port({0, 0, 1920, 1080, 1920, 1080, 0.0f, 0.0f, 1.0f});
  const auto key = [](std::uint16_t code, std::int32_t value) { return event_t {EV_KEY, code, value}; };
  const auto rel = [](std::uint16_t code, std::int32_t value) { return event_t {EV_REL, code, value}; };
  const auto abs = [](std::uint16_t code, std::int32_t value) { return event_t {EV_ABS, code, value}; };
  const event_t syn {EV_SYN, SYN_REPORT, 0};
  // A release step relies on the press before it. Shift is let go within the key_down step, so
  // key_up reports only KEY_A. The kernel drops an absolute value equal to the last one, so axes
  // that stay put are missing from the frames.
  const struct {
    std::string packet;
    events_by_device_t expected;
  } steps[] {
    {"key_down code=0x41 modifiers=1",
     {{"Keyboard passthrough", {key(KEY_LEFTSHIFT, 1), syn, key(KEY_A, 1), syn, key(KEY_LEFTSHIFT, 0), syn}}}},
    {"key_up code=0x41 modifiers=1", {{"Keyboard passthrough", {key(KEY_A, 0), syn}}}},
    {"rel_mouse dx=5 dy=-3", {{"Mouse passthrough", {rel(REL_X, 5), rel(REL_Y, -3), syn}}}},
    {"button_down button=1", {{"Mouse passthrough", {key(BTN_LEFT, 1), syn}}}},
    {"button_up button=1", {{"Mouse passthrough", {key(BTN_LEFT, 0), syn}}}},
    {"vscroll amount=120", {{"Mouse passthrough", {rel(REL_WHEEL_HI_RES, 120), rel(REL_WHEEL, 1), syn}}}},
    {"abs_mouse x=960 y=540 width=1920 height=1080",
     {{"Mouse passthrough (absolute)", {abs(ABS_X, 32767), abs(ABS_Y, 32767), syn}}}},
    {"text hex=c3a9",
     {{"Keyboard passthrough",
       {key(KEY_LEFTCTRL, 1), syn, key(KEY_LEFTSHIFT, 1), syn, key(KEY_U, 1), syn, key(KEY_U, 0), syn,
        key(KEY_LEFTSHIFT, 0), syn, key(KEY_LEFTCTRL, 0), syn, key(KEY_E, 1), syn, key(KEY_E, 0), syn,
        key(KEY_9, 1), syn, key(KEY_9, 0), syn, key(KEY_SPACE, 1), syn, key(KEY_SPACE, 0), syn}}}},
    {"touch event=1 pointer=7 x=0.25 y=0.5 pressure=0.5 rotation=0",
     {{"Touch passthrough",
       {abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_POSITION_X, 4800), abs(ABS_MT_POSITION_Y, 5400),
        abs(ABS_MT_PRESSURE, 2048), abs(ABS_X, 4800), abs(ABS_Y, 5400), abs(ABS_PRESSURE, 2048), key(BTN_TOUCH, 1),
        syn}}}},
    {"touch event=2 pointer=7",
     {{"Touch passthrough", {abs(ABS_MT_TRACKING_ID, -1), abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), syn}}}},
    {"pen event=1 tool=1 x=0.5 y=0.5 pressure=0.4 rotation=0 tilt=45",
     {{"Pen passthrough", {key(BTN_TOOL_PEN, 1), abs(ABS_X, 9600), abs(ABS_Y, 5400), abs(ABS_PRESSURE, 1638),
                           abs(ABS_TILT_Y, 45), key(BTN_TOUCH, 1), syn}}}},
  };
  std::vector<std::string> lines;
  for (const auto &step : steps) {
    lines.push_back(step.packet);
  }
  const auto packets = vt::test::golden(lines);
  take();  // the session's first nudge of the mouse
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(steps[i].packet);
    send(packets[i]);
    auto got = take();
    // Indexing `got` makes an empty list for a device that said nothing, which then fails the
    // comparison. Devices that were checked are erased, so whatever is left for the second loop
    // must be empty.
    for (const auto &[device, events] : steps[i].expected) {
      EXPECT_EQ(got[device], events) << "on " << device;
      got.erase(device);
    }
    for (const auto &[device, events] : got) {
      EXPECT_TRUE(events.empty()) << "unexpected events on " << device << ": " << ::testing::PrintToString(events);
    }
  }
}

} // namespace
} // namespace platf::uinput
