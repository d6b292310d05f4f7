// The virtual pads over the recording uinput and uhid layers: which kinds
// can be made, the choice of kind for a client's pad, the pads' identities
// and scripted sessions, the DualSense's reports, and what games ask of the
// pads coming back as feedback for the client.
#include "src/config/config.h"
#include "src/core/mail.h"
#include "src/platform/linux/input/gamepads.h"
#include "src/platform/linux/input/platform_input.h"
#include "src/platform/linux/input/rumble_mixer.h"
#include "src/platform/linux/input/testing/recording_uhid.h"
#include "src/platform/linux/input/testing/recording_uinput.h"
#include "src/platform/linux/input/testing/sessions.h"
#include "src/testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <algorithm>
#include <map>

namespace platf::uinput {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using hid_backend_t = uhid::testing::recording_backend_t;
using bytes_t = std::vector<std::uint8_t>;

// These strings are also lookup keys: the recording layers find a device by its exact name and
// refuse one by it. They have to match what the pads are created with, letter for letter.
const std::string xbox_name = "Quellaris Host X-Box One (virtual) pad";
const std::string switch_name = "Quellaris Host Nintendo (virtual) pad";
const std::string ds5_name = "Quellaris Host PS5 (virtual) pad";

// Both recording layers stand in for the kernel here. config::input is global, so it is cleared on
// the way in and again on the way out. A test therefore has to set its options after building the
// host and before alloc_gamepad, or the constructor wipes them.
struct pad_host_t {
  pad_host_t() {
    config::input = {};
    options_t options;
    options.backend = backend;
    options.uhid_backend = hid;
    options.key_repeat_period = 0ms;
    // Waits that go through this hook return at once, so they cost the tests no time.
    options.sleep = [](auto) {};
    input = make_input(std::move(options));
    client = input->allocate_client_input_context();
  }
  ~pad_host_t() { config::input = {}; }

  // The newest pad device of that name on the uinput side.
  std::shared_ptr<testing::recorded_device_t> pad(const std::string &name) const { return backend->device(name); }
  // The newest DualSense.
  std::shared_ptr<uhid::testing::recorded_hid_t> dualsense() const {
    // The list still holds devices whose slot has been freed, so this can return one that is no
    // longer alive. It is null only when none was ever made.
    const auto devices = hid->devices();
    return devices.empty() ? nullptr : devices.back();
  }

  // The events each uinput device got since the last call.
  testing::events_by_device_t take() {
    // seen_ remembers, for each device, how many of its events were already handed out. With 5
    // events recorded and 3 seen, the call returns the last two and moves the mark to 5. A device
    // met for the first time starts at 0, and an idle one still gets an entry, with an empty list.
    testing::events_by_device_t fresh;
    for (const auto &device : backend->devices()) {
      const auto events = device->events();
      auto &seen = seen_[device.get()];
      fresh[device->desc().name].assign(events.begin() + static_cast<std::ptrdiff_t>(seen), events.end());
      seen = events.size();
    }
    return fresh;
  }

  std::shared_ptr<testing::recording_backend_t> backend = std::make_shared<testing::recording_backend_t>();
  std::shared_ptr<hid_backend_t> hid = std::make_shared<hid_backend_t>();
  std::unique_ptr<input_raw_t> input;
  std::unique_ptr<client_input_raw_t> client;
  std::map<const void *, std::size_t> seen_;
};

// A session's feedback queue, with what it holds taken out.
struct feedback_t {
  std::shared_ptr<safe::mail_raw_t> hub = mail::make_hub();
  feedback_queue_t queue = hub->queue(mail::gamepad_feedback);

  // pop runs only after peek has found a message, so its result can be dereferenced and the loop
  // ends with the queue empty.
  std::vector<gamepad_feedback_msg_t> take() {
    std::vector<gamepad_feedback_msg_t> out;
    while (queue->peek()) {
      out.push_back(*queue->pop());
    }
    return out;
  }
};

// Turns a message into one line that a failed comparison can print. The id is the client's pad
// number, not the slot: a pad made with {4, 2} reports as 2. For triggers, the first and the tenth
// parameter of each side are printed, so a block copied from the wrong offset shows at one end or
// the other.
std::string text(const gamepad_feedback_msg_t &m) {
  const auto n = std::to_string(m.id);
  switch (m.type) {
    case gamepad_feedback_e::rumble:
      return "rumble " + n + " " + std::to_string(m.data.rumble.low_freq) + "," + std::to_string(m.data.rumble.high_freq);
    case gamepad_feedback_e::motion_event_state:
      return "motion " + n + " type=" + std::to_string(m.data.motion_event_state.motion_type) +
             " rate=" + std::to_string(m.data.motion_event_state.report_rate);
    case gamepad_feedback_e::rgb_led:
      return "rgb " + n + " " + std::to_string(m.data.rgb_led.r) + "," + std::to_string(m.data.rgb_led.g) + "," +
             std::to_string(m.data.rgb_led.b);
    case gamepad_feedback_e::adaptive_triggers: {
      const auto &t = m.data.adaptive_triggers;
      return "triggers " + n + " flags=" + std::to_string(t.event_flags) + " left=" + std::to_string(t.type_left) +
             "/" + std::to_string(t.left[0]) + "/" + std::to_string(t.left[9]) + " right=" + std::to_string(t.type_right) +
             "/" + std::to_string(t.right[0]) + "/" + std::to_string(t.right[9]);
    }
    default:
      return "other";
  }
}

std::vector<std::string> texts(const std::vector<gamepad_feedback_msg_t> &messages) {
  std::vector<std::string> out;
  for (const auto &m : messages) {
    out.push_back(text(m));
  }
  return out;
}

// Keeps the order within one severity, but not between severities. The tests read 2 for the kind
// that was chosen, 3 for warnings, and 1 for a failure that has already been warned about.
std::vector<std::string> logged(const vt::test::log_capture_t &log, int severity) {
  std::vector<std::string> lines;
  for (const auto &entry : log.entries()) {
    if (entry.severity == severity) {
      lines.push_back(entry.message);
    }
  }
  return lines;
}

// An output report as the kernel's DualSense driver or a game writes it.
bytes_t output_report(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
  // Offsets count the report number at byte 0. Whatever is not listed stays zero, which leaves its
  // flag bits unset, so a test has to set the flag as well as the value. Offsets are not checked
  // and must stay below output_report_size.
  bytes_t r(dualsense::output_report_size);
  r[0] = 0x02;
  for (const auto &[at, value] : bytes) {
    r[at] = value;
  }
  return r;
}

// ---- which kinds exist -------------------------------------------------------------

TEST(GamepadTypes, EveryKindThatCanBeMadeIsOfferedAndItsProbePadIsGone) {
  // Finding out whether a kind can be made means making one, so the test counts devices on both
  // layers: one on uhid for ds5, two on uinput for the others. "auto" has no pad of its own.
  pad_host_t host;
  vt::test::log_capture_t log;
  const auto &types = gamepad_types(host.input.get());
  ASSERT_EQ(types.size(), 4u);
  for (const auto &type : types) {
    EXPECT_TRUE(type.enabled) << type.name;
    EXPECT_EQ(type.reason, "");
  }
  EXPECT_EQ(types[0].name, "auto");
  EXPECT_EQ(types[1].name, "xone");
  EXPECT_EQ(types[2].name, "ds5");
  EXPECT_EQ(types[3].name, "switch");
  EXPECT_TRUE(logged(log, 3).empty());
  // A DualSense, then a Switch Pro pad, then an Xbox One pad, each gone again.
  ASSERT_EQ(host.hid->devices().size(), 1u);
  EXPECT_FALSE(host.hid->devices()[0]->alive());
  EXPECT_THAT(host.backend->destroyed(), ElementsAre(switch_name, xbox_name));
  // The list is made once.
  gamepad_types(host.input.get());
  EXPECT_EQ(host.hid->devices().size(), 1u);
}

TEST(GamepadTypes, AKindThatCannotBeMadeIsDisabledWithItsReasonEveryTimeItIsAsked) {
  // There is no pad_host_t in this test, so config::input is cleared by hand here and again at the
  // end.
  config::input = {};
  auto backend = std::make_shared<testing::recording_backend_t>();
  auto hid = std::make_shared<hid_backend_t>();
  hid->refuse(ds5_name, "cannot open /dev/uhid: Permission denied");
  backend->refuse(switch_name, "no room");
  options_t options;
  options.backend = backend;
  options.uhid_backend = hid;
  options.key_repeat_period = 0ms;
  auto input = make_input(std::move(options));
  vt::test::log_capture_t log;
  // Two refused kinds asked about twice give the four warnings expected below. The reason has to
  // survive into the second call, and so does the warning, which is not held back as a repeat.
  for (int call = 0; call < 2; ++call) {
    const auto &types = gamepad_types(input.get());
    EXPECT_TRUE(types[0].enabled);
    EXPECT_TRUE(types[1].enabled);
    EXPECT_FALSE(types[2].enabled);
    EXPECT_EQ(types[2].reason, "cannot open /dev/uhid: Permission denied");
    EXPECT_FALSE(types[3].enabled);
  }
  EXPECT_THAT(logged(log, 3), ElementsAre("Gamepad ds5 is disabled due to cannot open /dev/uhid: Permission denied",
                                          "Gamepad switch is disabled due to no room",
                                          "Gamepad ds5 is disabled due to cannot open /dev/uhid: Permission denied",
                                          "Gamepad switch is disabled due to no room"));
  // Without a handle only the names matter.
  const auto &names = gamepad_types(nullptr);
  EXPECT_TRUE(names[0].enabled);
  EXPECT_FALSE(names[1].enabled || names[2].enabled || names[3].enabled);

  // "auto" then gives a pad with motion sensors an Xbox One pad, which this host can make.
  gamepad_arrival_t motion;
  // These bits would make "auto" pick a DualSense, as the first row of the table in
  // FollowsTheSettingOrWhatTheClientsPadReports shows. Since uhid refuses it, the request falls
  // back to a kind that works instead of failing.
  motion.capabilities = 0x30;
  EXPECT_EQ(input->alloc_gamepad({0, 0}, motion, nullptr), 0);
  EXPECT_TRUE(backend->device(xbox_name)->alive());
  // A kind asked for by name is made or not made.
  config::input.gamepad = "ds5";
  EXPECT_EQ(input->alloc_gamepad({1, 1}, {}, nullptr), -1);
  config::input = {};
}

// ---- the choice of kind -------------------------------------------------------------------

TEST(GamepadChoice, FollowsTheSettingOrWhatTheClientsPadReports) {
  // One request and what must come of it. The type is what the client says its pad is: 1 leads to
  // Xbox One, 2 to DualSense, 3 to Switch Pro, and 0 leaves the choice to the capabilities. In
  // caps, 0x08 is a touchpad, 0x30 the motion sensors (0x10 alone counts too) and 0x80 an RGB LED.
  struct case_t {
    std::string setting;
    std::uint8_t type;
    std::uint16_t caps;
    bool motion_as_ds4, touchpad_as_ds4;
    std::string device;
    std::string info;
    std::vector<std::string> warnings;
  };
  // Warnings are compared in order: motion before touchpad before LED. The first three tell of
  // something the client's pad has and the virtual one can't use, the last two of something the
  // DualSense offers and the client's pad lacks.
  const std::string touch_warning = "Gamepad 3 has a touchpad, but it is not usable when emulating a joypad different from DS5";
  const std::string motion_warning =
    "Gamepad 3 has motion sensors, but they are not usable when emulating a joypad different from DS5";
  const std::string led_warning = "Gamepad 3 has an RGB LED, but it is not usable when emulating a joypad different from DS5";
  const std::string no_motion =
    "Gamepad 3 is emulating a DualShock 5 controller, but the client gamepad doesn't have motion sensors active";
  const std::string no_touchpad = "Gamepad 3 is emulating a DualShock 5 controller, but the client gamepad doesn't have a touchpad";
  // A kind named in the setting wins over everything. Under "auto" a reported type comes next, so
  // type 1 with caps 0x38 stays an Xbox One pad despite its sensors. Only type 0 looks at the
  // capabilities, and only where the matching motion_as_ds4 or touchpad_as_ds4 is on: caps 0x10
  // with motion_as_ds4 off gives the default pad and a warning about the unused sensors.
  const case_t cases[] {
    {"auto", 0, 0x30, true, true, ds5_name, "Gamepad 3 will be DualShock 5 controller (auto-selected by motion sensor presence)",
     {no_touchpad}},
    {"auto", 0, 0x10, false, true, xbox_name, "Gamepad 3 will be Xbox One controller (default)", {motion_warning}},
    {"auto", 0, 0x08, true, true, ds5_name, "Gamepad 3 will be DualShock 5 controller (auto-selected by touchpad presence)",
     {no_motion}},
    {"auto", 0, 0x08, true, false, xbox_name, "Gamepad 3 will be Xbox One controller (default)", {touch_warning}},
    {"auto", 1, 0x38, true, true, xbox_name,
     "Gamepad 3 will be Xbox One controller (auto-selected by client-reported type)", {motion_warning, touch_warning}},
    {"auto", 2, 0x00, true, true, ds5_name,
     "Gamepad 3 will be DualShock 5 controller (auto-selected by client-reported type)", {no_motion, no_touchpad}},
    {"auto", 3, 0x80, true, true, switch_name,
     "Gamepad 3 will be Nintendo Pro controller (auto-selected by client-reported type)", {led_warning}},
    {"xone", 2, 0x88, true, true, xbox_name, "Gamepad 3 will be Xbox One controller (manual selection)",
     {touch_warning, led_warning}},
    {"ds5", 1, 0x38, true, true, ds5_name, "Gamepad 3 will be DualSense 5 controller (manual selection)", {}},
    {"switch", 2, 0x30, true, true, switch_name, "Gamepad 3 will be Nintendo Pro controller (manual selection)",
     {motion_warning}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting + " type " + std::to_string(c.type) + " caps " + std::to_string(c.caps));
    pad_host_t host;
    config::input.gamepad = c.setting;
    config::input.motion_as_ds4 = c.motion_as_ds4;
    config::input.touchpad_as_ds4 = c.touchpad_as_ds4;
    feedback_t feedback;
    vt::test::log_capture_t log;
    // Slot 3 and client pad 1 differ on purpose of the check: the log lines must name the slot,
    // the feedback the client's number.
    ASSERT_EQ(host.input->alloc_gamepad({3, 1}, {c.type, c.caps, 0}, feedback.queue), 0);
    EXPECT_THAT(logged(log, 2), ElementsAre(c.info));
    EXPECT_EQ(logged(log, 3), c.warnings);
    const bool ds5 = c.device == ds5_name;
    // Five uinput devices exist before any pad, from make_input and the client's context. An Xbox
    // One or Switch Pro pad is the sixth, while a DualSense goes to uhid and leaves the count at
    // five.
    EXPECT_EQ(host.hid->devices().size(), ds5 ? 1u : 0u);
    EXPECT_EQ(host.backend->devices().size(), ds5 ? 5u : 6u);
    if (!ds5) {
      EXPECT_EQ(host.backend->devices().back()->desc().name, c.device);
    }
    // The DualSense asks the client for its sensors, accelerometer first, before the call returns.
    const std::vector<std::string> motion {"motion 1 type=1 rate=100", "motion 1 type=2 rate=100"};
    EXPECT_EQ(texts(feedback.take()), ds5 ? motion : std::vector<std::string> {});
  }
}

TEST(GamepadChoice, AFixedDualSenseAddressPerSlotOrARandomOne) {
  pad_host_t host;
  config::input.gamepad = "ds5";
  config::input.ds5_inputtino_randomize_mac = false;
  ASSERT_EQ(host.input->alloc_gamepad({3, 0}, {}, nullptr), 0);
  ASSERT_EQ(host.input->alloc_gamepad({10, 1}, {}, nullptr), 0);
  const auto devices = host.hid->devices();
  ASSERT_EQ(devices.size(), 2u);
  // The slot becomes the last byte of the address, written in hexadecimal: slot 10 ends in 0a. The
  // address appears as both phys and uniq.
  for (const auto &[device, mac] : {std::pair {devices[0], "02:00:00:00:00:03"}, std::pair {devices[1], "02:00:00:00:00:0a"}}) {
    const auto &desc = device->desc();
    EXPECT_EQ(desc.name, ds5_name);
    EXPECT_EQ(desc.bus, BUS_USB);
    EXPECT_EQ(desc.vendor, 0x054Cu);
    EXPECT_EQ(desc.product, 0x0CE6u);
    EXPECT_EQ(desc.version, 0x8111u);
    EXPECT_EQ(desc.phys, mac);
    EXPECT_EQ(desc.uniq, mac);
    EXPECT_EQ(desc.report_descriptor, dualsense::report_descriptor());
  }
  // The pairing report gives the driver the same address, its last byte first.
  EXPECT_EQ(*devices[1]->feature_report(0x09),
            (bytes_t {0x09, 0x0a, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The setting is read when a pad is made, so changing it on a running host affects the next two
  // pads and leaves the first two alone. Those still occupy places 0 and 1 in the list, hence the
  // indexes 2 and 3 below.
  config::input.ds5_inputtino_randomize_mac = true;
  ASSERT_EQ(host.input->alloc_gamepad({4, 2}, {}, nullptr), 0);
  ASSERT_EQ(host.input->alloc_gamepad({5, 3}, {}, nullptr), 0);
  const auto a = host.hid->devices()[2]->desc().uniq;
  const auto b = host.hid->devices()[3]->desc().uniq;
  EXPECT_NE(a, b);
  for (const auto &mac : {a, b}) {
    // Six groups of two digits and five colons make 17 characters. In the first byte, bit 0 must
    // be clear (unicast) and bit 1 set (locally administered), which is what masking with 0x03 and
    // comparing to 0x02 checks.
    ASSERT_EQ(mac.size(), 17u) << mac;
    EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) & 0x03, 0x02) << mac << ": a local unicast address";
  }
}

TEST(GamepadCreation, AFailureLeavesTheSlotAsItWasAndIsSaidOnce) {
  pad_host_t host;
  host.backend->refuse(xbox_name, "no room");
  config::input.gamepad = "xone";
  vt::test::log_capture_t log;
  // The same failure twice: the first is a warning (severity 3), the repeat drops to severity 1,
  // so a client that keeps trying does not fill the log.
  EXPECT_EQ(host.input->alloc_gamepad({0, 0}, {}, nullptr), -1);
  EXPECT_EQ(host.input->alloc_gamepad({0, 0}, {}, nullptr), -1);
  EXPECT_THAT(logged(log, 3), ElementsAre("Unable to create virtual Xbox One controller: no room"));
  EXPECT_THAT(logged(log, 1), ElementsAre("Unable to create virtual Xbox One controller: no room"));
  // Nothing is in the slot: its operations do nothing.
  host.input->gamepad_update(0, {0x1000});
  host.input->free_gamepad(0);
  // A pad of another kind can still be made there.
  config::input.gamepad = "switch";
  EXPECT_EQ(host.input->alloc_gamepad({0, 0}, {}, nullptr), 0);
  host.input->gamepad_update(0, {0x1000});
  // One button press is a key event and the SYN_REPORT that closes its frame. The update sent
  // while the slot was empty must not turn up here.
  EXPECT_EQ(host.take()[switch_name].size(), 2u);
}

TEST(GamepadSlots, IndexesOutsideTheSlotsOrEmptySlotsDoNothing) {
  pad_host_t host;
  config::input.gamepad = "ds5";
  // Slots run from 0 to 15. An index outside them is refused before any device is made, which the
  // empty uhid list shows. The loop below adds 0 and 15, which are valid but empty.
  EXPECT_EQ(host.input->alloc_gamepad({16, 0}, {}, nullptr), -1);
  EXPECT_EQ(host.input->alloc_gamepad({-1, 0}, {}, nullptr), -1);
  EXPECT_TRUE(host.hid->devices().empty());
  for (const int slot : {-1, 0, 15, 16, 1000}) {
    host.input->gamepad_update(slot, {0x1000});
    host.input->gamepad_touch({{slot, 0}, 1, 1, 0.5f, 0.5f, 1.0f});
    host.input->gamepad_motion({{slot, 0}, 1, 1.0f, 2.0f, 3.0f});
    host.input->gamepad_battery({{slot, 0}, 3, 50});
    host.input->free_gamepad(slot);
  }
  // Touch, motion and battery belong to the DualSense; the other pads ignore them.
  config::input.gamepad = "xone";
  ASSERT_EQ(host.input->alloc_gamepad({2, 0}, {}, nullptr), 0);
  host.input->gamepad_touch({{2, 0}, 1, 1, 0.5f, 0.5f, 1.0f});
  host.input->gamepad_motion({{2, 0}, 1, 1.0f, 2.0f, 3.0f});
  host.input->gamepad_battery({{2, 0}, 3, 50});
  // This is the first take() of the test, so it covers everything since the pad was made.
  EXPECT_TRUE(host.take()[xbox_name].empty());
  host.input->free_gamepad(2);
  EXPECT_FALSE(host.pad(xbox_name)->alive());
}

// ---- the pads on uinput -----------------------------------------------------------------

TEST(UinputPads, ShowTheirNamesIdsAndCapabilities) {
  for (const auto &identity : testing::pad_identities()) {
    SCOPED_TRACE(identity.setting);
    pad_host_t host;
    config::input.gamepad = identity.setting;
    ASSERT_EQ(host.input->alloc_gamepad({0, 0}, {}, nullptr), 0);
    const auto &want = identity.desc;
    const auto &got = host.pad(want.name)->desc();
    EXPECT_EQ(got.bustype, want.bustype);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.product, want.product);
    EXPECT_EQ(got.version, want.version);
    // Keys and axes may be declared in any order, while the force feedback list is compared in
    // order.
    EXPECT_THAT(got.keys, UnorderedElementsAreArray(want.keys));
    EXPECT_TRUE(got.relative.empty());
    EXPECT_THAT(got.absolute, UnorderedElementsAreArray(want.absolute));
    EXPECT_EQ(got.force_feedback, want.force_feedback);
  }
}

class UinputPadSession : public ::testing::TestWithParam<testing::session_t> {};

// Replays the same pad_sessions() that gamepads_guest_gtest.cc runs against the kernel, so a
// change to a session has to hold in both places. run_session gets take as a callback, and each
// call gives it only the events that are new.
TEST_P(UinputPadSession, WritesTheExpectedFrames) {
  pad_host_t host;
  testing::devices_t devices {*host.input, *host.client};
  testing::run_session(GetParam(), devices, [&] { return host.take(); });
}

// The session's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Recorded, UinputPadSession, ::testing::ValuesIn(testing::pad_sessions()),
                         [](const auto &info) { return info.param.name; });

TEST(UinputPads, AGamesRumbleGoesToTheClientOnceForEachChange) {
  for (const auto &identity : testing::pad_identities()) {
    SCOPED_TRACE(identity.setting);
    pad_host_t host;
    config::input.gamepad = identity.setting;
    feedback_t feedback;
    ASSERT_EQ(host.input->alloc_gamepad({4, 2}, {}, feedback.queue), 0);
    auto pad = host.pad(identity.desc.name);
    // Times are passed in by hand, so nothing here depends on the real clock.
    const rumble_mixer_t::time_point t0 {};
    // The fields are id, strong, weak, delay and length; a length of 0 plays until stopped. An
    // upload alone sends nothing, and a play count of 0 stops the effect. With both effects
    // playing, strong is 1000 + 65535, held at 65535, and weak is 2000 + 256 = 2256. Erasing
    // effect 1 brings back 1000,2000, and erasing effect 0 ends in silence.
    pad->upload({0, 1000, 2000, 0ms, 0ms}, t0);
    pad->play(0, 1, t0);
    pad->play(0, 1, t0 + 1ms);  // the same again: a repeat
    pad->play(0, 0, t0 + 2ms);
    pad->play(0, 1, t0 + 3ms);
    // A second effect adds to the first, capped at full strength.
    pad->upload({1, 0xFFFF, 0x100, 0ms, 0ms}, t0 + 4ms);
    pad->play(1, 1, t0 + 4ms);
    pad->erase(1, t0 + 5ms);
    pad->erase(0, t0 + 6ms);
    EXPECT_THAT(texts(feedback.take()), ElementsAre("rumble 2 1000,2000", "rumble 2 0,0", "rumble 2 1000,2000",
                                                    "rumble 2 65535,2256", "rumble 2 1000,2000", "rumble 2 0,0"));
    // A pad that is gone hears nothing more.
    host.input->free_gamepad(4);
    // The recorded device outlives the pad, so it can still be played on. What is tested is that
    // the link from it to the client's queue has been cut.
    pad->upload({0, 5, 5, 0ms, 0ms}, t0);
    pad->play(0, 1, t0);
    EXPECT_TRUE(feedback.take().empty());
  }
}

TEST(RumbleMixer, EffectsPlayForTheirLengthDelayAndRepetitions) {
  std::vector<std::string> changes;
  // The callback gets the mixed strengths, and only when they differ from the last ones. It is not
  // called for the silence at the start.
  rumble_mixer_t mixer([&](std::uint16_t strong, std::uint16_t weak) {
    changes.push_back(std::to_string(strong) + "," + std::to_string(weak));
  });
  const rumble_mixer_t::time_point t0 {};
  // 100 ms after a delay of 50 ms, twice.
  mixer.upload({3, 4000, 500, 50ms, 100ms}, t0);
  // The delay comes before each repetition, not just the first: quiet until 50 ms, playing until
  // 150, quiet until 200, playing until 300. next_change tells when the caller must look again,
  // but the output moves only in advance().
  mixer.play(3, 2, t0);
  EXPECT_EQ(mixer.next_change(t0), t0 + 50ms);
  mixer.advance(t0 + 49ms);
  EXPECT_TRUE(changes.empty());
  mixer.advance(t0 + 50ms);
  EXPECT_EQ(mixer.next_change(t0 + 50ms), t0 + 150ms);
  mixer.advance(t0 + 150ms);
  EXPECT_EQ(mixer.next_change(t0 + 150ms), t0 + 200ms);
  mixer.advance(t0 + 200ms);
  EXPECT_EQ(mixer.next_change(t0 + 200ms), t0 + 300ms);
  // The mixer was last advanced to 200 ms, so its end at 300 is already past. next_change then
  // answers with the time it was given, never an earlier one, and the caller looks again at once.
  // Asking changes nothing, as the advance to 300 ms below still ends the effect.
  EXPECT_EQ(mixer.next_change(t0 + 301ms), t0 + 301ms) << "over: dropped at the next look";
  mixer.advance(t0 + 300ms);
  EXPECT_EQ(mixer.next_change(t0 + 300ms), std::nullopt);
  EXPECT_THAT(changes, ElementsAre("4000,500", "0,0", "4000,500", "0,0"));

  // New values for a playing effect take effect at once; an unknown id plays nothing.
  changes.clear();
  // Play starts at 1 s and sounds from 1.05 to 1.15 s. The upload at 1.07 s keeps that start:
  // beginning again would put the effect back into its delay and add a "0,0" before "10,20". The
  // jump to 2 s then reports the end once.
  mixer.play(3, 1, t0 + 1s);
  mixer.advance(t0 + 1s + 60ms);
  mixer.upload({3, 10, 20, 50ms, 100ms}, t0 + 1s + 70ms);
  mixer.play(9, 1, t0 + 1s + 80ms);
  mixer.advance(t0 + 2s);
  EXPECT_THAT(changes, ElementsAre("4000,500", "10,20", "0,0"));
}

// ---- the DualSense ---------------------------------------------------------------------

struct ds5_host_t : pad_host_t {
  ds5_host_t() {
    config::input.gamepad = "ds5";
    EXPECT_EQ(input->alloc_gamepad({0, 5}, {}, feedback.queue), 0);
    device = dualsense();
    feedback.take();
  }
  // The input reports since the last call.
  std::vector<bytes_t> reports() {
    // Making the pad sends no input report, so the first call begins with the test's own first
    // report.
    const auto all = device->input_reports();
    std::vector<bytes_t> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  feedback_t feedback;
  std::shared_ptr<uhid::testing::recorded_hid_t> device;
  std::size_t seen = 0;
};

// at() throws when a report is too short, which fails the test instead of reading past the end.
std::uint8_t byte(const bytes_t &r, std::size_t at) {
  return r.at(at);
}
// Low byte first, and the cast brings the sign back: 0x00, 0xE0 is 0xE000, read as -8192.
int le16(const bytes_t &r, std::size_t at) {
  return static_cast<std::int16_t>(r.at(at) | r.at(at + 1) << 8);
}

TEST(DualSense, AnswersTheDriversFeatureReports) {
  ds5_host_t host;
  const auto calibration = host.device->feature_report(0x05);
  ASSERT_TRUE(calibration);
  ASSERT_EQ(calibration->size(), 41u);
  EXPECT_EQ(byte(*calibration, 0), 0x05);
  // Biases, then gyroscope plus and minus for pitch, yaw and roll, the two
  // speeds, accelerometer plus and minus for x, y and z.
  std::vector<int> fields;
  // Offsets 1 to 33 in steps of two give 17 fields: 3 biases, 6 gyroscope limits, 2 speeds and 6
  // accelerometer limits.
  for (std::size_t at = 1; at < 35; at += 2) {
    fields.push_back(le16(*calibration, at));
  }
  // These numbers set the scale the driver applies. For rotation, (1024 + 1024) / (16384 + 16384)
  // is 1/16 degree per second for each count; for acceleration, 8192 counts are one g. The motion
  // values sent in input reports must use the same scale, so neither can change alone.
  EXPECT_EQ(fields, (std::vector<int> {0, 0, 0, 16384, -16384, 16384, -16384, 16384, -16384, 1024, 1024, 8192, -8192,
                                       8192, -8192, 8192, -8192}));
  const auto firmware = host.device->feature_report(0x20);
  ASSERT_TRUE(firmware);
  EXPECT_EQ(firmware->size(), 64u);
  EXPECT_EQ(byte(*firmware, 0), 0x20);
  EXPECT_EQ(host.device->feature_report(0x09)->size(), 20u);
  for (const std::uint8_t other : {0x00, 0x01, 0x02, 0x08, 0x21, 0xFF}) {
    EXPECT_FALSE(host.device->feature_report(other)) << int(other);
  }
}

TEST(DualSense, StatesGoOutAsInputReports) {
  ds5_host_t host;
  // The mask leaves out 0x0400, the home button, so its bit in byte 10 must stay clear. One step
  // of a stick byte is 256 of the client's units: 256 to the right is 128 + 1 = 129, and -257 on
  // the Y axis, which is turned over, is 129 as well.
  host.input->gamepad_update(0, {0xF3FF | 0x300000, 255, 127, -32768, 32767, 256, -257});
  host.input->gamepad_update(0, {0x0009, 128, 0, 0, 0, 0, 0});
  const auto reports = host.reports();
  ASSERT_EQ(reports.size(), 2u);
  const auto &r = reports[0];
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(byte(r, 0), 0x01);
  // Sticks on 0..255 with Y growing downwards, then the triggers.
  EXPECT_EQ(bytes_t(r.begin() + 1, r.begin() + 7), (bytes_t {0, 0, 129, 129, 255, 127}));
  // Every button: the d-pad's four cancel out to the hat at rest (8).
  EXPECT_EQ(byte(r, 8), 0xF8);
  // The triggers count as pressed buttons from 128 on. R2 at 127 leaves bit 3 clear here, and L2
  // at exactly 128 sets bit 2 in the second report, whose byte 9 is 0x04.
  EXPECT_EQ(byte(r, 9), 0xF7) << "L2 from half the trigger, R2 not";
  EXPECT_EQ(byte(r, 10), 0x06) << "touchpad and microphone, no home";
  EXPECT_EQ(byte(reports[1], 8), 0x01) << "up and to the right";
  EXPECT_EQ(byte(reports[1], 9), 0x04);
  EXPECT_EQ(byte(reports[1], 7), byte(r, 7) + 1) << "each report is numbered";
  EXPECT_EQ(bytes_t(reports[1].begin() + 1, reports[1].begin() + 5), (bytes_t {128, 128, 128, 128}));
  // No touch yet, a full battery.
  EXPECT_EQ(byte(r, 33) & 0x80, 0x80);
  EXPECT_EQ(byte(r, 37) & 0x80, 0x80);
  // The high half of the byte is the charging state, where 2 is full; the low half is the level in
  // tens of percent.
  EXPECT_EQ(byte(r, 53), 0x20);
}

TEST(DualSense, TouchMotionAndBattery) {
  ds5_host_t host;
  // Unpacks one of the two touch points, four bytes each from byte 33. Bit 7 of the first byte is
  // set when nothing touches, and the other seven are the contact's number. X and Y share the
  // third byte, 12 bits each: E0 C1 21 gives x = 0x1E0 = 480 and y = 0x21C = 540.
  const auto point = [](const bytes_t &r, int i) {
    const std::size_t at = 33 + 4 * static_cast<std::size_t>(i);
    const bool active = !(r[at] & 0x80);
    const int x = r[at + 1] | (r[at + 2] & 0x0F) << 8;
    const int y = r[at + 2] >> 4 | r[at + 3] << 4;
    return std::to_string(active) + ":" + std::to_string(r[at] & 0x7F) + ":" + std::to_string(x) + "," + std::to_string(y);
  };
  const auto touch = [&](std::uint32_t id, float x, float y, float pressure) {
    host.input->gamepad_touch({{0, 5}, 1, id, x, y, pressure});
  };
  touch(7, 0.25f, 0.5f, 1.0f);
  touch(8, 1.0f, 1.0f, 0.75f);  // the far corner, held on the pad's last pixel
  touch(9, 0.5f, 0.5f, 1.0f);   // a third finger: the pad has two points
  touch(7, 0.5f, 0.5f, 0.5f);   // half the pressure lifts it
  touch(9, 0.5f, 0.5f, 1.0f);   // and the point is free for another
  auto reports = host.reports();
  // Five touches make four reports, as the third finger is dropped without one. Nor does it use up
  // a number: when finger 9 is accepted later it becomes contact 2, after 0 and 1. For the lifted
  // point only the active flag is compared.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(point(reports[0], 0), "1:0:480,540");
  EXPECT_EQ(point(reports[1], 1), "1:1:1919,1079");
  EXPECT_EQ(point(reports[2], 0).substr(0, 2), "0:");
  EXPECT_EQ(point(reports[3], 0), "1:2:960,540");

  // Acceleration in m/s^2 at 1/8192 g; rotation in degrees per second at 1/16.
  host.input->gamepad_motion({{0, 5}, 1, 9.80665f, -4.903325f, 0.0f});
  // At 16 counts per degree, 90 becomes 1440 and -2048 lands exactly on -32768, the lowest value
  // the field can hold. 1e9 would overflow it and is held at 32767. The motion type 3 sent next is
  // unknown and makes no report.
  host.input->gamepad_motion({{0, 5}, 2, 90.0f, -2048.0f, 1e9f});
  host.input->gamepad_motion({{0, 5}, 3, 1.0f, 1.0f, 1.0f});
  reports = host.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(le16(reports[0], 22), 8192);
  EXPECT_EQ(le16(reports[0], 24), -4096);
  EXPECT_EQ(le16(reports[0], 26), 0);
  EXPECT_EQ(le16(reports[1], 16), 1440);
  EXPECT_EQ(le16(reports[1], 18), -32768);
  EXPECT_EQ(le16(reports[1], 20), 32767) << "held at the sensor's range";
  EXPECT_EQ(le16(reports[1], 22), 8192) << "the last acceleration stays";

  // Charging at 45 %, discharging at 100 %, full; no report without a percentage or a state.
  host.input->gamepad_battery({{0, 5}, 3, 45});
  host.input->gamepad_battery({{0, 5}, 2, 100});
  host.input->gamepad_battery({{0, 5}, 5, 100});
  host.input->gamepad_battery({{0, 5}, 3, 0xFF});
  host.input->gamepad_battery({{0, 5}, 4, 50});
  reports = host.reports();
  ASSERT_EQ(reports.size(), 3u);
  // State in the high half, percent divided by ten and rounded down in the low half: charging (1)
  // at 45 gives 0x14, discharging (0) at 100 gives 0x0A, full (2) at 100 gives 0x2A.
  EXPECT_EQ(byte(reports[0], 53), 0x14);
  EXPECT_EQ(byte(reports[1], 53), 0x0A);
  EXPECT_EQ(byte(reports[2], 53), 0x2A);
}

TEST(DualSense, OutputReportsComeBackAsFeedback) {
  ds5_host_t host;
  // Byte 3 drives the right, weak motor and byte 4 the left, strong one. Each is multiplied by 257
  // to fill 16 bits, so 0x80 becomes 32896, 0x40 becomes 16448 and 0xFF exactly 65535.
  const auto rumble = [](std::uint8_t left, std::uint8_t right) {
    return output_report({{1, 0x03}, {3, right}, {4, left}});
  };
  host.device->output_report(rumble(0, 0));  // (0, 0) at first is nothing new
  host.device->output_report(rumble(0x80, 0x40));
  host.device->output_report(output_report({{39, 0x04}, {3, 0x40}, {4, 0x80}}));  // the same, as newer firmware takes it
  host.device->output_report(output_report({{2, 0x04}, {45, 0}, {46, 0}, {47, 128}}));  // the driver's blue at start
  host.device->output_report(output_report({{2, 0x04}, {45, 0}, {46, 0}, {47, 128}}));
  // Only the light bar's new colour comes back. Rumble is not flagged in this report, so its zero
  // motor bytes do not count as a stop.
  host.device->output_report(output_report({{2, 0x14}, {39, 0x02}, {43, 0x04}, {45, 255}, {46, 128}, {47, 0}}));
  // Trigger effects go out every time; a report of both does the rumble first.
  auto effects = output_report({{1, 0x0D}, {4, 0xFF}, {11, 0x26}, {12, 1}, {21, 10}, {22, 0x21}, {23, 2}, {32, 20}});
  host.device->output_report(effects);
  host.device->output_report(output_report({{1, 0x08}, {22, 0x05}}));
  host.device->output_report(output_report({{1, 0x08}, {22, 0x05}}));
  // Reports it does not know, and short ones, say nothing.
  host.device->output_report(bytes_t {0x31, 0x03, 0xFF, 0xFF});
  auto other = rumble(1, 1);
  other[0] = 0x05;
  host.device->output_report(other);
  auto short_one = rumble(9, 9);
  // Correct in number and flags, but cut off before byte 47, the last of the colour bytes.
  short_one.resize(47);
  host.device->output_report(short_one);
  host.device->output_report({});
  EXPECT_THAT(texts(host.feedback.take()),
              ElementsAre("rumble 5 32896,16448", "rgb 5 0,0,128", "rgb 5 255,128,0", "rumble 5 65535,0",
                          "triggers 5 flags=12 left=33/2/20 right=38/1/10", "triggers 5 flags=8 left=5/0/0 right=0/0/0",
                          "triggers 5 flags=8 left=5/0/0 right=0/0/0"));
  // Gone, it hears nothing.
  host.input->free_gamepad(0);
  host.device->output_report(rumble(1, 1));
  EXPECT_TRUE(host.feedback.take().empty());
}

TEST(DualSense, ReadsAddressesAsTheyAreWritten) {
  // Either case is read, and lower case is written.
  EXPECT_EQ(dualsense::mac_text(dualsense::mac_from_text("02:00:00:00:00:0a")), "02:00:00:00:00:0a");
  EXPECT_EQ(dualsense::mac_text(dualsense::mac_from_text("AB:cd:01:23:45:67")), "ab:cd:01:23:45:67");
  // Text that does not parse is not reported as an error: too few groups, a trailing colon or a
  // digit that is not hexadecimal still give an address that can be used.
  for (const char *bad : {"", "02:00:00:00:00", "02:00:00:00:00:0a:", "zz:00:00:00:00:00"}) {
    const auto mac = dualsense::mac_from_text(bad);
    EXPECT_EQ(mac[0] & 0x03, 0x02) << bad << ": a made-up local address";
  }
}

} // namespace
} // namespace platf::uinput
