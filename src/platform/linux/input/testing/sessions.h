// Scripted input sessions and the device identities they run against,
// shared by the test over the recording layer and the one on real devices
// in the input guest. Each step names the events it must leave on each
// device (by device name) and nothing on the others.
#pragma once

#include "src/platform/input.h"
#include "src/platform/linux/input/uinput.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace platf::uinput {
// "EV_KEY KEY_A 1" in test failure messages.
void PrintTo(const event_t &event, std::ostream *os);
} // namespace platf::uinput

namespace platf::uinput::testing {

// What a device must show the system.
struct identity_t {
  device_desc_t desc;
  // The keyboard's key list is long: it must hold at least these keys.
  bool keys_at_least = false;
};
// Both mouse devices, the keyboard, the touch screen and the pen tablet.
const std::vector<identity_t> &identities();
// The Xbox One and Switch Pro pads, with their `gamepad` setting.
struct pad_identity_t {
  std::string setting;
  device_desc_t desc;
};
const std::vector<pad_identity_t> &pad_identities();

using events_by_device_t = std::map<std::string, std::vector<event_t>>;

struct devices_t {
  input_raw_t &input;
  client_input_raw_t &client;
};

struct step_t {
  std::string what;
  std::function<void(devices_t &)> act;
  events_by_device_t expected;
};

struct session_t {
  std::string name;
  std::vector<step_t> steps;
};
const std::vector<session_t> &sessions();
// The uinput pads, each in slot 0 from its arrival to its end: buttons,
// sticks, triggers and d-pad. Each changes its axes by more than the
// kernel's fuzz, so what the kernel passes on is what was written.
const std::vector<session_t> &pad_sessions();

// Runs every step of `session` on `devices`; after each, `take` returns the
// events that each device got since the last call, which must be what the
// step expects (a missing device: none).
void run_session(const session_t &session, devices_t &devices, const std::function<events_by_device_t()> &take);

} // namespace platf::uinput::testing
